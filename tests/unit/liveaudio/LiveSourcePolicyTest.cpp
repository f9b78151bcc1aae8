// The shared policy every live receiver checks its senders against: the
// rules a list and the server's addresses make, the gate's view of changes,
// and the count of refused senders with its one line a minute.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "liveaudio/LiveSourcePolicy.h"

namespace {

uint32_t A(const char* text) {
  return ParseIPv4Address(text).value();
}

LiveSourceList List(const char* text) {
  return ParseLiveSources(text).list.value();
}

std::unique_ptr<LiveSourcePolicy> PolicyWith(const char* list,
                                             const std::vector<const char*>& server) {
  auto policy = std::make_unique<LiveSourcePolicy>([](const std::string&) {});
  policy->SetList(List(list));
  std::vector<uint32_t> addresses;
  for (const char* s : server) addresses.push_back(A(s));
  policy->SetServerAddresses(addresses);
  return policy;
}

TEST(LiveSourcePolicy, AdmitsByListAndServer) {
  struct Case {
    const char* list;
    std::vector<const char*> server;
    const char* sender;
    bool admitted;
  };
  const Case cases[] = {
      {"any", {}, "10.77.0.66", true},
      {"server", {"10.77.0.1"}, "10.77.0.1", true},
      {"server", {"10.77.0.1"}, "10.77.0.66", false},
      {"server", {}, "10.77.0.1", false},  // not resolved yet: nobody
      {"server", {"10.77.0.1", "10.77.0.2"}, "10.77.0.2", true},
      {"10.77.0.1", {"10.77.0.66"}, "10.77.0.66", false},  // the list names no server
      {"10.77.0.0/24", {}, "10.77.0.66", true},
      {"10.77.0.0/25", {}, "10.77.0.200", false},
      {"server, 192.168.1.0/24", {"10.77.0.1"}, "192.168.1.9", true},
      {"server, 192.168.1.0/24", {"10.77.0.1"}, "10.77.0.1", true},
      {"server, 192.168.1.0/24", {"10.77.0.1"}, "10.77.0.66", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PolicyWith(c.list, c.server)->Current()->Admits(A(c.sender)), c.admitted)
        << c.list << " from " << c.sender;
  }
}

TEST(LiveSourcePolicy, JoinsForSendersOnlyWhenEveryOneIsAnAddress) {
  struct Case {
    const char* list;
    std::vector<const char*> server;
    std::vector<const char*> sources;
  };
  const Case cases[] = {
      {"any", {"10.0.0.1"}, {}},
      {"10.0.0.5, 10.0.0.6", {}, {"10.0.0.5", "10.0.0.6"}},
      {"server", {"10.0.0.1"}, {"10.0.0.1"}},
      {"server, 10.0.0.5", {"10.0.0.1"}, {"10.0.0.5", "10.0.0.1"}},
      {"server, 10.0.0.5", {}, {}},  // the server is not known yet
      {"10.0.0.0/24, 10.1.1.1", {}, {}},
  };
  for (const Case& c : cases) {
    std::vector<uint32_t> expected;
    for (const char* s : c.sources) expected.push_back(A(s));
    EXPECT_EQ(PolicyWith(c.list, c.server)->SourceSpecificSenders(), expected) << c.list;
  }
}

TEST(LiveSourcePolicy, ChangesReachGatesAndWatchersOnlyWhenTheRulesMove) {
  LiveSourcePolicy policy([](const std::string&) {});
  int calls = 0;
  auto watch = policy.Watch([&] { ++calls; });
  LiveSenderGate gate(std::shared_ptr<LiveSourcePolicy>(&policy, [](LiveSourcePolicy*) {}));
  EXPECT_TRUE(gate.Admit(A("10.0.0.9")));

  EXPECT_TRUE(policy.SetList(List("10.0.0.1")));
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(gate.Admit(A("10.0.0.9")));
  EXPECT_TRUE(gate.Admit(A("10.0.0.1")));
  EXPECT_FALSE(policy.SetList(List("10.0.0.1")));
  // The server's address means nothing to a list without "server".
  EXPECT_FALSE(policy.SetServerAddresses({A("10.0.0.9")}));
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(policy.SetList(List("server, 10.0.0.1")));
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(gate.Admit(A("10.0.0.9")));
  EXPECT_FALSE(policy.SetServerAddresses({A("10.0.0.9"), A("10.0.0.9")}));
  EXPECT_TRUE(policy.SetServerAddresses({}));
  EXPECT_FALSE(gate.Admit(A("10.0.0.9")));
  EXPECT_EQ(policy.Rejected().Total(), 2u);

  watch.reset();
  policy.SetList(List("any"));
  EXPECT_EQ(calls, 3);  // the handle is gone: not called again
}

TEST(RejectedSenders, OneLineAMinutePerSenderWithItsCount) {
  std::vector<std::string> lines;
  RejectedSenders rejected([&](const std::string& t) { lines.push_back(t); });
  auto now = RejectedSenders::Clock::time_point(std::chrono::hours(1));
  const uint32_t stranger = A("10.77.0.66"), other = A("10.77.0.67");
  rejected.Report(now);
  EXPECT_TRUE(lines.empty());

  // A flood of 20 000 a second for 90 s, reported four times a second.
  for (int tick = 0; tick < 360; ++tick) {
    for (int i = 0; i < 5000; ++i) rejected.Count(stranger, now);
    if (tick == 10) rejected.Count(other, now);
    rejected.Report(now);
    now += std::chrono::milliseconds(250);
  }
  // First at once, then once a minute: two lines for the stranger, one for the other.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "Live audio from 10.77.0.66 ignored: 5000 datagrams in the last minute");
  EXPECT_EQ(lines[1], "Live audio from 10.77.0.67 ignored: 1 datagrams in the last minute");
  EXPECT_EQ(lines[2], "Live audio from 10.77.0.66 ignored: 1200000 datagrams in the last minute");
  EXPECT_EQ(rejected.Total(), 360u * 5000u + 1u);

  // The rest of the flood is told a minute after the last line, then the
  // sender is forgotten and its return is told at once.
  lines.clear();
  for (int s = 0; s < 61; ++s) {
    rejected.Report(now);
    now += std::chrono::seconds(1);
  }
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "Live audio from 10.77.0.66 ignored: 595000 datagrams in the last minute");
  for (int s = 0; s < 61; ++s) {
    rejected.Report(now);
    now += std::chrono::seconds(1);
  }
  rejected.Count(stranger, now);
  rejected.Report(now);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "Live audio from 10.77.0.66 ignored: 1 datagrams in the last minute");
}

