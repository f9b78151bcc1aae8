#include "common/servicestatus.h"

#include "platform/service/Service.h"

TServiceStatus::TServiceStatus(TSink sink) : sink_(std::move(sink)) {}

void TServiceStatus::Connected(const std::string& server) {
  std::lock_guard<std::mutex> g(mutex_);
  connection_ = "connected to " + server;
  PublishLocked();
}

void TServiceStatus::NotConnected(const std::string& why) {
  std::lock_guard<std::mutex> g(mutex_);
  connection_ = "not connected: " + why;
  PublishLocked();
}

void TServiceStatus::MulticastChannels(int count) {
  std::lock_guard<std::mutex> g(mutex_);
  multicast_ = count;
  PublishLocked();
}

void TServiceStatus::FileStarted(const std::string& name) {
  std::lock_guard<std::mutex> g(mutex_);
  file_ = name;
  PublishLocked();
}

void TServiceStatus::LiveStarted(const std::string& what) {
  std::lock_guard<std::mutex> g(mutex_);
  ++live_[what];
  PublishLocked();
}

void TServiceStatus::LiveEnded(const std::string& what) {
  std::lock_guard<std::mutex> g(mutex_);
  auto it = live_.find(what);
  if (it != live_.end() && --it->second <= 0) live_.erase(it);
  PublishLocked();
}

void TServiceStatus::RtpSpeechHeard() {
  std::lock_guard<std::mutex> g(mutex_);
  rtpHeard_ = std::chrono::steady_clock::now();
  if (rtpSpeech_) return;  // every 20 ms: only the first packet changes the line
  rtpSpeech_ = true;
  PublishLocked();
}

void TServiceStatus::SoundProblem(const std::string& text) {
  std::lock_guard<std::mutex> g(mutex_);
  soundProblem_ = text;
  PublishLocked();
}

void TServiceStatus::Refresh(bool filePlaying) {
  std::lock_guard<std::mutex> g(mutex_);
  if (!filePlaying) file_.clear();
  if (rtpSpeech_ && std::chrono::steady_clock::now() - rtpHeard_ > RtpSpeechHold) rtpSpeech_ = false;
  PublishLocked();
}

std::string TServiceStatus::Text() const {
  std::lock_guard<std::mutex> g(mutex_);
  return Compose();
}

std::string TServiceStatus::Compose() const {
  std::string text = connection_;
  text += multicast_ == 1 ? "; 1 multicast channel" : "; " + std::to_string(multicast_) + " multicast channels";
  std::string playing;
  auto add = [&playing](const std::string& what) { playing += (playing.empty() ? "" : ", ") + what; };
  if (!file_.empty()) add("file " + file_);
  for (const auto& [what, count] : live_) add(what);
  if (rtpSpeech_) add("RTP speech");
  text += playing.empty() ? "; idle" : "; playing " + playing;
  if (!soundProblem_.empty()) text += "; sound device problem: " + soundProblem_;
  return text;
}

void TServiceStatus::PublishLocked() {
  std::string text = Compose();
  if (text == published_) return;
  published_ = std::move(text);
  try {
    sink_(published_);
  } catch (...) {
  }
}

TServiceStatus& ServiceStatus() {
  static TServiceStatus status([](const std::string& text) { TService::NotifyStatus(text); });
  return status;
}
