#include "platform/audio/UserStream.h"

#include <algorithm>
#include <exception>
#include <vector>

#include "platform/audio/Mp3Decoder.h"
#include "platform/thread/Thread.h"

namespace {
double Seconds(std::chrono::milliseconds d) {
  return std::chrono::duration<double>(d).count();
}
}  // namespace

UserStream::UserStream(LiveStream::ReadFunction read, std::chrono::milliseconds buffer,
                       std::chrono::milliseconds refill)
    : read_(std::move(read)), ring_(std::make_shared<PcmRing>(Seconds(buffer), Seconds(refill))) {
  thread_ = std::thread([this] {
    SetCurrentThreadName("decoder");
    Decode();
  });
}

UserStream::~UserStream() {
  ring_->Cancel();
  thread_.join();
}

void UserStream::Decode() {
  Mp3Decoder decoder;
  std::vector<uint8_t> buf(ReadChunk);
  // What one read decodes to goes to the ring in one piece: fewer hand-overs
  // to the device thread, and no later than it would have been heard anyway.
  PcmFormat batchFormat;
  std::vector<float> batch;
  // The ring takes each batch over; the next starts with room for the largest
  // so far, so that it is not copied again and again as it grows frame by frame.
  size_t largest = 0;
  const auto flush = [&] {
    if (batch.empty()) return true;
    largest = std::max(largest, batch.size());
    const bool ok = ring_->Push(batchFormat, std::move(batch));
    batch = std::vector<float>();
    batch.reserve(largest);
    return ok;
  };
  const auto collect = [&](const PcmFormat& f, const float* d, size_t n) {
    if (!(f == batchFormat) && !flush()) return false;
    batchFormat = f;
    batch.insert(batch.end(), d, d + n * size_t(f.channels));
    return true;
  };
  try {
    while (!ring_->Cancelled()) {
      const std::size_t got = read_ ? read_(buf.data(), ReadChunk) : 0;
      if (got == 0 || got > ReadChunk) break;
      if (!decoder.Feed(buf.data(), got, collect) || !flush()) break;
    }
  } catch (const std::exception&) {
    // A read function that fails ends its stream like one that returns 0;
    // its owner finds the stream stopped and says what it needs to.
  }
  ring_->End();
}
