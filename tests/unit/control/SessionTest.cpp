// The command session and the connection monitor in this process, on loopback.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <filesystem>

#include "common/globals.h"
#include "control/ClientMonitor.h"
#include "control/ClientThread.h"
#include "platform/thread/MessageQueue.h"
#include "service/globalvars.h"
#include "tests/support/Daemon.h"
#include "tests/support/Loopback.h"

namespace {

struct TLoopback : TLoopbackPair {
  std::mutex lock;
  void Send(const std::string& payload) { WriteFrame(server, lock, payload); }
};

struct TEntry {
  std::string address;
  int32_t port, volume, priority;
  bool active;
};

std::vector<TEntry> Entries() {
  std::lock_guard<std::mutex> g(multicastlock);
  std::vector<TEntry> out;
  for (const auto& r : multicastlist) {
    EXPECT_TRUE(r.updated);
    EXPECT_EQ(r.ttl, 0);
    EXPECT_EQ(r.command, "");
    out.push_back({r.address, r.port, r.volume, r.priority, r.active});
  }
  return out;
}

bool operator==(const TEntry& a, const TEntry& b) {
  return a.address == b.address && a.port == b.port && a.volume == b.volume &&
         a.priority == b.priority && a.active == b.active;
}
std::ostream& operator<<(std::ostream& o, const TEntry& e) {
  return o << e.address << ":" << e.port << " v" << e.volume << " p" << e.priority
           << (e.active ? " active" : " inactive");
}

// Finds this process's socket connected to 127.0.0.1:`peerPort` from the client side.
int ClientSocketTo(int peerPort) {
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::atoi(e.path().filename().c_str());
    sockaddr_in peer{}, local{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
    len = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) continue;
    if (ntohs(peer.sin_port) == peerPort && ntohs(local.sin_port) != peerPort) return fd;
  }
  return -1;
}

std::string TakeThreadMessageText(std::chrono::milliseconds timeout) {
  TMessage msg;
  bool got = WaitUntil([&] { return PeekThreadMessage(msg, WM_USER, WM_USER, true); }, timeout);
  if (!got) return {};
  auto holder = reinterpret_cast<const std::string*>(msg.lParam);
  std::string text = *holder;
  ReleaseMessageText(holder);
  return text;
}

}  // namespace

TEST(Session, MulticastCommandsAreRecordedByAddressAndPort) {
  TTempDir dir;
  Settings.AppFolder = dir.path() + "/";
  {
    std::lock_guard<std::mutex> g(multicastlock);
    multicastlist.clear();
  }
  TLoopback link;
  auto session = TClientThread::CreateIt(link.client);
  const std::string frames[] = {
      R"(<MULTICAST COMMAND="START" ADDRESS="239.1.2.3" PORT="5000" VOLUME="80" PRIORITY="2">)",
      // Same pair, VOLUME missing: one entry, the volume kept, now inactive.
      R"(<MULTICAST COMMAND="STOP" ADDRESS="239.1.2.3" PORT="5000" PRIORITY="3">)",
      // Another port: a second entry.
      R"(<MULTICAST COMMAND="START" PORT="5001">)",
      // Letter case of the address makes another entry; "start" is not START.
      R"(<MULTICAST COMMAND="start" ADDRESS="239.1.2.3X" PORT="5001">)",
      // The tag in lower case is a data frame: nothing recorded.
      R"(<multicast COMMAND="START" ADDRESS="10.9.9.9" PORT="1">)",
      R"(<MULTICASTX COMMAND="START" ADDRESS="239.1.2.3X" PORT="17a">)",
  };
  for (const auto& f : frames) link.Send(f);
  const std::vector<TEntry> expect = {{"239.1.2.3", 5000, 80, 3, false},
                                      {"239.1.2.3", 5001, 80, 3, true},
                                      {"239.1.2.3X", 5001, 80, 3, false},
                                      {"239.1.2.3X", -1, 80, 3, true}};
  EXPECT_TRUE(WaitUntil([&] { return Entries().size() >= expect.size(); }, 5s));
  EXPECT_EQ(Entries(), expect);
  link.client.Disconnect(true);
  session->WaitFor();
  std::lock_guard<std::mutex> g(multicastlock);
  multicastlist.clear();
}

TEST(Session, EndsWhenTheServerClosesAndDropsAnUnfinishedTransfer) {
  TTempDir dir;
  Settings.AppFolder = dir.path() + "/";
  TLoopback link;
  auto session = TClientThread::CreateIt(link.client);
  link.Send(R"(<DATA STATUS="AUDIOFILE" FILENAME="x.wav" FILESIZE="9">)");
  std::string answer;
  ReadFrame(link.server, answer);
  EXPECT_EQ(answer, FileNotFoundAnswer);
  EXPECT_TRUE(session->receivingfile);
  link.Send("partial");
  link.server.Disconnect(true);
  EXPECT_TRUE(WaitUntil([&] { return session->Finished(); }, 5s));
  EXPECT_FALSE(link.client.Connected());
  EXPECT_TRUE(std::filesystem::is_empty(dir.path() + "/sounds"));
}

TEST(Monitor, LostConnectionOrFailedKeepAliveEndsTheSessionAndStopsMulticast) {
  TTempDir dir;
  ::setenv("ORDWYN_EVENTLOG_FILE", dir.file("events.log").c_str(), 1);
  Settings.AppFolder = dir.path() + "/";
  CreateMessageQueue();
  TTcpListener listener;
  listener.Listen("127.0.0.1", 0);
  Settings.ServerIP = "127.0.0.1";
  Settings.ServerPort = std::to_string(listener.LocalPort());
  TIdTCPClient client;
  auto monitor = TClientMonitor::CreateIt(CurrentThreadId(), client);
  monitor->Start();

  // 1. The server closes: the next test finds it, STOPMULTICAST, a new connection.
  TTcpStream first;
  ASSERT_TRUE(listener.Accept(first, 10s));
  first.Disconnect(true);
  EXPECT_EQ(TakeThreadMessageText(8s), "STOPMULTICAST");
  TTcpStream second;
  ASSERT_TRUE(listener.Accept(second, 8s));

  // 2. The keep-alive cannot be written (the server never closes, the write
  // side is broken): "Ping failed", the connection dropped, a new one.
  const int fd = ClientSocketTo(listener.LocalPort());
  ASSERT_GE(fd, 0);
  ::shutdown(fd, SHUT_WR);
  EXPECT_EQ(TakeThreadMessageText(10s), "STOPMULTICAST");
  EXPECT_NE(ReadTextFile(dir.file("events.log")).find("Ping failed"), std::string::npos);
  TTcpStream third;
  EXPECT_TRUE(listener.Accept(third, 8s));

  // Ending: the owner closes the connection first, the monitor ends promptly.
  client.Disconnect(true);
  const auto t0 = std::chrono::steady_clock::now();
  monitor->TerminateAndWait();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_TRUE(monitor->stopped());
  monitor.reset();
  EXPECT_NE(ReadTextFile(dir.file("events.log")).find("Exiting thread"), std::string::npos);
  DestroyMessageQueue();
  ::unsetenv("ORDWYN_EVENTLOG_FILE");
}