// A reporter that sleeps while nothing is counted is woken by the first
// refused datagram, not by every one, and may sleep again once the sender
// has been told and forgotten.
TEST(RejectedSenders, WakesTheReporterWhenCountingBegins) {
  RejectedSenders rejected([](const std::string&) {});
  int wakes = 0;
  rejected.SetWake([&] { ++wakes; });
  auto now = RejectedSenders::Clock::time_point(std::chrono::hours(1));
  EXPECT_TRUE(rejected.Quiet());
  for (int i = 0; i < 100; ++i) rejected.Count(A("10.77.0.66") + uint32_t(i % 3), now);
  EXPECT_EQ(wakes, 1);
  EXPECT_FALSE(rejected.Quiet());
  rejected.Report(now);
  EXPECT_FALSE(rejected.Quiet());  // told, not yet forgotten
  now += std::chrono::seconds(61);
  rejected.Report(now);
  EXPECT_TRUE(rejected.Quiet());
  rejected.Count(A("10.77.0.66"), now);
  EXPECT_EQ(wakes, 2);
}

TEST(RejectedSenders, ForgedSendersBeyondTheLimitShareOneLine) {
  std::vector<std::string> lines;
  RejectedSenders rejected([&](const std::string& t) { lines.push_back(t); });
  const auto now = RejectedSenders::Clock::now();
  for (uint32_t i = 0; i < RejectedSenders::MaxSenders + 500; ++i)
    rejected.Count(A("10.0.0.0") + i, now);
  rejected.Report(now);
  EXPECT_EQ(lines.size(), RejectedSenders::MaxSenders + 1);
  EXPECT_EQ(lines.back(),
            "Live audio from further senders ignored: 500 datagrams in the last minute");
}

}  // namespace

namespace {

// Receivers check while the service thread changes the list and channels
// come and go: every answer is one that some list in force gave.
TEST(LiveSourcePolicy, ReceiversCheckWhileTheListChanges) {
  auto policy = std::make_shared<LiveSourcePolicy>([](const std::string&) {});
  policy->SetList(List("10.0.0.1, 10.0.0.9"));
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0}, watched{0}, rounds{0};
  std::vector<std::thread> receivers;
  for (int r = 0; r < 3; ++r)
    receivers.emplace_back([&] {
      LiveSenderGate gate(policy);
      while (!done) {
        if (!gate.Admit(A("10.0.0.1"))) ++wrong;  // in every list
        if (gate.Admit(A("10.0.0.66"))) ++wrong;  // in none
        gate.Admit(A("10.0.0.9"));                // in some
        ++rounds;
      }
    });
  std::thread channels([&] {
    while (!done) {
      auto handle = policy->Watch([&] { ++watched; });
      std::this_thread::yield();
    }
  });
  // On a loaded machine the receivers may not have run at all by the time
  // 2000 changes are made: keep changing until they have checked a while.
  for (int i = 0; i < 2000 || rounds < 3000; ++i)
    policy->SetList(List(i % 2 ? "10.0.0.1" : "10.0.0.1, 10.0.0.9"));
  done = true;
  for (auto& t : receivers) t.join();
  channels.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(policy->Rejected().Total(), 0u);
}

}  // namespace
