// The command session and the connection monitor in this process, on loopback.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>

#include "common/ClientSettings.h"
#include "control/ClientHost.h"
#include "control/CommandSession.h"
#include "control/ConnectionMonitor.h"
#include "control/ServerConnection.h"
#include "tests/support/Daemon.h"
#include "tests/support/Loopback.h"

// Found by lookup from inside the standard library, so not in the anonymous namespace.
bool operator==(const MulticastRequest& a, const MulticastRequest& b) {
  return a.command == b.command && a.address == b.address && a.port == b.port &&
         a.volume == b.volume && a.priority == b.priority;
}
std::ostream& operator<<(std::ostream& o, const MulticastRequest& r) {
  return o << r.command << " " << r.address << ":" << r.port << " v" << r.volume << " p"
           << r.priority;
}

namespace {

struct Loopback : LoopbackPair {
  std::mutex lock;
  void Send(const std::string& payload) { WriteFrame(server, lock, payload); }
};

// What the session and the monitor asked of their host.
struct HostCalls {
  std::vector<MulticastRequest> requests;
  std::vector<std::string> played;
  int stops = 0;
  int lost = 0;
};

// Records what the session and the monitor ask of their host, and wakes a
// test waiting for a call.
class RecordingHost : public ClientHost {
 public:
  void RecordMulticastRequest(const MulticastRequest& request) override {
    Record([&] { calls_.requests.push_back(request); });
  }
  void PlayFile(const std::string& path, const std::string&, bool) override {
    Record([&] { calls_.played.push_back(path); });
  }
  void StopFile() override {
    Record([&] { ++calls_.stops; });
  }
  void MulticastConnectionLost() override {
    Record([&] { ++calls_.lost; });
  }

  // Waits up to `timeout` until `done` holds for the calls so far.
  bool Await(const std::function<bool(const HostCalls&)>& done, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> l(lock_);
    return changed_.wait_for(l, timeout, [&] { return done(calls_); });
  }
  HostCalls Calls() {
    std::lock_guard<std::mutex> g(lock_);
    return calls_;
  }

 private:
  template <class Change>
  void Record(Change change) {
    {
      std::lock_guard<std::mutex> g(lock_);
      change();
    }
    changed_.notify_all();
  }

  std::mutex lock_;
  std::condition_variable changed_;
  HostCalls calls_;
};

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

}  // namespace

// A session on a loopback connection, the test playing the server.
class Session : public ::testing::Test {
 protected:
  void SetUp() override {
    Settings.AppFolder = dir.path() + "/";
    session = CommandSession::Create(connection, host);
  }
  // Offers x.wav of 9 bytes, which the session does not have.
  void OfferAbsentFile() {
    link.Send(R"(<DATA STATUS="AUDIOFILE" FILENAME="x.wav" FILESIZE="9">)");
    std::string answer;
    ReadFrame(link.server, answer);
    EXPECT_EQ(answer, FileNotFoundAnswer);
  }
  TempDir dir;
  RecordingHost host;
  Loopback link;
  ServerConnection connection{link.client};
  std::unique_ptr<CommandSession> session;
};

TEST_F(Session, MulticastCommandsGoToTheHostWithTheConnectionsMemory) {
  const std::string frames[] = {
      R"(<MULTICAST COMMAND="START" ADDRESS="239.1.2.3" PORT="5000" VOLUME="80" PRIORITY="2">)",
      // VOLUME missing: the connection's last volume.
      R"(<MULTICAST COMMAND="STOP" ADDRESS="239.1.2.3" PORT="5000" PRIORITY="3">)",
      R"(<MULTICAST COMMAND="START" PORT="5001">)",
      R"(<MULTICAST COMMAND="start" ADDRESS="239.1.2.3X" PORT="5001">)",
      // The tag in lower case is a data frame: nothing recorded.
      R"(<multicast COMMAND="START" ADDRESS="10.9.9.9" PORT="1">)",
      R"(<MULTICASTX COMMAND="START" ADDRESS="239.1.2.3X" PORT="17a">)",
  };
  for (const auto& f : frames) link.Send(f);
  const std::vector<MulticastRequest> expect = {{"START", "239.1.2.3", 5000, 80, 2},
                                                {"STOP", "239.1.2.3", 5000, 80, 3},
                                                {"START", "239.1.2.3", 5001, 80, 3},
                                                {"start", "239.1.2.3X", 5001, 80, 3},
                                                {"START", "239.1.2.3X", -1, 80, 3}};
  EXPECT_TRUE(
      host.Await([&](const HostCalls& c) { return c.requests.size() >= expect.size(); }, 5s));
  EXPECT_EQ(host.Calls().requests, expect);
  link.client.Disconnect(true);
  session->WaitFor();
  EXPECT_EQ(host.Calls().requests.size(), expect.size());
}

