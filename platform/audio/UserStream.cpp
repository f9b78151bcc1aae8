#include "platform/audio/UserStream.h"

#include <algorithm>
#include <vector>

#include "platform/audio/Mp3Decoder.h"
#include "platform/thread/Thread.h"

UserStream::UserStream(const BASS_FILEPROCS& procs, void* user, double bufferSeconds,
                         double refillSeconds)
    : procs_(procs), user_(user), ring_(std::make_shared<PcmRing>(bufferSeconds, refillSeconds)) {
  thread_ = std::thread([this] {
    SetCurrentThreadName("decoder");
    Decode();
  });
}

UserStream::~UserStream() {
  ring_->Cancel();
  thread_.join();
  if (procs_.close) procs_.close(user_);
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
      const DWORD got = procs_.read(buf.data(), ReadChunk, user_);
      if (got == 0 || got > ReadChunk) break;
      if (!decoder.Feed(buf.data(), got, collect) || !flush()) break;
    }
  } catch (...) {
    // A read procedure that throws ends its stream like one that returns 0.
  }
  ring_->End();
}
