#pragma once
// The frames of one connection, read through a buffer of their own: one
// receive takes whatever has arrived, often several frames at once, where
// reading frame by frame costs two receives per frame and a copy of each
// payload. A payload is taken whole (a command) or in pieces as they arrive
// (file data, which thus never has to be held whole in memory).
//
// Threads: the connection's one reader. Throws what its source throws
// (TcpError and its kinds for a connection), and FrameError for a length no
// sane server sends; after a throw the reader is of no further use.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "control/ControlProtocol.h"

class FrameReader {
 public:
  // Bytes taken per receive at most; also the most buffered.
  static constexpr size_t DefaultBufferSize = 1024 * 1024;

  explicit FrameReader(ByteSource& source, size_t bufferSize = DefaultBufferSize);
  FrameReader(const FrameReader&) = delete;
  FrameReader& operator=(const FrameReader&) = delete;

  // Called before the buffer is written again, which ends the validity of
  // every piece and peek handed out before: whoever still holds some
  // finishes with them here.
  void BeforeReuse(std::function<void()> hook) { beforeReuse_ = std::move(hook); }

  // Waits for the next frame's length field and returns the payload's
  // length. What the previous frame left untaken is skipped first.
  size_t NextFrame();
  // Up to `n` (at most FrameKindBytes) first bytes of the payload not yet
  // taken, fewer when the payload is shorter; they stay untaken. Valid until
  // the buffer is reused.
  std::string_view Peek(size_t n);
  // The rest of the payload, whole.
  void ReadPayload(std::string& payload);
  // The next part of the rest of the payload: what has arrived of it, at
  // least a byte; empty once the payload is all taken. Valid until the
  // buffer is reused.
  std::string_view NextPiece();
  // Payload bytes not yet taken.
  size_t Left() const { return left_; }

 private:
  // Makes sure `n` bytes (n <= capacity) are buffered.
  void Fill(size_t n);
  void Reusing();

  ByteSource& source_;
  const size_t capacity_;
  std::unique_ptr<char[]> buffer_;
  size_t begin_ = 0, end_ = 0;  // buffered bytes not yet taken
  size_t left_ = 0;             // of the current payload
  std::function<void()> beforeReuse_;
};
