/*
 * Two FileDecoder backends. MP3 files are read in 16 KiB blocks and fed to Mp3Decoder, which calls
 * onAudio itself. Other formats go through libsndfile as float frames, 4096 frames per call. The
 * open functions return null when the file cannot be opened, and for libsndfile also when it
 * reports no channels or no sample rate. Each decoder owns its file handle and closes it when
 * destroyed.
 */
#include "platform/audio/FileDecoder.h"

#include <sndfile.h>

#include <cstdio>
#include <vector>

#include "platform/audio/Mp3Decoder.h"

namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

class Mp3FileDecoder : public FileDecoder {
 public:
  explicit Mp3FileDecoder(FilePtr file) : file_(std::move(file)) {}
  void DecodeAll(const AudioFn& onAudio) override {
    Mp3Decoder decoder;
    std::vector<uint8_t> buf(16384);
    size_t n;
    // fread returns 0 at the end of the file or on a read error, and either one ends decoding
    // silently. A false from Feed stops decoding early.
    while ((n = std::fread(buf.data(), 1, buf.size(), file_.get())) > 0)
      if (!decoder.Feed(buf.data(), n, onAudio)) return;
  }

 private:
  FilePtr file_;
};

class SndFileDecoder : public FileDecoder {
 public:
  SndFileDecoder(SNDFILE* file, const SF_INFO& info) : file_(file), info_(info) {}
  // The SNDFILE handle is owned from construction, so destruction closes it.
  ~SndFileDecoder() override { sf_close(file_); }
  void DecodeAll(const AudioFn& onAudio) override {
    const int ch = info_.channels;
    // Mono stays one channel and stereo passes through untouched. Wider files are reduced to their
    // first two channels.
    const int outCh = ch == 1 ? 1 : 2;  // more than two: the front pair
    const PcmFormat format{info_.samplerate, outCh};
    constexpr sf_count_t Chunk = 4096;
    std::vector<float> in(size_t(Chunk) * size_t(ch)), out(size_t(Chunk) * 2);
    sf_count_t got;
    while ((got = sf_readf_float(file_, in.data(), Chunk)) > 0) {
      const float* data = in.data();
      // Frame i of an interleaved file with ch channels starts at sample i*ch. With 6 channels,
      // frame 3 gives samples 18 and 19.
      if (ch > 2) {
        for (sf_count_t i = 0; i < got; ++i) {
          out[size_t(2 * i)] = in[size_t(i * ch)];
          out[size_t(2 * i + 1)] = in[size_t(i * ch + 1)];
        }
        data = out.data();
      }
      // Returning false from onAudio ends decoding at this chunk.
      if (!onAudio(format, data, size_t(got))) return;
    }
  }

 private:
  SNDFILE* file_;
  SF_INFO info_;
};

}  // namespace

std::unique_ptr<FileDecoder> OpenMp3FileDecoder(const std::string& path) {
  FilePtr f(std::fopen(path.c_str(), "rb"));
  if (!f) return nullptr;
  return std::make_unique<Mp3FileDecoder>(std::move(f));
}

std::unique_ptr<FileDecoder> OpenSndFileDecoder(const std::string& path) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (!f) return nullptr;
  if (info.channels <= 0 || info.samplerate <= 0) {
    sf_close(f);
    return nullptr;
  }
  return std::make_unique<SndFileDecoder>(f, info);
}
