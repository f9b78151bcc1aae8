// Starting and stopping multicast receivers from the request list. Receivers
// join groups, so every test runs in a network namespace of its own.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/ClientSettings.h"
#include "common/ServiceLog.h"
#include "control/ControlProtocol.h"
#include "platform/thread/Thread.h"
#include "service/MulticastList.h"
#include "tests/support/Daemon.h"
#include "tests/support/LiveAudioSupport.h"

namespace fs = std::filesystem;

namespace {

class MulticastListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Outside an own network namespace the setup is left undone; each fixture test then returns
    // early through InOwnNetworkNamespace.
    if (!std::getenv("ORDWYN_TEST_OWN_NETNS")) return;
    // The service log writes under this folder, which Log reads in its logs subfolder.
    Settings.AppFolder = dir_.path() + "/";
    Settings.LoggingEnabled = true;
    StartServiceLog();
  }
  void TearDown() override {
    // Runs even for tests that returned early; an empty list stops nothing.
    list_.StopAll(false);
    FlushServiceLog();
  }
  void Record(const char* command, const char* address, int32_t port, int32_t volume,
              int32_t priority) {
    list_.Record({command, address, port, volume, priority});
  }
  // Flushes first so the latest lines are in the files, then joins every log file.
  std::string Log() {
    FlushServiceLog();
    std::string all;
    for (auto& e : fs::directory_iterator(dir_.file("logs")))
      all += ReadTextFile(e.path().string());
    return all;
  }
  // at throws when i is past the list's end.
  Thread* Receiver(size_t i) {
    return list_.Inspect([i](const auto& entries) { return entries.at(i).receiver.get(); });
  }
  size_t Entries() {
    return list_.Inspect([](const auto& entries) { return entries.size(); });
  }
  TempDir dir_;
  MulticastList list_;
};

// Record alone only updates entries; without Manage no receiver starts, so no namespace is needed.
TEST(MulticastRequests, OneEntryPerAddressAndPortHoldingTheLatestRequest) {
  MulticastList list;
  const MulticastRequest requests[] = {
      {"START", "239.1.2.3", 5000, 80, 2},
      {"STOP", "239.1.2.3", 5000, 70, 3},    // same pair: the entry changes
      {"START", "239.1.2.3", 5001, 80, 3},   // another port: a second entry
      {"start", "239.1.2.3X", 5001, 80, 3},  // another spelling; "start" is not START
      {"START", "239.1.2.3X", -1, 80, 3},
  };
  for (const auto& r : requests) list.Record(r);
  struct Row {
    std::string address;
    int32_t port, volume, priority;
    bool active;
  };
  // The 5000 entry holds its STOP's volume and priority; lowercase "start" is not START, so the X
  // entry is inactive; port -1 is taken as given.
  const std::vector<Row> expect = {{"239.1.2.3", 5000, 70, 3, false},
                                   {"239.1.2.3", 5001, 80, 3, true},
                                   {"239.1.2.3X", 5001, 80, 3, false},
                                   {"239.1.2.3X", -1, 80, 3, true}};
  list.Inspect([&](const auto& entries) {
    ASSERT_EQ(entries.size(), expect.size());
    for (size_t i = 0; i < expect.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(entries[i].address, expect[i].address);
      EXPECT_EQ(entries[i].port, expect[i].port);
      EXPECT_EQ(entries[i].volume, expect[i].volume);
      EXPECT_EQ(entries[i].priority, expect[i].priority);
      EXPECT_EQ(entries[i].active, expect[i].active);
      EXPECT_TRUE(entries[i].updated);
      EXPECT_EQ(entries[i].ttl, 0);
      EXPECT_EQ(entries[i].command, "");
      EXPECT_EQ(entries[i].receiver, nullptr);  // only Manage starts receivers
    }
  });
}

