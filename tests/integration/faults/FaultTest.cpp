// The real daemon under faults it cannot prevent: full or read-only disks, a
// server that vanishes or never reads, a stopped process, a settings file
// that is no settings file. Disks are small tmpfs mounts in a mount namespace
// of the test's own, the vanished server packets dropped by nft in a network
// namespace of its own; both need root.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <thread>

#include "control/ControlProtocol.h"
#include "tests/support/Daemon.h"
#include "tests/support/FakeServer.h"
#include "tests/support/LiveAudioSupport.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

const std::string NotFound = std::string(FileNotFoundAnswer);
const std::string Found = std::string(FileFoundAnswer);

std::string AudioFile(const std::string& name, size_t size) {
  return R"(<DATA STATUS="AUDIOFILE" FILENAME=")" + name + R"(" FILESIZE=")" +
         std::to_string(size) + R"(">)";
}
std::string Welcome() {
  return R"(<DATA STATUS="WELCOME">)";
}

// From here on this test process (and the daemons it starts) has mounts of its
// own; false when that is not allowed (not root).
bool OwnMountNamespace() {
  static bool done = false;
  if (done) return true;
  if (::unshare(CLONE_NEWNS) != 0) return false;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  return done = true;
}

// A tmpfs of `bytes` on `folder`, removed with this object.
class SmallDisk {
 public:
  SmallDisk(const std::string& folder, size_t bytes) : folder_(folder) {
    fs::create_directories(folder);
    const std::string options = "size=" + std::to_string(bytes);
    mounted_ = ::mount("ordwyn-test", folder.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  // Takes every free byte with one file.
  void Fill() {
    std::ofstream out(Filler(), std::ios::binary);
    const std::string block(4096, 'f');
    while (out.write(block.data(), block.size()) && out.flush()) {
    }
  }
  void Free() { fs::remove(Filler()); }
  bool MakeReadOnly() {
    return ::mount(nullptr, folder_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
  }

 private:
  std::string Filler() const { return folder_ + "/filler.log.part"; }
  std::string folder_;
  bool mounted_ = false;
};

// A daemon in a folder of its own, connected to a scripted server.
struct ServedDaemon {
  TempDir dir;
  FakeServer server;
  std::unique_ptr<Daemon> daemon;

  void Start() {
    WriteSettings(server.Port());
    fs::create_directories(dir.file("sounds"));
    daemon = std::make_unique<Daemon>(dir.path());
    daemon->Start();
  }
  void WriteSettings(int port) {
    WriteSettingsFile(dir.path(), {{"ServerIP", "127.0.0.1"},
                                   {"ServerPort", std::to_string(port)},
                                   {"RealTimeAudio", "0"},
                                   {"EnableRTP", "0"}});
  }
  std::vector<std::string> Answers() const {
    std::vector<std::string> out;
    for (const auto& f : server.Frames())
      if (f.payload != KeepAlivePayload) out.push_back(f.payload);
    return out;
  }
  bool WaitAnswer(const std::string& answer, size_t count,
                  std::chrono::milliseconds timeout = 10s) const {
    return WaitUntil(
        [&] {
          auto a = Answers();
          return static_cast<size_t>(std::count(a.begin(), a.end(), answer)) >= count;
        },
        timeout);
  }
  void StopCleanly() {
    EXPECT_EQ(daemon->Stop(15s), std::optional<int>(0)) << daemon->LogText() << daemon->Output();
  }
};

}  // namespace

// A streamed file that the sounds folder cannot take: the older copy of that
// name stays, the log and the journal say why, and the session goes on.
TEST(Faults, StreamedFileOntoAFullOrReadOnlySoundsFolder) {
  if (!OwnMountNamespace()) GTEST_SKIP() << "needs root for a mount namespace";
  for (bool readOnly : {false, true}) {
    SCOPED_TRACE(readOnly ? "read-only" : "full");
    ServedDaemon d;
    SmallDisk disk(d.dir.file("sounds"), 256 * 1024);
    ASSERT_TRUE(disk.mounted());
    const std::string old(1000, 'o');
    WriteTextFile(d.dir.file("sounds/tone.wav"), old);
    if (readOnly) {
      ASSERT_TRUE(disk.MakeReadOnly());
    } else {
      disk.Fill();
    }
    d.Start();
    ASSERT_TRUE(d.server.WaitConnections(1, 10s));
    d.server.Send(AudioFile("tone.wav", 300000));
    ASSERT_TRUE(d.WaitAnswer(NotFound, 1));
    for (int i = 0; i < 5; ++i) d.server.Send(std::string(60000, 'n'));
    d.server.Send(R"(<DATA STATUS="TEXT">)");
    EXPECT_TRUE(d.daemon->WaitForLog("ClientThread: Unable to store streamed file: ", 10s))
        << d.daemon->LogText();
    EXPECT_TRUE(d.daemon->WaitForEvent("Unable to store streamed file", 5s))
        << d.daemon->EventLogText();
    EXPECT_EQ(ReadTextFile(d.dir.file("sounds/tone.wav")), old);
    d.server.Send(Welcome());
    EXPECT_TRUE(WaitUntil([&] { return d.Answers().size() >= 2; }, 10s));  // the identity
    EXPECT_TRUE(d.daemon->Running());
    d.StopCleanly();
  }
}

// logs/ on a full disk: the daemon goes on obeying; once there is room the
// log is written again, and the journal tells of both.
TEST(Faults, FullLogDiskIsSurvivedAndTheLogComesBack) {
  if (!OwnMountNamespace()) GTEST_SKIP() << "needs root for a mount namespace";
  ServedDaemon d;
  SmallDisk disk(d.dir.file("logs"), 512 * 1024);
  ASSERT_TRUE(disk.mounted());
  fs::create_directories(d.dir.file("sounds"));
  WriteTextFile(d.dir.file("sounds/here.wav"), std::string(100, 'h'));
  d.Start();
  ASSERT_TRUE(d.server.WaitConnections(1, 10s));
  ASSERT_TRUE(d.daemon->WaitForLog("Creating thread for connection", 10s));
  disk.Fill();
  // Enough lines to need more than the page the log file ends in.
  for (int i = 0; i < 60; ++i) {
    d.server.Send(AudioFile("here.wav", 100));
    ASSERT_TRUE(d.WaitAnswer(Found, i + 1)) << d.daemon->EventLogText();
  }
  EXPECT_TRUE(d.daemon->WaitForEvent("Unable to write to log file", 10s))
      << d.daemon->EventLogText();
  EXPECT_TRUE(d.daemon->Running());
  disk.Free();
  EXPECT_TRUE(d.daemon->WaitForEvent("is written again", 10s)) << d.daemon->EventLogText();
  d.server.Send(AudioFile("after.wav", 5));
  EXPECT_TRUE(d.daemon->WaitForLog("TCP: Server requested to play: after.wav", 10s))
      << d.daemon->LogText();
  EXPECT_TRUE(d.daemon->WaitForLog("lines lost while the log could not be written", 5s));
  d.StopCleanly();
}

// The server vanishes (packets dropped, no reset) while the client waits for
// a streamed file and so sends nothing: keep-alive probes notice it, the loss
// is logged, and the client connects again once the server is back.
TEST(Faults, VanishedServerIsNoticedWhileAFileIsAwaited) {
  if (!InOwnNetworkNamespace()) return;
  ServedDaemon d;
  d.Start();
  ASSERT_TRUE(d.server.WaitConnections(1, 10s));
  d.server.Send(AudioFile("absent.wav", 10));
  ASSERT_TRUE(d.WaitAnswer(NotFound, 1));
  const std::string port = std::to_string(d.server.Port());
  auto nft =
      RunProcess({"/bin/sh", "-c",
                  "nft add table inet ordwyn && "
                  "nft add chain inet ordwyn drops '{ type filter hook input priority 0; }' && "
                  "nft add rule inet ordwyn drops tcp dport " +
                      port +
                      " drop && "
                      "nft add rule inet ordwyn drops tcp sport " +
                      port + " drop"});
  ASSERT_EQ(nft.status, 0) << nft.output;
  const auto cut = Clock::now();
  ASSERT_TRUE(d.daemon->WaitForLog("TCP: Connection lost, the server stopped answering", 40s))
      << d.daemon->LogText();
  const double noticed = std::chrono::duration<double>(Clock::now() - cut).count();
  EXPECT_LT(noticed, 25.0);  // about 11-15 s; wide margin for a loaded machine
  RecordProperty("noticed_after_seconds", std::to_string(noticed));
  ASSERT_EQ(RunProcess({"/usr/sbin/nft", "delete", "table", "inet", "ordwyn"}).status, 0);
  // The server's end of the dead connection never heard of its end.
  d.server.CloseConnection();
  EXPECT_TRUE(d.server.WaitConnections(2, 20s)) << d.daemon->LogText();
  d.StopCleanly();
}

// A server that takes the connection and never reads: answers pile up until
// the client's sending blocks. Live audio and the settings watch go on, and the
// daemon still ends within 3 s.
TEST(Faults, ServerThatNeverReads) {
  // A listener with a small receive buffer that never reads.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  int small = 4096;
  ::setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  ASSERT_EQ(::listen(listener, 4), 0);

  TempDir dir;
  const uint16_t realtime = FreeUdpPort();
  const auto settings = [&](uint16_t rt) {
    WriteSettingsFile(dir.path(), {{"ServerIP", "127.0.0.1"},
                                   {"ServerPort", std::to_string(ntohs(a.sin_port))},
                                   {"RealTimeAudio", "1"},
                                   {"RealTimePort", std::to_string(rt)},
                                   {"IntercomPort", std::to_string(FreeUdpPort())},
                                   {"EnableRTP", "0"}});
  };
  settings(realtime);
  Daemon daemon(dir.path());
  daemon.Start();
  const int conn = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(conn, 0);
  // Every WELCOME is answered: WELCOMEs until the client takes no more, so
  // its answers fill the buffers of both ends and its sending blocks.
  std::string welcomes;
  for (int i = 0; i < 10000; ++i) {
    const std::string w = Welcome();
    const uint32_t n = static_cast<uint32_t>(w.size());
    welcomes += {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                 static_cast<char>(n)};
    welcomes += w;
  }
  size_t sentBytes = 0, at = 0;
  auto lastProgress = Clock::now();
  while (Clock::now() - lastProgress < 1500ms) {
    const ssize_t n =
        ::send(conn, welcomes.data() + at, welcomes.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sentBytes += static_cast<size_t>(n);
      at = (at + static_cast<size_t>(n)) % welcomes.size();
      lastProgress = Clock::now();
    } else {
      ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << std::strerror(errno);
      std::this_thread::sleep_for(10ms);
    }
  }
  RecordProperty("welcome_bytes_taken", std::to_string(sentBytes));

  MakeToneMp3(dir.file("tone.mp3"), 440, 1.0);
  auto sent = RunProcess(
      {TOLVANESEND_BIN, "mp3", dir.file("tone.mp3"), "127.0.0.1:" + std::to_string(realtime)});
  EXPECT_EQ(sent.status, 0) << sent.output;
  EXPECT_TRUE(daemon.WaitForLog("Playing UDP Audio", 5s)) << daemon.LogText();
  const uint16_t moved = FreeUdpPort();
  settings(moved);
  EXPECT_TRUE(
      daemon.WaitForLog("Creating UDP Listener Thread: Port: " + std::to_string(moved), 10s))
      << daemon.LogText();
  const auto stop = Clock::now();
  EXPECT_EQ(daemon.Stop(10s), std::optional<int>(0)) << daemon.LogText();
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - stop).count(), 3.0);
  ::close(conn);
  ::close(listener);
}

