// The live-audio sockets' sender check, their deafness to groups that other
// sockets joined, and source-specific multicast membership, on real sockets.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/MulticastClient.h"
#include "platform/net/SocketLayer.h"
#include "platform/net/UdpServer.h"
#include "tests/support/Daemon.h"
#include "tests/support/LiveAudioSupport.h"

using namespace std::chrono_literals;

namespace {

// A plain UDP socket of the test, bound to `from` (any port).
class TestSocket {
 public:
  explicit TestSocket(const char* from = "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &a.sin_addr);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << from;
  }
  ~TestSocket() { ::close(fd_); }
  void SendTo(const char* to, uint16_t port, const std::string& text) const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, to, &a.sin_addr);
    ::sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  void Join(const char* group) const {
    ip_mreq m{};
    ::inet_pton(AF_INET, group, &m.imr_multiaddr);
    m.imr_interface.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m), 0) << group;
  }

 private:
  int fd_ = -1;
};

// What a listener handed on, and from whom its sender check was asked.
struct Received {
  std::mutex m;
  std::vector<std::string> texts;
  void Add(const uint8_t* d, size_t n) {
    std::lock_guard<std::mutex> g(m);
    texts.emplace_back(reinterpret_cast<const char*>(d), n);
  }
  bool Has(const std::string& t) {
    std::lock_guard<std::mutex> g(m);
    return std::find(texts.begin(), texts.end(), t) != texts.end();
  }
  // Waits for `marker`, which was sent after everything the test looks at.
  bool WaitFor(const std::string& marker) {
    for (auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(5ms))
      if (Has(marker)) return true;
    return false;
  }
};

uint32_t Host(const char* text) {
  in_addr a{};
  ::inet_pton(AF_INET, text, &a);
  return ntohl(a.s_addr);
}

void AddAddress(const char* address) {
  auto r = RunProcess({"/usr/sbin/ip", "addr", "add", std::string(address) + "/32", "dev", "lo"},
                      {}, 10s);
  ASSERT_EQ(r.status, 0) << r.output;
}

// One wake-up reads every datagram that has come (up to the batch): a burst
// costs the listener one wake-up, not one per datagram. A datagram longer
// than the buffer is marked so, not handed on cut; a wake-up ends a wait
// that no datagram ends, and every one after it.
TEST(UdpSockets, OneWaitReadsTheWholeBurstAndAWakeUpEndsAnEmptyWait) {
  SocketHandle s = OpenSocket(SocketKind::Datagram);
  ASSERT_TRUE(s.Valid());
  ASSERT_EQ(BindIPv4(s.get(), 0x7F000001, 0), 0);
  const uint16_t port = LocalPort(s.get());
  DatagramBatchReader reader(s.get(), std::nullopt, 100, 8);
  TestSocket sender;
  const std::vector<std::string> burst{"one", std::string(101, 'L'), "three", std::string(100, 'x'),
                                       "five"};
  for (const std::string& d : burst) sender.SendTo("127.0.0.1", port, d);
  for (int i = 0; i < 10; ++i) sender.SendTo("127.0.0.1", port, "more " + std::to_string(i));
  // Loopback has queued them all by the time sendto returns.
  ASSERT_EQ(reader.Wait(), DatagramBatchReader::Outcome::Ready);
  ASSERT_EQ(reader.Count(), 8u);
  for (size_t i = 0; i < burst.size(); ++i) {
    SCOPED_TRACE(i);
    const Datagram& d = reader.At(i);
    EXPECT_EQ(d.sender, 0x7F000001u);
    if (i == 1) {
      EXPECT_EQ(d.kind, Datagram::Kind::TooLong);
      continue;
    }
    EXPECT_EQ(d.kind, Datagram::Kind::Taken);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(reader.Data(i)), d.size), burst[i]);
  }
  // The rest at the next wait, in order.
  ASSERT_EQ(reader.Wait(), DatagramBatchReader::Outcome::Ready);
  ASSERT_EQ(reader.Count(), 7u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(reader.Data(0)), reader.At(0).size),
            "more 3");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(reader.Data(6)), reader.At(6).size),
            "more 9");

  auto waiting = std::async(std::launch::async, [&] { return reader.Wait(); });
  EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout);
  reader.Wake();
  ASSERT_EQ(waiting.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(waiting.get(), DatagramBatchReader::Outcome::Woken);
  sender.SendTo("127.0.0.1", port, "after");
  EXPECT_EQ(reader.Wait(), DatagramBatchReader::Outcome::Woken);
}

