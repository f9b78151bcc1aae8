// The frame reader on any bytes: frames come out whole, never longer than the
// limit, and the reader ends on an error rather than allocating a lie.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include "control/ControlProtocol.h"
#include "tests/fuzz/FuzzSupport.h"

namespace {
class MemorySource : public ByteSource {
 public:
  MemorySource(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  size_t ReadSome(void* out, size_t n) override {
    if (at_ == size_) throw std::runtime_error("end of input");
    n = std::min(n, size_ - at_);
    std::memcpy(out, data_ + at_, n);
    at_ += n;
    return n;
  }
  size_t Used() const { return at_; }

 private:
  const uint8_t* data_;
  size_t size_, at_ = 0;
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  MemorySource source(data, size);
  std::string payload;
  for (;;) {
    const size_t before = source.Used();
    try {
      ReadFrame(source, payload);
    } catch (const FrameError&) {
      return 0;
    } catch (const std::runtime_error&) {
      return 0;
    }
    FUZZ_CHECK(payload.size() <= static_cast<size_t>(MaxFrameLength));
    FUZZ_CHECK(source.Used() - before == 4 + payload.size());
    FUZZ_CHECK(std::memcmp(payload.data(), data + before + 4, payload.size()) == 0);
    // What a frame says is read by the session's rules; none may fail on it.
    (void)ClassifyFrame(payload);
    (void)CommandWord(payload);
  }
}
