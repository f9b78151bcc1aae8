#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "control/FrameReader.h"

namespace {

// Bytes that have "arrived", handed out in chunks of the given sizes in
// turn. Asking when nothing is there throws: for a connection that would be
// a wait for bytes the server may never send.
class ScriptedSource : public ByteSource {
 public:
  explicit ScriptedSource(std::vector<size_t> chunks) : chunks_(std::move(chunks)) {}
  void Arrive(const std::string& bytes) { wire_ += bytes; }
  size_t ReadSome(void* data, size_t size) override {
    if (at_ == wire_.size()) throw std::runtime_error("waiting for bytes that are not there");
    const size_t n = std::min({size, chunks_[next_++ % chunks_.size()], wire_.size() - at_});
    std::copy_n(wire_.data() + at_, n, static_cast<char*>(data));
    at_ += n;
    return n;
  }

 private:
  std::vector<size_t> chunks_;
  size_t next_ = 0;
  std::string wire_;
  size_t at_ = 0;
};

std::string Frame(const std::string& payload) {
  char head[4];
  PutFrameLength(head, payload.size());
  return std::string(head, 4) + payload;
}

std::string Pattern(size_t size, unsigned seed) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + seed) >> 3);
  return s;
}

}  // namespace

// Whatever the buffer size and however the bytes arrive, every frame comes
// out whole and in order; pieces handed out stay intact until the reader says
// it reuses its buffer; and nothing beyond the current frame is waited for.
TEST(FrameReader, FramesComeOutWholeWhateverTheBufferAndTheWayTheBytesArrive) {
  const std::vector<std::string> payloads = {
      "",
      "ab",
      R"(<MULTICAST COMMAND="START" ADDRESS="239.1.2.3" PORT="5000">)",
      "<DATA ",
      Pattern(70000, 1),
      R"(<DATA STATUS="TEXT">)",
      "123456789",
      Pattern(200003, 2),
      "",
      "0123456789",
  };
  const size_t bufferSizes[] = {0, 15, 64, 4096, FrameReader::DefaultBufferSize};
  const std::vector<size_t> chunkings[] = {{1}, {3, 1, 7}, {5, 65540}, {1 << 20}};
  for (const bool framesArriveOneByOne : {false, true}) {
    for (const size_t bufferSize : bufferSizes) {
      for (const auto& chunks : chunkings) {
        SCOPED_TRACE("buffer " + std::to_string(bufferSize) + ", first chunk " +
                     std::to_string(chunks[0]) + (framesArriveOneByOne ? ", one by one" : ""));
        ScriptedSource source(chunks);
        if (!framesArriveOneByOne)
          for (const auto& p : payloads) source.Arrive(Frame(p));
        FrameReader reader(source, bufferSize);
        // Pieces handed out and not yet given back, with what they held.
        std::vector<std::pair<std::string_view, std::string>> held;
        size_t reuses = 0;
        reader.BeforeReuse([&] {
          for (const auto& [view, was] : held)
            ASSERT_TRUE(view == was) << "a piece changed before reuse";
          held.clear();
          ++reuses;
        });
        for (size_t i = 0; i < payloads.size(); ++i) {
          const std::string& p = payloads[i];
          if (framesArriveOneByOne) source.Arrive(Frame(p));
          ASSERT_EQ(reader.NextFrame(), p.size()) << "frame " << i;
          const std::string head = p.substr(0, FrameKindBytes);
          EXPECT_EQ(reader.Peek(FrameKindBytes), head);
          EXPECT_EQ(ClassifyFrame(reader.Peek(FrameKindBytes)), ClassifyFrame(p));
          std::string got;
          if (i % 2 == 0) {
            reader.ReadPayload(got);
          } else {
            for (auto piece = reader.NextPiece(); !piece.empty(); piece = reader.NextPiece()) {
              held.emplace_back(piece, std::string(piece));
              got.append(piece);
            }
          }
          EXPECT_EQ(reader.Left(), 0u);
          ASSERT_EQ(got.size(), p.size()) << "frame " << i;
          EXPECT_TRUE(got == p) << "frame " << i << " differs";
        }
        EXPECT_GT(reuses, 0u);
        EXPECT_THROW(reader.NextFrame(), std::runtime_error);
      }
    }
  }
}

// A frame's payload not taken by its reader is passed over for the next one.
TEST(FrameReader, WhatAFrameLeavesUntakenIsSkipped) {
  ScriptedSource source({7});
  const std::string big = Pattern(50000, 3);
  source.Arrive(Frame(big) + Frame("next") + Frame(big) + Frame("last"));
  FrameReader reader(source, 100);
  EXPECT_EQ(reader.NextFrame(), big.size());
  EXPECT_EQ(reader.NextFrame(), 4u);
  std::string got;
  reader.ReadPayload(got);
  EXPECT_EQ(got, "next");
  EXPECT_EQ(reader.NextFrame(), big.size());
  // Taken in part.
  const std::string_view piece = reader.NextPiece();
  ASSERT_FALSE(piece.empty());
  EXPECT_TRUE(big.starts_with(piece));
  EXPECT_EQ(reader.Left(), big.size() - piece.size());
  EXPECT_EQ(reader.NextFrame(), 4u);
  EXPECT_EQ(reader.Peek(FrameKindBytes), "last");
}

TEST(FrameReader, RefusesNegativeAndOversizedLengths) {
  struct Case {
    std::string head;
    std::string message;
  } cases[] = {
      {std::string("\xff\xff\xff\xfe", 4), "Invalid frame length received: -2"},
      {std::string("\x04\x00\x00\x01", 4), "Invalid frame length received: 67108865"},
  };
  for (const auto& c : cases) {
    ScriptedSource source({2});
    source.Arrive(Frame("ok") + c.head + "abc");
    FrameReader reader(source);
    EXPECT_EQ(reader.NextFrame(), 2u);
    try {
      reader.NextFrame();
      ADD_FAILURE() << c.message;
    } catch (const FrameError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}
