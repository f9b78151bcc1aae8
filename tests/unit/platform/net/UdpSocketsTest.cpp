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
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/MulticastClient.h"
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

TEST(UdpSockets, SenderCheckRunsBeforeTheHandlerWithTheSendersAddress) {
  if (!InOwnNetworkNamespace()) return;
  AddAddress("10.77.0.66");
  Received got;
  std::atomic<uint32_t> lastAsked{0};
  UdpServer server;
  server.SetDelivery(DatagramDelivery::ListenerThread);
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
  server.SetDelivery(DatagramDelivery::ListenerThread);
  server.SetOnRead([&](const uint8_t* d, size_t n) { unicast.Add(d, n); });
  server.Activate();
  MulticastClient client;
  client.SetMulticastGroup("239.1.1.1");
  client.SetDefaultPort(static_cast<uint16_t>(port + 1));
  client.SetThreadedEvent(true);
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
  client.SetThreadedEvent(true);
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
