#include "platform/audio/FileDecoder.h"

#include <sndfile.h>

#include <cstdio>
#include <vector>

#include "platform/audio/Mp3Decoder.h"

namespace {

struct TFileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using TFilePtr = std::unique_ptr<std::FILE, TFileCloser>;

class TMp3FileDecoder : public TFileDecoder {
 public:
  explicit TMp3FileDecoder(TFilePtr file) : file_(std::move(file)) {}
  void DecodeAll(const AudioFn& onAudio) override {
    TMp3Decoder decoder;
    std::vector<uint8_t> buf(16384);
    size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), file_.get())) > 0)
      if (!decoder.Feed(buf.data(), n, onAudio)) return;
  }

 private:
  TFilePtr file_;
};

class TSndFileDecoder : public TFileDecoder {
 public:
  TSndFileDecoder(SNDFILE* file, const SF_INFO& info) : file_(file), info_(info) {}
  ~TSndFileDecoder() override { sf_close(file_); }
  void DecodeAll(const AudioFn& onAudio) override {
    const int ch = info_.channels;
    const int outCh = ch == 1 ? 1 : 2;  // more than two: the front pair
    const TPcmFormat format{info_.samplerate, outCh};
    constexpr sf_count_t Chunk = 4096;
    std::vector<float> in(size_t(Chunk) * size_t(ch)), out(size_t(Chunk) * 2);
    sf_count_t got;
    while ((got = sf_readf_float(file_, in.data(), Chunk)) > 0) {
      const float* data = in.data();
      if (ch > 2) {
        for (sf_count_t i = 0; i < got; ++i) {
          out[size_t(2 * i)] = in[size_t(i * ch)];
          out[size_t(2 * i + 1)] = in[size_t(i * ch + 1)];
        }
        data = out.data();
      }
      if (!onAudio(format, data, size_t(got))) return;
    }
  }

 private:
  SNDFILE* file_;
  SF_INFO info_;
};

}  // namespace

std::unique_ptr<TFileDecoder> OpenMp3FileDecoder(const std::string& path) {
  TFilePtr f(std::fopen(path.c_str(), "rb"));
  if (!f) return nullptr;
  return std::make_unique<TMp3FileDecoder>(std::move(f));
}

std::unique_ptr<TFileDecoder> OpenSndFileDecoder(const std::string& path) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (!f) return nullptr;
  if (info.channels <= 0 || info.samplerate <= 0) {
    sf_close(f);
    return nullptr;
  }
  return std::make_unique<TSndFileDecoder>(f, info);
}