// Stopped for longer than the server waits for keep-alives, then continued:
// the client serves again, on the old connection or a new one.
TEST(Faults, StoppedAndContinued) {
  ServedDaemon d;
  d.Start();
  ASSERT_TRUE(d.server.WaitConnections(1, 10s));
  d.daemon->Signal(SIGSTOP);
  std::this_thread::sleep_for(12s);
  d.daemon->Signal(SIGCONT);
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(WaitUntil(
      [&] {
        try {
          d.server.Send(Welcome());
        } catch (const std::exception&) {
        }
        return d.Answers().size() >= 1;
      },
      15s))
      << d.daemon->LogText();
  EXPECT_TRUE(d.daemon->Running());
  d.StopCleanly();
}

// tolvane.ini replaced by what no settings program writes: the daemon keeps
// its settings and its connection, and takes a sound file again at once.
TEST(Faults, SettingsFileThatIsNoSettingsFile) {
  struct Case {
    const char* name;
    std::function<void(const std::string& ini)> make;
  } cases[] = {
      {"50 MB of garbage",
       [](const std::string& ini) {
         std::ofstream out(ini + ".new", std::ios::binary);
         std::mt19937 random(7);
         std::vector<uint32_t> block(1 << 16);
         for (int i = 0; i < 200; ++i) {
           for (auto& w : block) w = random();
           out.write(reinterpret_cast<const char*>(block.data()),
                     static_cast<std::streamsize>(block.size() * 4));
         }
         out.close();
         fs::rename(ini + ".new", ini);
       }},
      {"a symlink loop",
       [](const std::string& ini) {
         fs::remove(ini);
         fs::create_symlink(ini + ".loop", ini);
         fs::create_symlink(ini, ini + ".loop");
       }},
      {"a folder",
       [](const std::string& ini) {
         fs::remove(ini);
         fs::create_directories(ini + "/sub");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServedDaemon d;
    d.Start();
    ASSERT_TRUE(d.server.WaitConnections(1, 10s));
    const std::string ini = d.dir.file("tolvane.ini");
    c.make(ini);
    std::this_thread::sleep_for(3s);
    EXPECT_TRUE(d.daemon->Running());
    EXPECT_EQ(d.server.Connections(), 1) << d.daemon->LogText();
    d.server.Send(Welcome());
    EXPECT_TRUE(WaitUntil([&] { return d.Answers().size() >= 1; }, 10s));
    // A good file again, naming another server: taken up at once.
    FakeServer other;
    fs::remove_all(ini);
    fs::remove(ini + ".loop");
    d.WriteSettings(other.Port());
    EXPECT_TRUE(other.WaitConnections(1, 10s)) << d.daemon->LogText();
    d.StopCleanly();
  }
}

// Texts from the server go into the log escaped and cut: no forged lines, and
// a megabyte of payload costs a line of a few hundred bytes.
TEST(Faults, ReceivedTextsCannotForgeOrFloodTheLog) {
  ServedDaemon d;
  d.Start();
  ASSERT_TRUE(d.server.WaitConnections(1, 10s));
  const std::string forged = "\r\n2024-01-31 14:05:09 TCP: Forged line";
  const std::string frame = R"(<MULTICAST COMMAND="STOP" ADDRESS="239.1.1.1" PORT="1)" + forged +
                            "\" " + std::string(2'000'000, 'z') + ">";
  d.server.Send(frame);
  d.server.Send(AudioFile("a" + forged + ".wav", 10));
  // A control character keeps a name out of the sounds folder; the line that
  // refuses it shows the name escaped.
  ASSERT_TRUE(d.daemon->WaitForLog("TCP: Refused file name: ", 10s)) << d.daemon->LogText();
  const std::string log = d.daemon->LogText();
  EXPECT_EQ(log.find(forged), std::string::npos) << log;
  EXPECT_NE(
      log.find(
          R"(Invalid port received: <MULTICAST COMMAND="STOP" ADDRESS="239.1.1.1" PORT="1\r\n2024-01-31)"),
      std::string::npos)
      << log;
  EXPECT_NE(log.find("... (cut, " + std::to_string(frame.size()) + " bytes)"), std::string::npos);
  EXPECT_NE(log.find("TCP: Refused file name: a\\r\\n2024-01-31 14:05:09 TCP: Forged line.wav\r\n"),
            std::string::npos);
  EXPECT_LT(log.size(), 20000u);
  d.StopCleanly();
}
