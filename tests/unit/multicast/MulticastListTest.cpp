// Starting and stopping multicast receivers from the request list. Receivers
// join groups, so every test runs in a network namespace of its own.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/globals.h"
#include "common/kestlogging.h"
#include "platform/thread/Thread.h"
#include "service/globalvars.h"
#include "service/multicastthreads.h"
#include "tests/support/Daemon.h"
#include "tests/support/LiveAudioSupport.h"

namespace fs = std::filesystem;

namespace {

// Fixture for the multicast list tests. Logging is set up only when ORDWYN_TEST_OWN_NETNS is set,
// and each test also returns at once outside its own network namespace, so outside one every test
// passes without doing anything.
class MulticastList : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("ORDWYN_TEST_OWN_NETNS")) return;
    Settings.AppFolder = dir_.path() + "/";
    Settings.LoggingEnabled = true;
    StartServiceLog();
  }
  // Stops every receiver so the global list starts empty for the next test, even when an assertion
  // ended the test body early.
  void TearDown() override {
    StopMulticastList(false);
    FlushServiceLog();
  }
  // Flushes first so the lines logged so far are in the files, then joins every file under logs.
  // The tests keep only the part after an earlier length, so they see what one call wrote.
  std::string Log() {
    FlushServiceLog();
    std::string all;
    for (auto& e : fs::directory_iterator(dir_.file("logs"))) all += ReadTextFile(e.path().string());
    return all;
  }
  // Reads under multicastlock, which guards multicastlist. A null thread marks an entry that is
  // kept but not running, and at() throws for an index past the end, which fails the test.
  static TThread* Receiver(size_t i) {
    std::lock_guard<std::mutex> g(multicastlock);
    return multicastlist.at(i).mthread.get();
  }
  static size_t Entries() {
    std::lock_guard<std::mutex> g(multicastlock);
    return multicastlist.size();
  }
  TTempDir dir_;
};

TEST_F(MulticastList, StartRepeatStopAndStartAgain) {
  if (!InOwnNetworkNamespace()) return;
  RecordMulticastRequest("START", "239.9.9.1", 5000, 50, 1);
  ManageMulticastList();
  TThread* first = Receiver(0);
  ASSERT_NE(first, nullptr);
  RecordMulticastRequest("START", "239.9.9.1", 5000, 50, 1);
  ManageMulticastList();
  EXPECT_EQ(Receiver(0), first);  // not restarted
  EXPECT_FALSE(first->Finished());
  // STOP ends the receiver but keeps its entry, so the START that follows reuses index 0 instead
  // of adding a second entry.
  RecordMulticastRequest("STOP", "239.9.9.1", 5000, 50, 1);
  ManageMulticastList();
  EXPECT_EQ(Receiver(0), nullptr);
  EXPECT_EQ(Entries(), 1u);
  RecordMulticastRequest("START", "239.9.9.1", 5000, 50, 1);
  ManageMulticastList();
  EXPECT_NE(Receiver(0), nullptr);
  EXPECT_EQ(Entries(), 1u);
  // Another port and another letter case are other entries; STOP for an
  // unknown pair adds an inactive one.
  RecordMulticastRequest("START", "239.9.9.1", 5001, 50, 1);
  RecordMulticastRequest("start", "239.9.9.2", 5000, 50, 1);
  ManageMulticastList();
  EXPECT_EQ(Entries(), 3u);
  EXPECT_NE(Receiver(1), nullptr);
  EXPECT_EQ(Receiver(2), nullptr);
}

TEST_F(MulticastList, StopAllEmptiesTheListWithoutALogLine) {
  if (!InOwnNetworkNamespace()) return;
  const size_t before = Log().size();
  for (int port : {6000, 6001, 6002}) RecordMulticastRequest("START", "239.9.9.3", port, 0, 0);
  RecordMulticastRequest("STOP", "239.9.9.3", 6003, 0, 0);
  // There are three running receivers and one inactive entry from the STOP for an unknown port.
  // The quiet stop writes no stopping lines, and the freed line appears once per running receiver:
  // 3 times, not 4.
  ManageMulticastList();
  StopMulticastList(false);
  EXPECT_EQ(Entries(), 0u);
  const std::string log = Log().substr(before);
  EXPECT_EQ(CountOccurrences(log, "Stopping multicast thread"), 0);
  EXPECT_EQ(CountOccurrences(log, "Multicast threads stopped"), 0);
  EXPECT_EQ(CountOccurrences(log, "MulticastReceiveKest: Freed multicast thread objects"), 3);
}

TEST_F(MulticastList, ExitStopLogsEachRunningReceiverByIndex) {
  if (!InOwnNetworkNamespace()) return;
  size_t before = Log().size();
  StopMulticastList(true);  // empty: nothing at all
  EXPECT_EQ(CountOccurrences(Log().substr(before), "multicast thread"), 0);
  RecordMulticastRequest("START", "239.9.9.4", 7000, 0, 0);
  RecordMulticastRequest("STOP", "239.9.9.4", 7001, 0, 0);
  RecordMulticastRequest("START", "239.9.9.4", 7002, 0, 0);
  // The entries are 0 running, 1 inactive from the STOP, and 2 running. The exit stop names
  // receivers by their position in the list, so it logs [0] and [2] between its opening and
  // closing lines and skips [1].
  ManageMulticastList();
  before = Log().size();
  StopMulticastList(true);
  const std::string log = Log().substr(before);
  const auto a = log.find("Stopping multicast threads");
  const auto b = log.find("Stopping multicast thread[0]");
  const auto c = log.find("Stopping multicast thread[2]");
  const auto d = log.find("Multicast threads stopped");
  EXPECT_TRUE(a < b && b < c && c < d && d != std::string::npos) << log;
  EXPECT_EQ(log.find("Stopping multicast thread[1]"), std::string::npos);
  EXPECT_EQ(Entries(), 0u);
}

}  // namespace

// Each channel is a thread and a socket: a server cannot start them without end.
TEST_F(MulticastList, AtMost256ChannelsAreLive) {
  if (!InOwnNetworkNamespace()) return;
  const auto address = [](int i) { return "239.9.10." + std::to_string(i % 250); };
  for (int i = 0; i <= 256; ++i) RecordMulticastRequest("START", address(i), 7000 + i, 0, 0);
  ManageMulticastList();
  int running = 0;
  // The first 256 requests start a receiver. The 257th is still kept as an entry without one, as
  // the count of 257 entries below shows.
  for (size_t i = 0; i < 256; ++i) running += Receiver(i) != nullptr;
  EXPECT_EQ(running, 256);
  EXPECT_EQ(Receiver(256), nullptr);
  EXPECT_NE(Log().find("Multicast channel refused, 256 channels are live already: 239.9.10.6 Port: 7256\r\n"),
            std::string::npos)
      << Log();
  // Once one has stopped, the refused channel may start.
  RecordMulticastRequest("STOP", address(0), 7000, 0, 0);
  RecordMulticastRequest("START", address(256), 7256, 0, 0);
  // Stopping entry 0 leaves 255 live, so the repeated START for the refused pair now starts it in
  // its existing slot rather than adding a 258th entry.
  ManageMulticastList();
  EXPECT_EQ(Receiver(0), nullptr);
  EXPECT_NE(Receiver(256), nullptr);
  EXPECT_EQ(Entries(), 257u);
}
