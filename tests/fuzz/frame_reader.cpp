// The frame readers on any bytes: frames come out whole, never longer than
// the limit, and a reader ends on an error rather than allocating a lie. The
// buffered reader of the session, with its buffer as small as it goes and the
// bytes arriving in chunks of any size, gives the very frames that reading
// frame by frame gives, and ends where that ends.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "control/ControlProtocol.h"
#include "control/FrameReader.h"
#include "tests/fuzz/FuzzSupport.h"

namespace {
class MemorySource : public ByteSource {
 public:
  // chunkSeed: 0 hands out as much as asked for; otherwise chunks of sizes
  // from 1 to 64 in an order that follows from the seed.
  MemorySource(const uint8_t* data, size_t size, uint32_t chunkSeed = 0)
      : data_(data), size_(size), seed_(chunkSeed) {}
  size_t ReadSome(void* out, size_t n) override {
    if (at_ == size_) throw std::runtime_error("end of input");
    n = std::min(n, size_ - at_);
    if (seed_ != 0) {
      seed_ = seed_ * 1664525u + 1013904223u;
      n = std::min<size_t>(n, 1 + (seed_ >> 26));
    }
    std::memcpy(out, data_ + at_, n);
    at_ += n;
    return n;
  }
  size_t Used() const { return at_; }

 private:
  const uint8_t* data_;
  size_t size_, at_ = 0;
  uint32_t seed_;
};

enum class End { Input, Length };
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  MemorySource source(data, size);
  std::string payload;
  std::vector<std::string> frames;
  End end;
  for (;;) {
    const size_t before = source.Used();
    try {
      ReadFrame(source, payload);
    } catch (const FrameError&) {
      end = End::Length;
      break;
    } catch (const std::runtime_error&) {
      end = End::Input;
      break;
    }
    FUZZ_CHECK(payload.size() <= static_cast<size_t>(MaxFrameLength));
    FUZZ_CHECK(source.Used() - before == 4 + payload.size());
    FUZZ_CHECK(std::memcmp(payload.data(), data + before + 4, payload.size()) == 0);
    // What a frame says is read by the session's rules; none may fail on it.
    (void)ClassifyFrame(payload);
    (void)CommandWord(payload);
    frames.push_back(payload);
  }

  const uint32_t seed = size == 0 ? 1 : 1u + data[size - 1] * 2654435761u;
  MemorySource chunked(data, size, seed);
  FrameReader reader(chunked, size == 0 ? 0 : data[0] % 80);
  std::vector<std::string_view> held;
  std::vector<std::string> heldWas;
  reader.BeforeReuse([&] {
    for (size_t i = 0; i < held.size(); ++i) FUZZ_CHECK(held[i] == heldWas[i]);
    held.clear();
    heldWas.clear();
  });
  for (size_t i = 0;; ++i) {
    size_t length;
    try {
      length = reader.NextFrame();
      if (i == frames.size()) {
        // Reading frame by frame found this one cut short: so must this.
        FUZZ_CHECK(end == End::Input);
        std::string rest;
        reader.ReadPayload(rest);
        FUZZ_CHECK(!"a cut frame came out whole");
      }
      FUZZ_CHECK(length == frames[i].size());
      const std::string_view head = reader.Peek(FrameKindBytes);
      FUZZ_CHECK(head == std::string_view(frames[i]).substr(0, FrameKindBytes));
      FUZZ_CHECK(ClassifyFrame(head) == ClassifyFrame(frames[i]));
      std::string got;
      if (i % 2 == 0) {
        reader.ReadPayload(got);
      } else {
        for (auto piece = reader.NextPiece(); !piece.empty(); piece = reader.NextPiece()) {
          held.push_back(piece);
          heldWas.emplace_back(piece);
          got.append(piece);
        }
      }
      FUZZ_CHECK(got == frames[i]);
    } catch (const FrameError&) {
      FUZZ_CHECK(end == End::Length && i == frames.size());
      return 0;
    } catch (const std::runtime_error&) {
      FUZZ_CHECK(end == End::Input && i == frames.size());
      return 0;
    }
  }
}
