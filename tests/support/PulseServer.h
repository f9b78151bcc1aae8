#pragma once
// A PulseAudio server of the test's own and a timed recording of what it
// plays.
//
// The server runs headless with a null sink "s" and the native protocol on a
// socket in a folder the test owns (its own runtime folder and home, no system
// instance touched, no autospawn). It is PulseAudio itself, or PipeWire with
// WirePlumber and its PulseAudio server (on a D-Bus session of its own), as
// desktops have it now. Clients, the daemon among them, reach it
// through ClientEnv(): ALSA's default device is the `pulse` plugin, pointed at
// that socket. It can be killed and started again on the same socket.
//
// MonitorCapture records the sink's monitor with `parec` and knows, for every
// captured frame, when it sounded on the steady clock. The recorder runs at a
// real-time priority where allowed, so that busy loops do not make it drop
// audio.
//
// Threads: the test thread calls everything; the capture has one reader
// thread of its own, joined by its destructor. Start() throws
// std::runtime_error when the server does not come up.
#include <sys/types.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/Daemon.h"
#include "tests/support/ToneAnalysis.h"
#include "tools/livesend/LiveSender.h"

enum class SoundServerKind { PulseAudio, PipeWire };

class PulseServer {
 public:
  // `folder`: an empty or missing folder the test owns (created).
  explicit PulseServer(std::string folder, SoundServerKind kind = SoundServerKind::PulseAudio);
  ~PulseServer();  // kills a server still running
  PulseServer(const PulseServer&) = delete;

  // Starts the server and waits until it answers.
  void Start();
  // SIGKILL, as a crash would end it; the socket file stays behind.
  void Kill();
  bool Running();

  // PULSE_SERVER, PULSE_SINK, PULSE_CLIENTCONFIG, XDG_CONFIG_HOME (an asoundrc
  // whose default PCM is `pulse`), XDG_RUNTIME_DIR and HOME of the client's own.
  std::map<std::string, std::string> ClientEnv() const;
  // `pactl ARGS` against this server: its output, nullopt when it failed.
  std::optional<std::string> Pactl(const std::vector<std::string>& args) const;
  // Lines of `pactl list short sink-inputs`: the playback streams open on it
  // (throws std::runtime_error when pactl fails).
  std::vector<std::string> SinkInputs() const;

  const std::string& folder() const { return folder_; }

 private:
  std::string folder_;
  SoundServerKind kind_;
  pid_t pid_ = -1;
  int starts_ = 0;
};

class MonitorCapture {
 public:
  static constexpr int kRate = 44100;  // S16 stereo
  // `parec` runs at this real-time priority where the system allows it:
  // above the daemon's audio threads, below the sound server's own.
  static constexpr int kRecorderPriority = 10;

  // Starts `parec` on the sink's monitor of a running server.
  explicit MonitorCapture(const PulseServer& server);
  ~MonitorCapture();
  MonitorCapture(const MonitorCapture&) = delete;

  // Waits until the capture delivers audio (the recording has really begun).
  bool WaitForData(std::chrono::milliseconds timeout) const;
  size_t Frames() const;
  AudioClip Clip() const;  // everything so far
  // When frame `frame` sounded, taken from the earliest arrival of the data
  // (the delivery of a chunk can only be late, never early).
  std::chrono::steady_clock::time_point TimeOf(double frame) const;
  // The frame sounding at `t` (may lie beyond what has arrived).
  double FrameAt(std::chrono::steady_clock::time_point t) const;
  // Stretches of sound (FindSoundSpans on the channels averaged) from frame
  // `from` on, in seconds since that frame.
  std::vector<SoundSpan> Spans(size_t from = 0, double threshold = 0.02) const;
  // Waits until the capture from frame `from` on holds sound, then `quiet`
  // seconds of silence after it.
  bool WaitSoundThenQuiet(size_t from, std::chrono::milliseconds timeout, double quiet = 1.0) const;

 private:
  void Read();

  std::string fifo_;
  pid_t pid_ = -1;
  mutable std::mutex lock_;
  std::vector<int16_t> samples_;
  // Earliest (arrival time - duration of everything before it).
  std::chrono::steady_clock::time_point origin_ = std::chrono::steady_clock::time_point::max();
  std::thread reader_;
};

// Seconds from a to b.
double SecondsBetween(std::chrono::steady_clock::time_point a,
                      std::chrono::steady_clock::time_point b);
// The median of the values that are not kNotHeard (0 when none is).
double Median(std::vector<double> values);

// Tones on a steady beat for timing live audio: an MP3 (44100 Hz stereo,
// 128 kbit/s) of `count` tones of `toneSeconds`, one every `period` seconds
// after `lead` seconds of silence, each beginning exactly where an MP3 frame
// begins. Sent one frame per datagram (lame's Info frame first), tone i
// starts in datagram firstDatagram[i].
struct TonePulses {
  static constexpr double kFrameSeconds = 1152.0 / 44100;
  double toneSeconds = 0;
  std::vector<int> firstDatagram;
};
TonePulses WriteTonePulsesMp3(const std::string& path, double frequency, int count, double period,
                              double toneSeconds, double lead);

// An MP3 file sent at real-time pace, one frame per datagram, from a thread
// of its own (joined by the destructor). Datagram i leaves at
// DatagramTime(i): the sender keeps to a schedule from its first datagram.
class PacedMp3Send {
 public:
  PacedMp3Send(std::string path, SendTarget target, Mp3SendOptions options = {});
  ~PacedMp3Send();
  PacedMp3Send(const PacedMp3Send&) = delete;
  std::chrono::steady_clock::time_point DatagramTime(int datagram) const;
  SendReport Wait();  // until the last datagram has gone

 private:
  std::chrono::steady_clock::time_point start_;
  SendReport report_;
  std::thread thread_;
};

// For each tone, seconds from the datagram where it begins to its onset in
// the capture (capture frames from `fromFrame` on); kNotHeard for a tone not
// heard.
inline const double kNotHeard = std::nan("");
std::vector<double> ToneLatencies(const MonitorCapture& capture, size_t fromFrame,
                                  const TonePulses& tones, const PacedMp3Send& send);

// The daemon in `appFolder` playing through the server's null sink (ALSA's
// `pulse` plugin), connecting to a stand-in server at 127.0.0.1:serverPort,
// with every live receiver on and `Buffers` set. Not started.
struct LivePorts {
  uint16_t realtime = 0, intercom = 0, rtp = 0;
};
std::unique_ptr<Daemon> MakePulseDaemon(const PulseServer& server, const std::string& appFolder,
                                        int serverPort, const LivePorts& ports, int buffers);
