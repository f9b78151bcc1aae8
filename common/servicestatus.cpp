/*
 * Collects what the daemon reports and composes one status line for the service manager, passing
 * it on only when its text changes. Each setter goes through Change, which edits the fields and
 * composes the line under the mutex. Refresh, each main-loop pass, clears a finished file and RTP
 * speech quiet past RtpSpeechHold. ServiceStatus returns the single shared instance.
 */
#include "common/servicestatus.h"

#include "platform/service/Service.h"

TServiceStatus::TServiceStatus(TSink sink) : sink_(std::move(sink)) {}

template <class F>
void TServiceStatus::Change(F&& change) {
  std::lock_guard<std::mutex> g(mutex_);
  change();
  std::string text = Compose();
  if (text == published_) return;
  published_ = std::move(text);
  try {
    sink_(published_);
  } catch (...) {
  }
}

void TServiceStatus::Connected(const std::string& server) {
  Change([&] { connection_ = "connected to " + server; });
}

void TServiceStatus::NotConnected(const std::string& why) {
  Change([&] { connection_ = "not connected: " + why; });
}

void TServiceStatus::MulticastChannels(int count) {
  Change([&] { multicast_ = count; });
}

void TServiceStatus::FileStarted(const std::string& name) {
  Change([&] { file_ = name; });
}

void TServiceStatus::LiveStarted(const std::string& what) {
  Change([&] { ++live_[what]; });
}

void TServiceStatus::LiveEnded(const std::string& what) {
  Change([&] {
    auto it = live_.find(what);
    // A name stays shown until each LiveStarted for it has a matching LiveEnded; an end for an
    // unknown name does nothing.
    if (it != live_.end() && --it->second <= 0) live_.erase(it);
  });
}

void TServiceStatus::RtpSpeechHeard() {
  // Every 20 ms during a call, on the datagram path: once the line says so,
  // a packet only moves the time, without composing the line again.
  {
    std::lock_guard<std::mutex> g(mutex_);
    rtpHeard_ = std::chrono::steady_clock::now();
    if (rtpSpeech_) return;
  }
  Change([&] { rtpSpeech_ = true; });
}

void TServiceStatus::SoundProblem(const std::string& text) {
  Change([&] { soundProblem_ = text; });
}

void TServiceStatus::Refresh(bool filePlaying) {
  const auto now = std::chrono::steady_clock::now();
  // Both under the lock.
  const auto fileEnded = [&] { return !filePlaying && !file_.empty(); };
  const auto speechQuiet = [&] { return rtpSpeech_ && now - rtpHeard_ > RtpSpeechHold; };
  {
    // Most passes change nothing: no need to compose the line for them.
    std::lock_guard<std::mutex> g(mutex_);
    if (!fileEnded() && !speechQuiet()) return;
  }
  // The conditions are checked again inside Change, since another thread may have changed state
  // between the two locks.
  Change([&] {
    if (fileEnded()) file_.clear();
    if (speechQuiet()) rtpSpeech_ = false;
  });
}

std::string TServiceStatus::Text() const {
  std::lock_guard<std::mutex> g(mutex_);
  return Compose();
}

std::string TServiceStatus::Compose() const {
  std::string text = connection_;
  text += multicast_ == 1 ? "; 1 multicast channel"
                          : "; " + std::to_string(multicast_) + " multicast channels";
  std::string playing;
  auto add = [&playing](const std::string& what) {
    playing += (playing.empty() ? "" : ", ") + what;
  };
  if (!file_.empty()) add("file " + file_);
  // Live names appear in sorted map order; their counts are not shown.
  for (const auto& [what, count] : live_) add(what);
  if (rtpSpeech_) add("RTP speech");
  text += playing.empty() ? "; idle" : "; playing " + playing;
  if (!soundProblem_.empty()) text += "; sound device problem: " + soundProblem_;
  return text;
}

TServiceStatus& ServiceStatus() {
  static TServiceStatus status([](const std::string& text) { TService::NotifyStatus(text); });
  return status;
}
