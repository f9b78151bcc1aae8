// The MP3 stream decoder fed anything in chunks of any size: it never fails,
// and what it hands out is a sane format with whole frames.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "platform/audio/Mp3Decoder.h"
#include "tests/fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  Mp3Decoder decoder;
  uint64_t handed = 0;
  const auto onAudio = [&](const PcmFormat& format, const float* pcm, size_t frames) {
    FUZZ_CHECK(format.rate >= 8000 && format.rate <= 48000);
    FUZZ_CHECK(format.channels == 1 || format.channels == 2);
    for (size_t i = 0; i < frames * static_cast<size_t>(format.channels); ++i)
      FUZZ_CHECK(std::isfinite(pcm[i]));
    handed += frames;
    return true;
  };
  while (in.remaining_bytes() > 0) {
    const std::vector<uint8_t> chunk =
        in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(1, 4096));
    decoder.Feed(chunk.data(), chunk.size(), onAudio);
  }
  FUZZ_CHECK(decoder.FramesDecoded() == handed);
  return 0;
}
