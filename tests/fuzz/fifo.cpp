// The FIFO under both overflow policies against a plain queue of bytes: every
// operation in any order gives the bytes and lengths the queue gives.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <deque>
#include <string>

#include "liveaudio/ByteFifo.h"
#include "tests/fuzz/FuzzSupport.h"

namespace {
// Drives the FIFO and a deque model through the same random operations, then checks after each
// step that length and free space agree.
void Run(FuzzedDataProvider& in, ByteFifo& fifo, bool throwsOnOverflow) {
  std::deque<char> model;
  const size_t capacity = static_cast<size_t>(fifo.Capacity());
  while (in.remaining_bytes() > 0) {
    switch (in.ConsumeIntegralInRange<int>(0, 5)) {
      case 0: {
        // Lengths up to capacity + 10 let some writes overflow even into an empty FIFO.
        const std::string bytes = in.ConsumeRandomLengthString(capacity + 10);
        const bool fits = model.size() + bytes.size() <= capacity;
        bool threw = false;
        bool stored = false;
        try {
          stored = fifo.Write(bytes);
        } catch (const FifoOverflowError&) {
          threw = true;
        }
        // Throw policy throws exactly when the bytes do not fit; LogAndDrop returns false instead.
        // With capacity 4 holding 3, a 2-byte write does not fit.
        FUZZ_CHECK(threw == (throwsOnOverflow && !fits));
        FUZZ_CHECK(threw || stored == fits);
        // The model grows only on a fitting write, so a refused write must leave the FIFO's
        // contents unchanged.
        if (fits) model.insert(model.end(), bytes.begin(), bytes.end());
        break;
      }
      case 1:
      // Two cases share this branch, so peeks and reads come twice as often as any other
      // operation.
      case 2: {
        const int32_t n =
            in.ConsumeIntegralInRange<int32_t>(-2, static_cast<int32_t>(capacity) + 2);
        const bool peek = in.ConsumeBool();
        const std::string got = peek ? fifo.Peek(n) : fifo.Read(n);
        // A count of zero or below expects nothing; a count above the content is cut to it, so 5
        // asked of 3 held gives 3.
        const size_t want = n <= 0 ? 0 : std::min(model.size(), static_cast<size_t>(n));
        FUZZ_CHECK(got == std::string(model.begin(), model.begin() + static_cast<long>(want)));
        if (!peek) model.erase(model.begin(), model.begin() + static_cast<long>(want));
        break;
      }
      case 3: {
        const int32_t n =
            in.ConsumeIntegralInRange<int32_t>(-2, static_cast<int32_t>(capacity) + 2);
        // DataUsed drops bytes by the same clamping rule as Read, without returning them.
        fifo.DataUsed(n);
        const size_t used = n <= 0 ? 0 : std::min(model.size(), static_cast<size_t>(n));
        model.erase(model.begin(), model.begin() + static_cast<long>(used));
        break;
      }
      case 4:
        fifo.Clear();
        model.clear();
        break;
      // Case 5 changes nothing but still runs the checks below.
      default:
        break;
    }
    FUZZ_CHECK(fifo.DataLength() == static_cast<int32_t>(model.size()));
    FUZZ_CHECK(fifo.FreeSpace() == static_cast<int32_t>(capacity - model.size()));
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const int32_t capacity = in.ConsumeIntegralInRange<int32_t>(1, 4096);
  const bool throws = in.ConsumeBool();
  ByteFifo fifo(capacity, throws ? FifoOverflow::Throw : FifoOverflow::LogAndDrop);
  Run(in, fifo, throws);
  return 0;
}
