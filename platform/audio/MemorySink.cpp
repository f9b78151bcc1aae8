// Unit tests' sink: keeps what a device played in memory, by PCM name, and
// takes it as fast as the sources deliver (no real-time pace).
#include <map>
#include <mutex>
#include <set>

#include "platform/audio/AudioEngine.h"
#include "platform/audio/AudioSink.h"
#include "platform/audio/bass.h"

namespace {

struct TRecorded {
  std::mutex lock;
  std::map<std::string, std::vector<int16_t>> audio;
  std::set<std::string> failing;
};

// Shared with every sink, so that a device closing at process exit never
// writes into a registry already destroyed.
const std::shared_ptr<TRecorded>& Recorded() {
  static const auto recorded = std::make_shared<TRecorded>();
  return recorded;
}

class TMemorySink : public TAudioSink {
 public:
  explicit TMemorySink(std::string pcmName) : pcmName_(std::move(pcmName)), recorded_(Recorded()) {}
  bool Open(int, int, int* error) override {
    std::lock_guard<std::mutex> g(recorded_->lock);
    if (!recorded_->failing.count(pcmName_)) return true;
    *error = BASS_ERROR_DRIVER;
    return false;
  }
  void Close() override {}
  bool Write(const int16_t* stereo, int frames, const std::atomic<bool>&) override {
    std::lock_guard<std::mutex> g(recorded_->lock);
    if (recorded_->failing.count(pcmName_)) return false;
    auto& v = recorded_->audio[pcmName_];
    v.insert(v.end(), stereo, stereo + size_t(frames) * 2);
    return true;
  }
  bool Paced() const override { return false; }

 private:
  std::string pcmName_;
  std::shared_ptr<TRecorded> recorded_;
};

}  // namespace

std::unique_ptr<TAudioSink> MakeMemorySink(const std::string& pcmName) {
  return std::make_unique<TMemorySink>(pcmName);
}

std::vector<int16_t> TakeMemorySinkAudio(const std::string& pcmName) {
  const auto& rec = Recorded();
  std::lock_guard<std::mutex> g(rec->lock);
  std::vector<int16_t> out;
  auto it = rec->audio.find(pcmName);
  if (it != rec->audio.end()) out.swap(it->second);
  return out;
}

void SetMemorySinkFailing(const std::string& pcmName, bool failing) {
  const auto& rec = Recorded();
  std::lock_guard<std::mutex> g(rec->lock);
  if (failing)
    rec->failing.insert(pcmName);
  else
    rec->failing.erase(pcmName);
}