TEST(UdpSockets, SenderCheckRunsBeforeTheHandlerWithTheSendersAddress) {
  if (!InOwnNetworkNamespace()) return;
  AddAddress("10.77.0.66");
  Received got;
  std::atomic<uint32_t> lastAsked{0};
  UdpServer server;
  server.SetOnRead([&](const uint8_t* d, size_t n) { got.Add(d, n); });
  server.SetSenderCheck([&](uint32_t sender) {
    lastAsked = sender;
    return sender == Host("127.0.0.1");
  });
  server.Activate();
  TestSocket stranger("10.77.0.66"), friendly("127.0.0.1");
  stranger.SendTo("127.0.0.1", server.BoundPort(), "stranger");
  friendly.SendTo("127.0.0.1", server.BoundPort(), "friend");
  ASSERT_TRUE(got.WaitFor("friend"));
  EXPECT_FALSE(got.Has("stranger"));
  EXPECT_EQ(lastAsked.load(), Host("127.0.0.1"));
}

// Another program joins a group on this host: a listener that did not join it
// hears nothing of it, on a unicast port and on a channel of another group.
TEST(UdpSockets, GroupsOtherSocketsJoinedAreNotHeard) {
  if (!InOwnNetworkNamespace()) return;
  const uint16_t port = FreeUdpPort();
  Received unicast, channel;
  UdpServer server;
  server.SetDefaultPort(port);
  server.SetOnRead([&](const uint8_t* d, size_t n) { unicast.Add(d, n); });
  server.Activate();
  MulticastClient client;
  client.SetMulticastGroup("239.1.1.1");
  client.SetDefaultPort(static_cast<uint16_t>(port + 1));
  client.SetOnRead([&](const uint8_t* d, size_t n) { channel.Add(d, n); });
  client.Activate();
  // Emulators (qemu's user mode) refuse the option; the daemon says so in its log.
  if (!server.OwnGroupsOnly() || !client.OwnGroupsOnly())
    GTEST_SKIP() << "this system refuses IP_MULTICAST_ALL";

  TestSocket other;
  other.Join("239.2.2.2");
  TestSocket sender;
  sender.SendTo("239.2.2.2", port, "leak");
  sender.SendTo("239.2.2.2", static_cast<uint16_t>(port + 1), "leak");
  sender.SendTo("127.0.0.1", port, "mark");
  sender.SendTo("239.1.1.1", static_cast<uint16_t>(port + 1), "mark");
  ASSERT_TRUE(unicast.WaitFor("mark"));
  ASSERT_TRUE(channel.WaitFor("mark"));
  EXPECT_FALSE(unicast.Has("leak"));
  EXPECT_FALSE(channel.Has("leak"));
}

// Without a sender check of its own, the client hears only the senders it
// joined for: the system drops the rest. A change re-joins at once.
TEST(UdpSockets, SourceSpecificMembershipKeepsOtherSendersOutAndFollowsChanges) {
  if (!InOwnNetworkNamespace()) return;
  AddAddress("10.77.0.1");
  AddAddress("10.77.0.66");
  const uint16_t port = FreeUdpPort();
  Received got;
  MulticastClient client;
  client.SetMulticastGroup("239.3.3.3");
  client.SetDefaultPort(port);
  client.SetOnRead([&](const uint8_t* d, size_t n) { got.Add(d, n); });
  client.SetSources({Host("10.77.0.1")});
  client.Activate();
  // A system that refuses source-specific joins gets one for any sender instead.
  if (!client.SourceSpecific()) GTEST_SKIP() << "this system refuses source-specific joins";
  TestSocket legit("10.77.0.1"), stranger("10.77.0.66");
  stranger.SendTo("239.3.3.3", port, "stranger 1");
  legit.SendTo("239.3.3.3", port, "legit 1");
  ASSERT_TRUE(got.WaitFor("legit 1"));
  EXPECT_FALSE(got.Has("stranger 1"));

  client.SetSources({Host("10.77.0.66")});
  EXPECT_TRUE(client.SourceSpecific());
  legit.SendTo("239.3.3.3", port, "legit 2");
  stranger.SendTo("239.3.3.3", port, "stranger 2");
  ASSERT_TRUE(got.WaitFor("stranger 2"));
  EXPECT_FALSE(got.Has("legit 2"));

  client.SetSources({});  // any sender again
  EXPECT_FALSE(client.SourceSpecific());
  legit.SendTo("239.3.3.3", port, "legit 3");
  stranger.SendTo("239.3.3.3", port, "stranger 3");
  ASSERT_TRUE(got.WaitFor("stranger 3"));
  EXPECT_TRUE(got.WaitFor("legit 3"));
  client.Deactivate();
}

}  // namespace
