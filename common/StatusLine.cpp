/*
 * Keeps the facts the daemon reports and turns them into one status line for the service manager.
 * Every setter goes through Change, which edits the state under the mutex, composes the whole line
 * and calls the sink only when the text differs from the last one sent. Refresh, once a main-loop
 * pass, clears a file that stopped and RTP speech silent past RtpSpeechHold. ServiceStatus holds
 * the single instance, whose sink passes the line to the service layer.
 */
#include "common/StatusLine.h"

#include <exception>

#include "platform/service/Service.h"

StatusLine::StatusLine(Sink sink) : sink_(std::move(sink)) {}

template <class F>
void StatusLine::Change(F&& change) {
  std::lock_guard<std::mutex> g(mutex_);
  change();
  std::string text = Compose();
  // Repeated identical facts, such as the same total reported twice, stop here and never reach the
  // sink.
  if (text == published_) return;
  published_ = std::move(text);
  try {
    // The sink runs with mutex_ still held, so it must not call back into this object.
    sink_(published_);
  } catch (const std::exception&) {
    // Swallowed: the line is a courtesy to the service manager, and the place
    // that reported a fact must not fail for it; the next change sends a new line.
  }
}

void StatusLine::Connected(const std::string& server) {
  Change([&] { connection_ = "connected to " + server; });
}

void StatusLine::NotConnected(const std::string& why) {
  Change([&] { connection_ = "not connected: " + why; });
}

void StatusLine::LiveRejected(uint64_t total) {
  Change([&] { liveRejected_ = total; });
}

void StatusLine::MulticastChannels(int count) {
  Change([&] { multicast_ = count; });
}

void StatusLine::FileStarted(const std::string& name) {
  Change([&] { file_ = name; });
}

void StatusLine::LiveStarted(const std::string& what) {
  Change([&] { ++live_[what]; });
}

void StatusLine::LiveEnded(const std::string& what) {
  Change([&] {
    auto it = live_.find(what);
    // A count per name lets overlapping bursts share one entry: two starts and one end keep it
    // shown. Its figures go only with the last end.
    if (it != live_.end() && --it->second <= 0) {
      live_.erase(it);
      liveFigures_.erase(what);
    }
  });
}

void StatusLine::LiveFigures(const std::string& what, const std::string& figures) {
  Change([&] {
    // Figures for a name not playing are dropped, so a late report cannot bring an ended burst
    // back.
    if (live_.count(what)) liveFigures_[what] = figures;
  });
}

void StatusLine::RtpSpeechHeard() {
  // Every 20 ms during a call, on the datagram path: once the line says so,
  // a packet only moves the time, without composing the line again.
  {
    std::lock_guard<std::mutex> g(mutex_);
    rtpHeard_ = std::chrono::steady_clock::now();
    if (rtpSpeech_) return;
  }
  Change([&] { rtpSpeech_ = true; });
}

void StatusLine::RtpSpeechDetail(const std::string& detail) {
  Change([&] { rtpDetail_ = detail; });
}

void StatusLine::SoundProblem(const std::string& text) {
  Change([&] { soundProblem_ = text; });
}

bool StatusLine::WaitsForRefresh() const {
  std::lock_guard<std::mutex> g(mutex_);
  return rtpSpeech_ || !file_.empty();
}

void StatusLine::Refresh(bool filePlaying) {
  const auto now = std::chrono::steady_clock::now();
  // Both under the lock.
  const auto fileEnded = [&] { return !filePlaying && !file_.empty(); };
  // Strict comparison: at exactly 2000 ms since the last packet speech still shows; past it, it
  // counts as quiet.
  const auto speechQuiet = [&] { return rtpSpeech_ && now - rtpHeard_ > RtpSpeechHold; };
  {
    // Most passes change nothing: no need to compose the line for them.
    std::lock_guard<std::mutex> g(mutex_);
    if (!fileEnded() && !speechQuiet()) return;
  }
  Change([&] {
    // Both conditions are checked again here, because another thread may have changed the state
    // between the two locks.
    if (fileEnded()) file_.clear();
    if (speechQuiet()) {
      rtpSpeech_ = false;
      rtpDetail_.clear();
    }
  });
}

std::string StatusLine::Text() const {
  std::lock_guard<std::mutex> g(mutex_);
  return Compose();
}

std::string StatusLine::Compose() const {
  std::string text = connection_;
  // For example, 0 gives "; 0 multicast channels", 1 the singular, 3 "; 3 multicast channels".
  text += multicast_ == 1 ? "; 1 multicast channel"
                          : "; " + std::to_string(multicast_) + " multicast channels";
  std::string playing;
  auto add = [&playing](const std::string& what) {
    playing += (playing.empty() ? "" : ", ") + what;
  };
  if (!file_.empty()) add("file " + file_);
  for (const auto& [what, count] : live_) {
    const auto figures = liveFigures_.find(what);
    add(figures == liveFigures_.end() ? what : what + " (" + figures->second + ")");
  }
  if (rtpSpeech_) add(rtpDetail_.empty() ? "RTP speech" : "RTP speech (" + rtpDetail_ + ")");
  text += playing.empty() ? "; idle" : "; playing " + playing;
  if (!soundProblem_.empty()) text += "; sound device problem: " + soundProblem_;
  if (liveRejected_ > 0)
    text += "; " + std::to_string(liveRejected_) + " live datagrams from other senders ignored";
  return text;
}

StatusLine& ServiceStatus() {
  static StatusLine status([](const std::string& text) { Service::NotifyStatus(text); });
  return status;
}
