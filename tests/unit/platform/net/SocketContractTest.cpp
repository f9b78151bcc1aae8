// The contracts of platform/net that both editions keep, checked only through
// our own interfaces (and a plain sender), so the same tests run on Linux and
// as Windows programs under Wine.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/MulticastClient.h"
#include "platform/net/TcpClient.h"
#include "platform/net/UdpServer.h"
#include "tests/support/UdpSender.h"
#include "tests/support/Wine.h"

using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

struct Connection {
  TcpListener listener;
  TcpStream server;
  TcpClient client;
  Connection() {
    listener.Listen("127.0.0.1", 0);
    client.SetRemoteHost("127.0.0.1");
    client.SetRemotePort(listener.LocalPort());
    client.Connect();
    if (!listener.Accept(server, 5s)) throw std::runtime_error("no client accepted");
  }
};

// Datagrams as the handler saw them, for a test thread to wait on.
class Received {
 public:
  void Add(const uint8_t* data, size_t size) {
    {
      std::lock_guard<std::mutex> g(mutex_);
      datagrams_.emplace_back(reinterpret_cast<const char*>(data), size);
    }
    changed_.notify_all();
  }
  // Waits until the datagram `last` has arrived; everything received so far.
  std::vector<std::string> Until(const std::string& last, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, limit,
                      [&] { return !datagrams_.empty() && datagrams_.back() == last; });
    return datagrams_;
  }
  size_t Count() {
    std::lock_guard<std::mutex> g(mutex_);
    return datagrams_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> datagrams_;
};

}  // namespace

TEST(SocketContract, DisconnectFromAnotherThreadEndsABlockedReadAndThePeerSeesItsKind) {
  struct Case {
    bool notifyPeer;
    bool peerSeesOrderlyEnd;
  } cases[] = {{true, true}, {false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.notifyPeer ? "orderly" : "abortive");
    Connection link;
    auto reader = std::async(std::launch::async, [&] {
      char byte = 0;
      try {
        link.client.ReadBytes(&byte, 1);
        return std::string("read a byte");
      } catch (const TcpError& e) {
        return std::string(e.what());
      }
    });
    // Well inside the read: nothing arrives, so it is blocked in the system.
    EXPECT_EQ(reader.wait_for(300ms), std::future_status::timeout);
    const auto asked = Clock::now();
    link.client.Disconnect(c.notifyPeer);
    ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);
    EXPECT_LT(Clock::now() - asked, 2s);
    EXPECT_EQ(reader.get(), "Disconnected.");
    EXPECT_FALSE(link.client.Connected());

    // Wine closes a socket with a zero linger in order all the same.
    if (!c.peerSeesOrderlyEnd && RunningUnderWine()) continue;
    char byte = 0;
    bool orderly = false;
    try {
      link.server.ReadBytes(&byte, 1);
      ADD_FAILURE() << "the peer read a byte nobody sent";
    } catch (const TcpClosedError&) {
      orderly = true;
    } catch (const TcpError& e) {
      orderly = false;
      EXPECT_NE(std::string(e.what()).find("Connection reset by peer"), std::string::npos)
          << e.what();
    }
    EXPECT_EQ(orderly, c.peerSeesOrderlyEnd);
  }
}

