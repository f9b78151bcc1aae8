// Unit tests' sink: keeps what a device played in memory, by PCM name, and
// takes it as fast as the sources deliver (no real-time pace).
#include <map>
#include <mutex>

#include "platform/audio/AudioEngine.h"
#include "platform/audio/AudioSink.h"

namespace {

struct TRecorded {
  std::mutex lock;
  std::map<std::string, std::vector<int16_t>> audio;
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
  bool Open(int, int, int*) override { return true; }
  void Close() override {}
  bool Write(const int16_t* stereo, int frames, const std::atomic<bool>&) override {
    std::lock_guard<std::mutex> g(recorded_->lock);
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
