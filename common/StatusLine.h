#pragma once
// The one line the service manager shows for the daemon (`systemctl status`):
// the server connection or why there is none, the active multicast channels,
// what plays, and a sound device problem. The places that know a fact report
// it; the line is recomposed and handed on only when its text changed.
//
// Threads: every member from any thread (the monitor, the session, the
// receivers, the main thread's datagram handlers, the service thread); a
// mutex guards the state. The sink runs under that mutex, so lines reach it
// in the order they were composed. Nothing here throws to the caller.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

class StatusLine {
 public:
  using Sink = std::function<void(const std::string&)>;
  // How long RTP speech counts as heard after its last packet.
  static constexpr std::chrono::milliseconds RtpSpeechHold{2000};

  explicit StatusLine(Sink sink);

  void Connected(const std::string& server);
  void NotConnected(const std::string& why);
  void MulticastChannels(int count);
  // A sound file started playing; the name it is shown by.
  void FileStarted(const std::string& name);
  // Live audio started or ended (one call of each per burst).
  void LiveStarted(const std::string& what);
  void LiveEnded(const std::string& what);
  // How a playing burst fares ("2 lost, lead 190 ms, ..."), shown in
  // brackets behind it until it ends; ignored for what does not play.
  void LiveFigures(const std::string& what, const std::string& figures);
  // An RTP speech packet arrived.
  void RtpSpeechHeard();
  // What the call in progress went through (counters, lead, drift); "" for none.
  void RtpSpeechDetail(const std::string& detail);
  // "" when the device works again.
  void SoundProblem(const std::string& text);
  // Live-audio datagrams refused since start (LiveSources); shown when not 0.
  void LiveRejected(uint64_t total);
  // Once a main-loop pass: whether the file output still plays, and the RTP
  // speech that has gone quiet.
  void Refresh(bool filePlaying);

  std::string Text() const;
  // Whether the line shows something that only Refresh takes back (RTP speech).
  bool WaitsForRefresh() const;

 private:
  std::string Compose() const;
  // Applies the change under the lock and hands the line on if its text changed.
  template <class F>
  void Change(F&& change);

  Sink sink_;
  mutable std::mutex mutex_;
  std::string connection_ = "not connected yet";
  int multicast_ = 0;
  std::string file_;
  std::map<std::string, int> live_;  // what plays, and how many bursts of it
  std::map<std::string, std::string> liveFigures_;
  bool rtpSpeech_ = false;
  std::string rtpDetail_;
  std::chrono::steady_clock::time_point rtpHeard_{};
  std::string soundProblem_;
  uint64_t liveRejected_ = 0;
  std::string published_;
};

// The daemon's one status line, reported to the service manager.
StatusLine& ServiceStatus();
