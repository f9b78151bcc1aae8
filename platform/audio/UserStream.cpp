#include "platform/audio/UserStream.h"

#include <vector>

#include "platform/audio/Mp3Decoder.h"

namespace {
constexpr DWORD ReadChunk = 4096;
}

TUserStream::TUserStream(const BASS_FILEPROCS& procs, void* user, double bufferSeconds)
    : procs_(procs), user_(user), ring_(std::make_shared<TPcmRing>(bufferSeconds)) {
  thread_ = std::thread([this] { Decode(); });
}

TUserStream::~TUserStream() {
  ring_->Cancel();
  thread_.join();
  if (procs_.close) procs_.close(user_);
}

void TUserStream::Decode() {
  TMp3Decoder decoder;
  std::vector<uint8_t> buf(ReadChunk);
  const auto push = [this](const TPcmFormat& f, const float* d, size_t n) {
    return ring_->Push(f, d, n);
  };
  try {
    while (!ring_->Cancelled()) {
      const DWORD got = procs_.read(buf.data(), ReadChunk, user_);
      if (got == 0 || got > ReadChunk) break;
      if (!decoder.Feed(buf.data(), got, push)) break;
    }
  } catch (...) {
    // A read procedure that throws ends its stream like one that returns 0.
  }
  ring_->End();
}
