/*
 * Exercises TcpClient against real loopback sockets: exact-length reads across split writes, when
 * Connected() changes, disconnects from another thread that must end blocked reads and writes
 * quickly, and how the peer sees each kind of disconnect. It also covers connect failures
 * (refused, bad input, handshake and resolver time-outs), refusing a second connect, operations
 * without a connection, repeated reconnects, and the cached resolved address. Most tests use a
 * LoopbackPair whose server end is a TcpStream that the test drives directly. ReadString reads an
 * exact count of bytes into a string.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/TcpClient.h"
#include "tests/support/Daemon.h"
#include "tests/support/Loopback.h"
#include "tests/support/ThreadProbe.h"

using namespace std::chrono_literals;

namespace {

using Pair = LoopbackPair;

// Sizes the string to n first so ReadBytes can fill it in place; the result always has length n,
// or ReadBytes throws.
std::string ReadString(TcpStream& s, size_t n) {
  std::string out(n, '\0');
  s.ReadBytes(out.data(), n);
  return out;
}

}  // namespace

// Three bytes are written before a ten-byte read starts, so the read must block for more. Once ten
// more arrive it returns "abc" plus "defghij", and the leftover "klm" stays queued for the next
// read.
TEST(TcpClient, ReadsExactlyTheBytesAskedForAcrossSplitWrites) {
  Pair p;
  p.server.WriteBuffer("abc", 3);
  ThreadProbe probe;
  auto reader = std::async(std::launch::async, [&] {
    probe.Mark();
    return ReadString(p.client, 10);
  });
  // Asleep, it has taken the three bytes that were there and waits for more.
  EXPECT_TRUE(probe.WaitBlocked(5s));
  p.server.WriteBuffer("defghijklm", 10);
  EXPECT_EQ(reader.get(), "abcdefghij");
  EXPECT_EQ(ReadString(p.client, 3), "klm");
}

// Connected() stays true after the peer closes, and even after the buffered "xy" is read; it turns
// false only when a read reaches the end of the stream and throws TcpClosedError.
TEST(TcpClient, ConnectedTakesNoBytesAndTurnsFalseWhenTheReaderMeetsTheClose) {
  Pair p;
  p.server.WriteBuffer("xy", 2);
  p.server.Disconnect(true);
  // Time for the close to arrive; only a wait shows that it changes nothing.
  std::this_thread::sleep_for(50ms);
  // The peer has gone, but nobody has read yet: the test only looks at state.
  EXPECT_TRUE(p.client.Connected());
  EXPECT_EQ(ReadString(p.client, 2), "xy");
  EXPECT_TRUE(p.client.Connected());
  char c;
  EXPECT_THROW(p.client.ReadBytes(&c, 1), TcpClosedError);
  EXPECT_FALSE(p.client.Connected());
}

// Runs once with each kind of disconnect. The reader catches TcpClosedError before TcpError, so
// the expected "Disconnected." proves the read ended through the general TcpError branch and not
// as an orderly end.
TEST(TcpClient, DisconnectFromAnotherThreadEndsABlockedReadAtOnce) {
  for (bool notify : {true, false}) {
    Pair p;
    ThreadProbe probe;
    auto reader = std::async(std::launch::async, [&] {
      char c;
      probe.Mark();
      try {
        p.client.ReadBytes(&c, 1);
      } catch (const TcpClosedError&) {
        return std::string("graceful");
      } catch (const TcpError& e) {
        return std::string(e.what());
      }
      return std::string("read a byte");
    });
    EXPECT_TRUE(probe.WaitBlocked(5s)) << "notify=" << notify;
    auto t0 = std::chrono::steady_clock::now();
    p.client.Disconnect(notify);
    ASSERT_EQ(reader.wait_for(5s), std::future_status::ready) << "notify=" << notify;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    EXPECT_EQ(reader.get(), "Disconnected.");
    EXPECT_FALSE(p.client.Connected());
  }
}

// Three threads each loop writing 1 MiB blocks (1 << 20 bytes) until a write throws. Either
// message is accepted from each writer, and all three must finish within 2 s of the disconnect,
// for both kinds.
TEST(TcpClient, DisconnectFromAnotherThreadEndsWritesBlockedOnAFullConnection) {
  for (bool notify : {true, false}) {
    Pair p;  // the server end never reads: the writers fill the connection and block
    std::vector<std::future<std::string>> writers;
    ThreadProbe probes[3];
    for (int i = 0; i < 3; ++i) {
      writers.push_back(std::async(std::launch::async, [&, i] {
        const std::string block(1 << 20, 'x');
        probes[i].Mark();
        try {
          for (;;) p.client.WriteBuffer(block.data(), block.size());
        } catch (const TcpError& e) {
          return std::string(e.what());
        }
      }));
    }
    // Each writer asleep: on the full connection, or behind the one that is.
    for (auto& probe : probes) EXPECT_TRUE(probe.WaitBlocked(5s)) << "notify=" << notify;
    const auto t0 = std::chrono::steady_clock::now();
    p.client.Disconnect(notify);
    for (auto& w : writers) {
      ASSERT_EQ(w.wait_for(5s), std::future_status::ready) << "notify=" << notify;
      const std::string why = w.get();
      EXPECT_TRUE(why == "Disconnected." || why == "Not Connected.") << why;
    }
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  }
}

// Disconnect(true) must reach the peer as an orderly end (TcpClosedError). Disconnect(false) must
// reach it as a TcpError whose message mentions "reset", and not as TcpClosedError.
TEST(TcpClient, PeerSeesAnOrderlyEndOrAResetByTheKindOfDisconnect) {
  {
    Pair p;
    p.client.Disconnect(true);
    char c;
    EXPECT_THROW(p.server.ReadBytes(&c, 1), TcpClosedError);
  }
  {
    Pair p;
    p.client.Disconnect(false);
    char c;
    try {
      p.server.ReadBytes(&c, 1);
      ADD_FAILURE() << "read a byte";
    } catch (const TcpClosedError&) {
      ADD_FAILURE() << "expected a reset, got an orderly end";
    } catch (const TcpError& e) {
      EXPECT_NE(std::string(e.what()).find("reset"), std::string::npos) << e.what();
    }
  }
}

// Covers a refused connection on an unused port, an empty host name, and port 70000, which is
// above the TCP maximum of 65535. A failed Connect must leave the client disconnected.
TEST(TcpClient, ConnectFailuresCarryReadableMessages) {
  // A port that nobody listens on: take one and give it back.
  const int freePort = FreeLoopbackPort();

  struct Case {
    std::string host;
    int port;
    std::string expect;
  } cases[] = {
      {"127.0.0.1", freePort, "Connection refused"},
      {"", 17344, "Host name is empty"},
      {"127.0.0.1", 70000, "Invalid port"},
  };
  for (const auto& c : cases) {
    TcpClient client;
    client.SetRemoteHost(c.host);
    client.SetRemotePort(c.port);
    try {
      client.Connect();
      ADD_FAILURE() << c.host << ":" << c.port << " connected";
    } catch (const TcpError& e) {
      EXPECT_NE(std::string(e.what()).find(c.expect), std::string::npos) << e.what();
    }
    EXPECT_FALSE(client.Connected());
  }
}

// listen() with a backlog of 0 lets the queue fill after a few handshakes. Up to eight clients
// connect, and each is kept in fillers so its connection keeps occupying the queue. The loop stops
// at the first client whose Connect throws "Connect timed out.", which must take between 800 ms
// and 5 s.
TEST(TcpClient, ConnectGivesUpAfterItsTimeOut) {
  // A listener whose accept queue is full drops further handshakes.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 0), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::vector<std::unique_ptr<TcpClient>> fillers;
  bool timedOut = false;
  for (int i = 0; i < 8 && !timedOut; ++i) {
    auto c = std::make_unique<TcpClient>();
    c->SetRemoteHost("127.0.0.1");
    c->SetRemotePort(ntohs(addr.sin_port));
    auto t0 = std::chrono::steady_clock::now();
    try {
      c->Connect();
    } catch (const TcpError& e) {
      auto took = std::chrono::steady_clock::now() - t0;
      EXPECT_STREQ(e.what(), "Connect timed out.");
      EXPECT_GT(took, 800ms);
      EXPECT_LT(took, 5s);
      timedOut = true;
    }
    fillers.push_back(std::move(c));
  }
  EXPECT_TRUE(timedOut);
  ::close(fd);
}

TEST(TcpClient, ANameTheResolverNeverAnswersFailsWithinTheConnectTimeOut) {
  if (!std::getenv("ORDWYN_TEST_SILENT_DNS")) {
    // Again, in namespaces of its own whose resolver asks 127.0.0.1, where a
    // socket of the test takes the questions and never answers: a DNS outage.
    TempDir dir;
    WriteTextFile(dir.file("resolv.conf"), "nameserver 127.0.0.1\noptions timeout:5 attempts:3\n");
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = 0;
    auto r = RunProcess({"/usr/bin/unshare", "-n", "-m", "sh", "-c",
                         "ip link set lo up && mount --bind \"$2\" /etc/resolv.conf && "
                         "exec \"$0\" --gtest_filter=\"$1\"",
                         self, "TcpClient.ANameTheResolverNeverAnswersFailsWithinTheConnectTimeOut",
                         dir.file("resolv.conf")},
                        {{"ORDWYN_TEST_SILENT_DNS", "1"}}, std::chrono::minutes(2));
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("[  PASSED  ] 1 test"), std::string::npos) << r.output;
    return;
  }
  const int silent = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in dns{};
  dns.sin_family = AF_INET;
  dns.sin_port = htons(53);
  dns.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&dns), sizeof dns), 0);
  TcpClient c;
  c.SetRemoteHost("paging-server.example");
  c.SetRemotePort(17344);
  const auto t0 = std::chrono::steady_clock::now();
  try {
    c.Connect();
    ADD_FAILURE() << "connected without a resolver";
  } catch (const TcpError& e) {
    EXPECT_NE(std::string(e.what()).find("Cannot resolve host paging-server.example"),
              std::string::npos)
        << e.what();
  }
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 900ms);  // the lookup was given its time
  EXPECT_LT(took, 4s);     // but not the resolver's 15 s
  ::close(silent);
}

// A Connect on a client that is already connected throws, and the existing connection survives.
TEST(TcpClient, ASecondConnectWhileConnectedIsRefused) {
  Pair p;
  EXPECT_THROW(p.client.Connect(), TcpError);
  EXPECT_TRUE(p.client.Connected());
}

TEST(TcpClient, OperationsWithoutAConnectionThrow) {
  TcpClient client;
  char c = 0;
  EXPECT_THROW(client.WriteBuffer(&c, 1), TcpError);
  EXPECT_THROW(client.ReadBytes(&c, 1), TcpError);
  EXPECT_FALSE(client.Connected());
  client.Disconnect(true);  // harmless
}

// The listener takes an ephemeral port (port 0), which LocalPort reports. On even rounds the
// client closes its own end; on odd rounds the server closes, and the client only notices when a
// read throws TcpClosedError. Either way the next round's Connect must succeed.
TEST(TcpClient, ReconnectsAfterItsOwnCloseOrThePeers) {
  TcpListener listener;
  listener.Listen("127.0.0.1", 0);
  TcpClient client;
  client.SetRemoteHost("localhost");
  client.SetRemotePort(listener.LocalPort());
  for (int i = 0; i < 4; ++i) {
    client.Connect();
    TcpStream server;
    ASSERT_TRUE(listener.Accept(server, 5s));
    client.WriteBuffer("hi", 2);
    EXPECT_EQ(ReadString(server, 2), "hi");
    if (i % 2 == 0) {
      client.Disconnect(true);
    } else {
      server.Disconnect(true);
      char c;
      EXPECT_THROW(client.ReadBytes(&c, 1), TcpClosedError);
    }
    EXPECT_FALSE(client.Connected());
  }
}

TEST(TcpClient, KeepsTheAddressItResolvedUntilTheHostChanges) {
  TcpClient client;
  EXPECT_EQ(client.ResolvedAddress(), 0u);
  client.SetRemoteHost("localhost");
  client.SetRemotePort(FreeLoopbackPort());  // nobody listens: refused, yet resolved
  EXPECT_THROW(client.Connect(), TcpError);
  EXPECT_EQ(client.ResolvedAddress(), 0x7F000001u);
  client.SetRemoteHost("localhost");
  EXPECT_EQ(client.ResolvedAddress(), 0x7F000001u);
  client.SetRemoteHost("127.0.0.2");
  EXPECT_EQ(client.ResolvedAddress(), 0u);
  client.SetRemoteHost("no-such-host.invalid");
  EXPECT_THROW(client.Connect(), TcpError);
  EXPECT_EQ(client.ResolvedAddress(), 0u);
}
