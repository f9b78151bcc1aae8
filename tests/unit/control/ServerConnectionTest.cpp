// The server connection shared by the monitor's keep-alive and the session's
// answers, on loopback.
#include <gtest/gtest.h>

#include <future>
#include <string>

#include "control/ControlProtocol.h"
#include "control/ServerConnection.h"
#include "tests/support/Loopback.h"

namespace {

// A payload that shows which writer sent it and whether it arrived whole;
// larger than the socket buffers, so that an unguarded write would be cut by
// the other writer's.
std::string Payload(char writer, size_t n) {
  return std::string(512 * 1024 + n, writer);
}

// Reads `perWriter` frames of each writer, then the end of the connection.
void ExpectWholeFramesInOrder(TcpStream& server, int perWriter) {
  int next[2] = {0, 0};
  std::string frame;
  for (int i = 0; i < 2 * perWriter; ++i) {
    ReadFrame(server, frame);
    ASSERT_FALSE(frame.empty());
    const int writer = frame[0] == 'a' ? 0 : 1;
    // Whole, and in each writer's own order.
    ASSERT_EQ(frame, Payload(frame[0], next[writer]++)) << "frame " << i;
  }
  // Nothing else came: the declined frames were never written.
  EXPECT_THROW(ReadFrame(server, frame), TcpClosedError);
}

}  // namespace

TEST(ServerConnection, FramesOfTwoWritersNeverInterleaveAndADeclinedFrameIsNotSent) {
  LoopbackPair link;
  ServerConnection connection(link.client);
  constexpr int PerWriter = 40;
  auto reader = std::async(std::launch::async, [&] {
    ExpectWholeFramesInOrder(link.server, PerWriter);
    // Frees writers that a failed check left blocked.
    link.server.Disconnect(false);
  });
  auto answers = std::async(std::launch::async, [&] {
    for (int i = 0; i < PerWriter; ++i) connection.Send(Payload('a', i));
  });
  auto keepAlives = std::async(std::launch::async, [&] {
    for (int i = 0; i < PerWriter; ++i) {
      connection.SendIf([] { return false; }, "declined");
      EXPECT_TRUE(connection.SendIf([] { return true; }, Payload('k', i)));
    }
  });
  answers.get();
  keepAlives.get();
  // After the last frame: ends the reader, also one that a cut frame left
  // waiting for bytes that never come.
  link.client.Disconnect(true);
  reader.get();
}