TEST(SocketContract, DisconnectEndsAWriteBlockedOnAFullConnection) {
  Connection link;
  // The peer never reads, so the send buffers fill and the write blocks.
  auto writer = std::async(std::launch::async, [&] {
    const std::string chunk(1 << 20, 'x');
    try {
      for (int i = 0; i < 256; ++i) link.client.WriteBuffer(chunk.data(), chunk.size());
      return std::string("wrote everything");
    } catch (const TcpError& e) {
      return std::string(e.what());
    }
  });
  EXPECT_EQ(writer.wait_for(1s), std::future_status::timeout);
  link.client.Disconnect(false);
  ASSERT_EQ(writer.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(writer.get(), "Disconnected.");
}

TEST(SocketContract, ReadsExactlyTheBytesAskedForAndMeetsTheClose) {
  Connection link;
  const std::string sent = "<DATA STATUS=\"PING\">";
  link.server.WriteBuffer(sent.data(), 5);
  link.server.WriteBuffer(sent.data() + 5, sent.size() - 5);
  std::string got(sent.size(), '\0');
  link.client.ReadBytes(got.data(), got.size());
  EXPECT_EQ(got, sent);
  EXPECT_TRUE(link.client.Connected());
  EXPECT_NE(link.client.PeerAddress().find("127.0.0.1:"), std::string::npos);
  link.server.Disconnect(true);
  char byte = 0;
  EXPECT_THROW(link.client.ReadBytes(&byte, 1), TcpClosedError);
  EXPECT_FALSE(link.client.Connected());
}

TEST(SocketContract, ConnectFailuresCarryTheLinuxWording) {
  int closedPort = 0;
  {
    TcpListener probe;
    probe.Listen("127.0.0.1", 0);
    closedPort = probe.LocalPort();
  }
  struct Case {
    std::string host;
    int port;
    std::string message;
  } cases[] = {
      {"127.0.0.1", closedPort, "Connect failed: Connection refused"},
      {"", 17344, "Host name is empty."},
      {"127.0.0.1", 0, "Invalid port 0."},
  };
  for (const auto& c : cases) {
    TcpClient client;
    client.SetRemoteHost(c.host);
    client.SetRemotePort(c.port);
    client.ConnectTimeout = 3000ms;
    try {
      client.Connect();
      ADD_FAILURE() << "connected to " << c.host << ":" << c.port;
    } catch (const TcpError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    EXPECT_FALSE(client.Connected());
  }
}

TEST(SocketContract, ANameIsLookedUpAndItsAddressKept) {
  TcpListener listener;
  listener.Listen("127.0.0.1", 0);
  TcpClient client;
  client.SetRemoteHost("localhost");
  client.SetRemotePort(listener.LocalPort());
  client.ConnectTimeout = 3000ms;
  client.Connect();
  EXPECT_EQ(client.ResolvedAddress(), 0x7F000001u);
  TcpStream server;
  EXPECT_TRUE(listener.Accept(server, 5s));

  TcpClient unknown;
  unknown.SetRemoteHost("no-such-host.invalid");
  unknown.SetRemotePort(17344);
  unknown.ConnectTimeout = 3000ms;
  try {
    unknown.Connect();
    ADD_FAILURE() << "connected to a name that does not exist";
  } catch (const TcpError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Cannot resolve host no-such-host.invalid: ", 0), 0u)
        << e.what();
  }
  EXPECT_EQ(unknown.ResolvedAddress(), 0u);
}

// Needs a resolver that asks 127.0.0.1 (ORDWYN_TEST_SILENT_DNS set by whoever
// made such a namespace), where this test takes the questions and never
// answers: a DNS outage. The resolver's own tries would take 15 s.
TEST(SocketContract, ANameTheResolverNeverAnswersFailsWithinTheConnectTimeOut) {
  if (!std::getenv("ORDWYN_TEST_SILENT_DNS")) GTEST_SKIP() << "needs a silent name server";
  std::atomic<int> questions{0};
  UdpServer silent;
  silent.SetDefaultPort(53);
  silent.SetOnRead([&](const uint8_t*, size_t) { ++questions; });
  silent.Activate();
  TcpClient client;
  client.SetRemoteHost("paging-server.example");
  client.SetRemotePort(17344);
  client.ConnectTimeout = 1000ms;
  const auto started = Clock::now();
  try {
    client.Connect();
    ADD_FAILURE() << "connected without a resolver";
  } catch (const TcpError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Cannot resolve host paging-server.example: ", 0), 0u)
        << e.what();
  }
  const auto took = Clock::now() - started;
  EXPECT_GE(took, 900ms);   // the lookup was given its time
  EXPECT_LT(took, 4s);      // but not the resolver's 15 s
  EXPECT_GT(questions, 0);  // and it did ask the silent server
}

TEST(SocketContract, ConnectGivesUpAfterItsTimeOut) {
  // A listener that never accepts: once its queue is full, further
  // handshakes go unanswered (as the system under Wine and Linux does).
  TcpListener listener;
  listener.Listen("127.0.0.1", 0);
  std::vector<std::unique_ptr<TcpClient>> waiting;
  bool timedOut = false;
  for (int i = 0; i < 16 && !timedOut; ++i) {
    auto client = std::make_unique<TcpClient>();
    client->SetRemoteHost("127.0.0.1");
    client->SetRemotePort(listener.LocalPort());
    client->ConnectTimeout = 1000ms;
    const auto started = Clock::now();
    try {
      client->Connect();
    } catch (const TcpError& e) {
      const auto took = Clock::now() - started;
      EXPECT_STREQ(e.what(), "Connect timed out.");
      EXPECT_GT(took, 800ms);
      EXPECT_LT(took, 5s);
      timedOut = true;
    }
    waiting.push_back(std::move(client));
  }
  EXPECT_TRUE(timedOut);
}

TEST(SocketContract, CloseWakesABlockedAcceptAndAnIdleAcceptTimesOut) {
  TcpListener listener;
  listener.Listen("127.0.0.1", 0);
  TcpStream stream;
  const auto before = Clock::now();
  EXPECT_FALSE(listener.Accept(stream, 200ms));
  EXPECT_GE(Clock::now() - before, 150ms);
  auto waiting = std::async(std::launch::async, [&] {
    try {
      listener.Accept(stream, -1ms);
      return std::string("accepted");
    } catch (const TcpError& e) {
      return std::string(e.what());
    }
  });
  EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout);
  listener.Close();
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(waiting.get(), "Listener closed.");
}

TEST(SocketContract, UdpHandsOnWholeDatagramsAndDropsOnesLongerThanItsBuffer) {
  Received received;
  UdpServer server;
  server.SetDefaultPort(0);
  server.SetBufferSize(100);
  server.SetOnRead([&](const uint8_t* data, size_t size) { received.Add(data, size); });
  server.Activate();
  ASSERT_NE(server.BoundPort(), 0);
  UdpSender sender;
  const std::string exact(100, 'e'), tooLong(101, 'l');
  for (const std::string& d : {std::string("first"), tooLong, exact, std::string("last")})
    sender.SendTo("127.0.0.1", server.BoundPort(), d);
  EXPECT_EQ(received.Until("last", 5s), (std::vector<std::string>{"first", exact, "last"}));

  // Stopping does not wait for traffic, and nothing is handed on after it.
  const uint16_t port = server.BoundPort();
  const auto asked = Clock::now();
  server.Deactivate();
  EXPECT_LT(Clock::now() - asked, 2s);
  EXPECT_EQ(server.BoundPort(), 0);
  const size_t before = received.Count();
  sender.SendTo("127.0.0.1", port, "late");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(received.Count(), before);
}

// Datagrams that come while the handler is busy wait in the socket and are
// read together at the next wake-up: all of them, whole, in order, the too
// long one left out, however many more than one read takes.
TEST(SocketContract, DatagramsThatComeWhileTheHandlerIsBusyAreAllHandedOnInOrder) {
  Received received;
  std::mutex gate;
  std::unique_lock<std::mutex> held(gate);
  UdpServer server;
  server.SetDefaultPort(0);
  server.SetBufferSize(200);
  server.SetOnRead([&](const uint8_t* data, size_t size) {
    std::lock_guard<std::mutex> g(gate);
    received.Add(data, size);
  });
  server.Activate();
  UdpSender sender;
  sender.SendTo("127.0.0.1", server.BoundPort(), "first");
  // The listener is in the handler, waiting at the gate, when the rest come.
  std::this_thread::sleep_for(200ms);
  std::vector<std::string> expected{"first"};
  for (int i = 0; i < 50; ++i) {
    if (i == 20) sender.SendTo("127.0.0.1", server.BoundPort(), std::string(201, 'x'));
    expected.push_back("burst " + std::to_string(i) + std::string(size_t(i * 3), '.'));
    sender.SendTo("127.0.0.1", server.BoundPort(), expected.back());
  }
  held.unlock();
  EXPECT_EQ(received.Until(expected.back(), 5s), expected);
  const auto asked = Clock::now();
  server.Deactivate();
  EXPECT_LT(Clock::now() - asked, 2s);
}

TEST(SocketContract, TheSenderCheckRunsFirstWithTheSendersAddress) {
  for (const bool allowed : {false, true}) {
    SCOPED_TRACE(allowed ? "allowed" : "refused");
    Received received;
    std::atomic<uint32_t> checked{0};
    UdpServer server;
    server.SetDefaultPort(0);
    server.SetSenderCheck([&](uint32_t sender) {
      checked = sender;
      return allowed;
    });
    server.SetOnRead([&](const uint8_t* data, size_t size) { received.Add(data, size); });
    server.Activate();
    UdpSender sender;
    sender.SendTo("127.0.0.1", server.BoundPort(), "hello");
    const auto giveUp = Clock::now() + 5s;
    while (checked == 0 && Clock::now() < giveUp) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(checked.load(), 0x7F000001u);
    if (allowed) {
      EXPECT_EQ(received.Until("hello", 5s), std::vector<std::string>{"hello"});
    } else {
      std::this_thread::sleep_for(100ms);
      EXPECT_EQ(received.Count(), 0u);
    }
  }
}

TEST(SocketContract, AUnicastPortIsNotSharedButMulticastChannelsShareOne) {
  UdpServer first;
  first.SetDefaultPort(0);
  first.Activate();
  UdpServer second;
  second.SetDefaultPort(first.BoundPort());
  EXPECT_THROW(second.Activate(), SocketError);

  const uint16_t port = first.BoundPort();
  first.Deactivate();
  MulticastClient a, b;
  for (auto* m : {&a, &b}) {
    m->SetDefaultPort(port);
  }
  a.SetMulticastGroup("239.255.77.1");
  b.SetMulticastGroup("239.255.77.2");
  a.Activate();
  EXPECT_NO_THROW(b.Activate());
  EXPECT_TRUE(a.Active() && b.Active());
  EXPECT_THROW(a.SetMulticastGroup("10.0.0.1"), SocketError);
}

// Needs multicast over loopback: a network namespace with a route for
// 224.0.0.0/4 on lo (ORDWYN_TEST_OWN_NETNS set by whoever made it).
TEST(SocketContract, AMulticastChannelHearsItsOwnGroupOnly) {
  if (!std::getenv("ORDWYN_TEST_OWN_NETNS")) GTEST_SKIP() << "needs its own network namespace";
  Received heardA, heardB;
  MulticastClient a, b;
  UdpServer portProbe;
  portProbe.SetDefaultPort(0);
  portProbe.Activate();
  const uint16_t port = portProbe.BoundPort();
  portProbe.Deactivate();
  for (auto* m : {&a, &b}) {
    m->SetDefaultPort(port);
  }
  a.SetMulticastGroup("239.255.77.1");
  b.SetMulticastGroup("239.255.77.2");
  a.SetOnRead([&](const uint8_t* d, size_t n) { heardA.Add(d, n); });
  b.SetOnRead([&](const uint8_t* d, size_t n) { heardB.Add(d, n); });
  a.Activate();
  b.Activate();
  // Emulators (qemu's user mode) refuse to keep a socket to its own groups.
  if (!a.OwnGroupsOnly() || !b.OwnGroupsOnly())
    GTEST_SKIP() << "this system refuses to keep a socket to its own groups";
  UdpSender sender;
  sender.SetMulticastInterface("127.0.0.1");
  sender.SendTo("239.255.77.1", port, "to A");
  sender.SendTo("239.255.77.2", port, "to B");
  EXPECT_EQ(heardA.Until("to A", 5s), std::vector<std::string>{"to A"});
  EXPECT_EQ(heardB.Until("to B", 5s), std::vector<std::string>{"to B"});

  // Joined for another sender only, the channel does not hear this one; named
  // again, it does. Wine 8 hands ip_mreq_source to Linux without reordering
  // its fields (source and interface trade places), so it is left out there.
  b.SetSources({0x7F000002});
  if (RunningUnderWine()) {
    b.SetSources({0x7F000001});
    sender.SendTo("239.255.77.2", port, "named");
    EXPECT_TRUE(b.SourceSpecific());
    b.SetSources({});
    sender.SendTo("239.255.77.2", port, "named");
    EXPECT_EQ(heardB.Until("named", 5s), (std::vector<std::string>{"to B", "named"}));
  } else if (b.SourceSpecific()) {
    sender.SendTo("239.255.77.2", port, "from a stranger");
    b.SetSources({0x7F000001});
    EXPECT_TRUE(b.SourceSpecific());
    sender.SendTo("239.255.77.2", port, "named");
    EXPECT_EQ(heardB.Until("named", 5s), (std::vector<std::string>{"to B", "named"}));
  } else {
    ADD_FAILURE() << "no source-specific membership where the system should take one";
  }
  b.SetSources({});
  EXPECT_FALSE(b.SourceSpecific());

  // After leaving, the channel hears nothing more.
  a.Deactivate();
  sender.SendTo("239.255.77.1", port, "after");
  sender.SendTo("239.255.77.2", port, "to B again");
  EXPECT_EQ(heardB.Until("to B again", 5s),
            (std::vector<std::string>{"to B", "named", "to B again"}));
  EXPECT_EQ(heardA.Count(), 1u);
}