TEST_F(MulticastListTest, StartRepeatStopAndStartAgain) {
  if (!InOwnNetworkNamespace()) return;
  Record("START", "239.9.9.1", 5000, 50, 1);
  list_.Manage();
  Thread* first = Receiver(0);
  ASSERT_NE(first, nullptr);
  Record("START", "239.9.9.1", 5000, 50, 1);
  list_.Manage();
  EXPECT_EQ(Receiver(0), first);  // not restarted
  EXPECT_FALSE(first->Finished());
  Record("STOP", "239.9.9.1", 5000, 50, 1);
  list_.Manage();
  // STOP ends the receiver but keeps its entry.
  EXPECT_EQ(Receiver(0), nullptr);
  EXPECT_EQ(Entries(), 1u);
  Record("START", "239.9.9.1", 5000, 50, 1);
  list_.Manage();
  EXPECT_NE(Receiver(0), nullptr);
  EXPECT_EQ(Entries(), 1u);
  // Another port and another letter case are other entries; STOP for an
  // unknown pair adds an inactive one.
  Record("START", "239.9.9.1", 5001, 50, 1);
  // The lowercase command leaves this new entry inactive, so it gets no receiver.
  Record("start", "239.9.9.2", 5000, 50, 1);
  list_.Manage();
  EXPECT_EQ(Entries(), 3u);
  EXPECT_NE(Receiver(1), nullptr);
  EXPECT_EQ(Receiver(2), nullptr);
}

TEST_F(MulticastListTest, StopAllEmptiesTheListWithoutALogLine) {
  if (!InOwnNetworkNamespace()) return;
  // Only lines after this point are counted.
  const size_t before = Log().size();
  for (int port : {6000, 6001, 6002}) Record("START", "239.9.9.3", port, 0, 0);
  Record("STOP", "239.9.9.3", 6003, 0, 0);
  list_.Manage();
  list_.StopAll(false);
  EXPECT_EQ(Entries(), 0u);
  const std::string log = Log().substr(before);
  EXPECT_EQ(CountInLogText(log, "Stopping multicast thread"), 0);
  EXPECT_EQ(CountInLogText(log, "Multicast threads stopped"), 0);
  // Each of the three started receivers is freed; the STOP entry at port 6003 never had one.
  EXPECT_EQ(CountInLogText(log, "MulticastReceiveKest: Freed multicast thread objects"), 3);
}

TEST_F(MulticastListTest, ExitStopLogsEachRunningReceiverByIndex) {
  if (!InOwnNetworkNamespace()) return;
  size_t before = Log().size();
  list_.StopAll(true);  // empty: nothing at all
  EXPECT_EQ(CountInLogText(Log().substr(before), "multicast thread"), 0);
  Record("START", "239.9.9.4", 7000, 0, 0);
  // The entry at index 1 is inactive, so the exit log skips index 1.
  Record("STOP", "239.9.9.4", 7001, 0, 0);
  Record("START", "239.9.9.4", 7002, 0, 0);
  list_.Manage();
  before = Log().size();
  list_.StopAll(true);
  const std::string log = Log().substr(before);
  const auto a = log.find("Stopping multicast threads");
  const auto b = log.find("Stopping multicast thread[0]");
  const auto c = log.find("Stopping multicast thread[2]");
  const auto d = log.find("Multicast threads stopped");
  // Header, each running receiver by index in order, then the closing line.
  EXPECT_TRUE(a < b && b < c && c < d && d != std::string::npos) << log;
  EXPECT_EQ(log.find("Stopping multicast thread[1]"), std::string::npos);
  EXPECT_EQ(Entries(), 0u);
}

}  // namespace

// Each channel is a thread and a socket: a server cannot start them without end.
TEST_F(MulticastListTest, AtMost256ChannelsAreLive) {
  if (!InOwnNetworkNamespace()) return;
  const auto address = [](int i) { return "239.9.10." + std::to_string(i % 250); };
  // 257 START requests, one more than the limit.
  for (int i = 0; i <= 256; ++i) list_.Record({"START", address(i), 7000 + i, 0, 0});
  list_.Manage();
  int running = 0;
  for (size_t i = 0; i < 256; ++i) running += Receiver(i) != nullptr;
  EXPECT_EQ(running, 256);
  EXPECT_EQ(Receiver(256), nullptr);
  // The 257th pair is refused and logged with its address and port.
  EXPECT_NE(
      Log().find(
          "Multicast channel refused, 256 channels are live already: 239.9.10.6 Port: 7256\r\n"),
      std::string::npos)
      << Log();
  // Once one has stopped, the refused channel may start.
  list_.Record({"STOP", address(0), 7000, 0, 0});
  list_.Record({"START", address(256), 7256, 0, 0});
  list_.Manage();
  EXPECT_EQ(Receiver(0), nullptr);
  EXPECT_NE(Receiver(256), nullptr);
  // The stopped entry stays in the list, so all 257 remain.
  EXPECT_EQ(Entries(), 257u);
}
