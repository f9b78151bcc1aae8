#include "control/FrameReader.h"

#include <algorithm>
#include <cstring>

namespace {
// Room for a length field and the bytes that tell a frame's kind.
constexpr size_t SmallestBuffer = 4 + FrameKindBytes;
}  // namespace

FrameReader::FrameReader(ByteSource& source, size_t bufferSize)
    : source_(source),
      capacity_(std::max(bufferSize, SmallestBuffer)),
      // Not zero-filled: every byte is received before it is looked at.
      buffer_(std::make_unique_for_overwrite<char[]>(capacity_)) {}

size_t FrameReader::NextFrame() {
  while (left_ > 0) NextPiece();
  Fill(4);
  const size_t length = FrameLength(reinterpret_cast<const unsigned char*>(buffer_.get() + begin_));
  begin_ += 4;
  left_ = length;
  return length;
}

std::string_view FrameReader::Peek(size_t n) {
  n = std::min({n, left_, FrameKindBytes});
  Fill(n);
  return {buffer_.get() + begin_, n};
}

void FrameReader::ReadPayload(std::string& payload) {
  payload.clear();
  // Grown as the bytes come, never ahead of them.
  payload.reserve(std::min(left_, capacity_));
  for (std::string_view piece = NextPiece(); !piece.empty(); piece = NextPiece())
    payload.append(piece);
}

std::string_view FrameReader::NextPiece() {
  if (left_ == 0) return {};
  if (begin_ == end_) {
    // Empty: the whole buffer takes the next receive.
    Reusing();
    begin_ = 0;
    end_ = source_.ReadSome(buffer_.get(), capacity_);
  }
  const size_t n = std::min(left_, end_ - begin_);
  const std::string_view piece(buffer_.get() + begin_, n);
  begin_ += n;
  left_ -= n;
  return piece;
}

void FrameReader::Fill(size_t n) {
  if (end_ - begin_ >= n) return;
  // What is left (fewer than n bytes, so a few) moves to the front, and the
  // rest of the buffer takes what comes next.
  Reusing();
  std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
  end_ -= begin_;
  begin_ = 0;
  while (end_ < n) end_ += source_.ReadSome(buffer_.get() + end_, capacity_ - end_);
}

void FrameReader::Reusing() {
  if (beforeReuse_) beforeReuse_();
}