TEST_F(Session, EndsWhenTheServerClosesAndDropsAnUnfinishedTransfer) {
  OfferAbsentFile();
  EXPECT_TRUE(session->ReceivingFile());
  link.Send("partial");
  link.server.Disconnect(true);
  EXPECT_TRUE(session->WaitFinished(5s));
  EXPECT_FALSE(link.client.Connected());
  EXPECT_TRUE(std::filesystem::is_empty(dir.path() + "/sounds"));
}

TEST_F(Session, AStoredTransferIsPlayedAndStopIsPassedOnByTheHost) {
  OfferAbsentFile();
  link.Send("123456789");
  link.Send(R"(<DATA STATUS="STOP">)");
  const std::string path = dir.path() + "/sounds/x.wav";
  EXPECT_TRUE(host.Await([](const HostCalls& c) { return c.stops == 1; }, 5s));
  EXPECT_EQ(host.Calls().played, std::vector<std::string>{path});
  EXPECT_EQ(ReadTextFile(path), "123456789");
  link.server.Disconnect(true);
  EXPECT_TRUE(session->WaitFinished(5s));
}

TEST(Monitor, LostConnectionOrFailedKeepAliveEndsTheSessionAndStopsMulticast) {
  TempDir dir;
  ::setenv("ORDWYN_EVENTLOG_FILE", dir.file("events.log").c_str(), 1);
  Settings.AppFolder = dir.path() + "/";
  RecordingHost host;
  TcpListener listener;
  listener.Listen("127.0.0.1", 0);
  Settings.ServerIP = "127.0.0.1";
  Settings.ServerPort = std::to_string(listener.LocalPort());
  TcpClient client;
  auto monitor = ConnectionMonitor::Create(host, client);
  monitor->Start();

  // The server closes: the next test finds it, multicast stops, a new connection.
  TcpStream first;
  ASSERT_TRUE(listener.Accept(first, 10s));
  first.Disconnect(true);
  EXPECT_TRUE(host.Await([](const HostCalls& c) { return c.lost == 1; }, 8s));
  TcpStream second;
  ASSERT_TRUE(listener.Accept(second, 8s));

  // The keep-alive cannot be written (the server never closes, the write
  // side is broken): "Ping failed", the connection dropped, a new one.
  const int fd = ClientSocketTo(listener.LocalPort());
  ASSERT_GE(fd, 0);
  ::shutdown(fd, SHUT_WR);
  EXPECT_TRUE(host.Await([](const HostCalls& c) { return c.lost == 2; }, 10s));
  EXPECT_NE(ReadTextFile(dir.file("events.log")).find("Ping failed"), std::string::npos);
  TcpStream third;
  EXPECT_TRUE(listener.Accept(third, 8s));

  // Ending: the owner closes the connection first, the monitor ends promptly.
  client.Disconnect(true);
  const auto t0 = std::chrono::steady_clock::now();
  monitor->TerminateAndWait();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_TRUE(monitor->Stopped());
  monitor.reset();
  EXPECT_NE(ReadTextFile(dir.file("events.log")).find("Exiting thread"), std::string::npos);
  EXPECT_EQ(host.Calls().lost, 2);
  ::unsetenv("ORDWYN_EVENTLOG_FILE");
}

