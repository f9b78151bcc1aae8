// A WAV file that receives what a device plays, in real time, for tests and
// for checking a PC without speakers. The first open in a process starts the
// file afresh; later opens of the same device add to it, so one file holds
// everything a device played during the process's life.
#include <sndfile.h>

#include <mutex>
#include <set>

#include "platform/audio/AudioSink.h"

namespace {

std::mutex startedLock;
std::set<std::string> startedFiles;

class WavFileSink : public AudioSink {
 public:
  explicit WavFileSink(std::string path) : path_(std::move(path)) {}
  ~WavFileSink() override { Close(); }

  AudioError Open(int rate, int) override {
    Close();
    bool append;
    {
      std::lock_guard<std::mutex> g(startedLock);
      append = !startedFiles.insert(path_).second;
    }
    SF_INFO info{};
    if (append) {
      file_ = sf_open(path_.c_str(), SFM_RDWR, &info);
      if (file_ && (info.samplerate != rate || info.channels != 2)) {
        sf_close(file_);
        file_ = nullptr;
      }
      if (file_) sf_seek(file_, 0, SEEK_END);
    }
    if (!file_) {
      info = SF_INFO{};
      info.samplerate = rate;
      info.channels = 2;
      info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
      file_ = sf_open(path_.c_str(), SFM_WRITE, &info);
    }
    if (!file_) return AudioError::Driver;
    // Keep the header right after every write: the file is complete even if
    // the process is killed.
    sf_command(file_, SFC_SET_UPDATE_HEADER_AUTO, nullptr, SF_TRUE);
    return AudioError::None;
  }

  void Close() override {
    if (file_) {
      sf_close(file_);
      file_ = nullptr;
    }
  }

  bool Write(const int16_t* stereo, int frames, const std::atomic<bool>&) override {
    if (!file_) return false;
    return sf_writef_short(file_, stereo, frames) == frames;
  }

 private:
  std::string path_;
  SNDFILE* file_ = nullptr;
};

}  // namespace

std::unique_ptr<AudioSink> MakeWavFileSink(const std::string& path) {
  return std::make_unique<WavFileSink>(path);
}