// Each offer on a connection of its own: what the session answers, plays and
// keeps on disk for the file the server names.
TEST(FileOffer, AnswerPlaybackAndKeepAliveFollowTheLocalCopy) {
  enum class Local { None, ThreeBytes, FourBytes, Folder };
  struct Case {
    const char* name;
    const char* size;
    Local local;
    std::optional<std::string_view> answer;  // none: the offer is ignored
    bool played;
    bool awaitingFile;  // keep-alive held back for an absent file
  };
  const Case cases[] = {
      {"have.wav", "3", Local::ThreeBytes, FileFoundAnswer, true, false},
      {"have.wav", "3", Local::FourBytes, FileNotFoundAnswer, false, false},
      {"have.wav", "3", Local::Folder, FileNotFoundAnswer, false, false},
      {"have.wav", "3", Local::None, FileNotFoundAnswer, false, true},
      {"../have.wav", "3", Local::ThreeBytes, std::nullopt, false, false},
      {"have.wav", "3kB", Local::ThreeBytes, std::nullopt, false, false},
      {"", "3", Local::None, std::nullopt, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.size + " local " +
                 std::to_string(static_cast<int>(c.local)));
    TempDir dir;
    Settings.AppFolder = dir.path() + "/";
    const std::string path = dir.path() + "/sounds/have.wav";
    std::filesystem::create_directories(dir.path() + "/sounds");
    if (c.local == Local::ThreeBytes) WriteTextFile(path, "abc");
    if (c.local == Local::FourBytes) WriteTextFile(path, "abcd");
    if (c.local == Local::Folder) std::filesystem::create_directory(path);

    RecordingHost host;
    Loopback link;
    ServerConnection connection(link.client);
    auto session = CommandSession::Create(connection, host);
    link.Send(std::string(R"(<DATA STATUS="AUDIOFILE" FILENAME=")") + c.name + R"(" FILESIZE=")" +
              c.size + R"(">)");
    // Frames are carried out in order: once this one is recorded, the offer
    // has been dealt with.
    link.Send(R"(<MULTICAST COMMAND="STOP" ADDRESS="239.1.2.3" PORT="5000">)");
    ASSERT_TRUE(host.Await([](const HostCalls& h) { return h.requests.size() == 1; }, 5s));
    EXPECT_EQ(session->ReceivingFile(), c.awaitingFile);
    EXPECT_EQ(host.Calls().played,
              c.played ? std::vector<std::string>{path} : std::vector<std::string>{});

    // Closing our end shows whether an answer was sent before it.
    link.client.Disconnect(true);
    std::string answer;
    if (c.answer) {
      ReadFrame(link.server, answer);
      EXPECT_EQ(answer, *c.answer);
    } else {
      EXPECT_THROW(ReadFrame(link.server, answer), TcpClosedError);
    }
    EXPECT_TRUE(session->WaitFinished(5s));
    session.reset();
    // A wrong-size copy stays until a streamed file replaces it; anything but
    // a plain file is cleared out of its way.
    if (c.local == Local::FourBytes) {
      EXPECT_EQ(ReadTextFile(path), "abcd");
    }
    if (c.local == Local::Folder) {
      EXPECT_FALSE(std::filesystem::exists(path));
    }
  }
}

// A transfer that replaces a wrong-size copy, with frames larger than the
// session's read buffer among small ones: the file is stored exactly when the
// end marker comes, and a connection lost anywhere in a frame leaves the old
// copy in place and no scraps.
TEST(StreamedTransfer, StoredExactlyAtItsEndOrNotAtAllWhereverTheConnectionIsLost) {
  std::string big(3 * 1024 * 1024 + 5, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
  auto frame = [](const std::string& payload) {
    char head[4];
    PutFrameLength(head, payload.size());
    return std::string(head, 4) + payload;
  };
  const std::string multicast = R"(<MULTICAST COMMAND="STOP" ADDRESS="239.1.2.3" PORT="5000">)";
  const std::string endMarker = R"(<DATA STATUS="TEXT">)";
  struct Case {
    const char* name;
    std::string wire;  // after the offer
    std::optional<std::string> stored;
  } cases[] = {
      {"whole",
       frame("a") + frame(big) + frame(multicast) + frame("") + frame(big.substr(7, 65536)) +
           frame(endMarker),
       "a" + big + big.substr(7, 65536)},
      {"cut inside a big frame", frame("a") + frame(big).substr(0, 1536 * 1024), std::nullopt},
      {"cut inside a length field", frame("a") + frame(big) + frame("b").substr(0, 2),
       std::nullopt},
      {"cut after the last data frame", frame("a") + frame(big), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Settings.AppFolder = dir.path() + "/";
    const std::string path = dir.path() + "/sounds/x.wav";
    std::filesystem::create_directories(dir.path() + "/sounds");
    WriteTextFile(path, "old copy");
    RecordingHost host;
    Loopback link;
    ServerConnection connection(link.client);
    auto session = CommandSession::Create(connection, host);
    link.Send(R"(<DATA STATUS="AUDIOFILE" FILENAME="x.wav" FILESIZE="9">)");
    std::string answer;
    ReadFrame(link.server, answer);
    ASSERT_EQ(answer, FileNotFoundAnswer);
    link.server.WriteBuffer(c.wire.data(), c.wire.size());
    if (c.stored) {
      ASSERT_TRUE(host.Await([](const HostCalls& h) { return h.played.size() == 1; }, 10s));
      EXPECT_EQ(host.Calls().requests.size(), 1u);
      link.server.Disconnect(true);
    } else {
      link.server.Disconnect(true);
    }
    EXPECT_TRUE(session->WaitFinished(10s));
    session.reset();
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path() + "/sounds"))
      names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"x.wav"});
    const std::string content = ReadTextFile(path);
    EXPECT_EQ(content.size(), c.stored ? c.stored->size() : 8u);
    EXPECT_TRUE(content == c.stored.value_or("old copy")) << "stored bytes differ";
    // Space taken ahead of the data while it came is given back.
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_LE(static_cast<uint64_t>(st.st_blocks) * 512, content.size() + 64 * 1024);
  }
}
