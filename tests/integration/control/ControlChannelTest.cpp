// The real daemon against a scripted server on loopback.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <random>

#include "control/ControlProtocol.h"
#include "platform/system/SystemInfo.h"
#include "tests/support/Daemon.h"
#include "tests/support/FakeServer.h"
#include "tests/support/Loopback.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Frames from the daemon are compared with these by exact equality; Answers() drops those equal to
// Ping.
const std::string Ping = std::string(KeepAlivePayload);
const std::string Found = std::string(FileFoundAnswer);
const std::string NotFound = std::string(FileNotFoundAnswer);

std::string Welcome() {
  return R"(<DATA STATUS="WELCOME">)";
}
// The size is passed as text and goes on the wire unchanged.
std::string AudioFile(const std::string& name, const std::string& size) {
  return R"(<DATA STATUS="AUDIOFILE" FILENAME=")" + name + R"(" FILESIZE=")" + size + R"(">)";
}
// The daemon's answer to WELCOME: 16 characters before the computer name and 2 after it, 18 in
// all, as checked at 699.
std::string Identity() {
  return R"(<DATA CLIENTID=")" + NetBiosComputerName() + R"(">)";
}

// A daemon in a folder of its own, told to connect to `server`.
struct ConnectedDaemon {
  TempDir dir;
  FakeServer server;
  std::unique_ptr<Daemon> daemon;

  // An empty serverPort means the fake server's own port. Any other text is written to the
  // settings unchanged, which lets a test give a closed or non-numeric port.
  explicit ConnectedDaemon(std::string serverPort = "",
                           std::map<std::string, std::string> env = {}) {
    if (serverPort.empty()) serverPort = std::to_string(server.Port());
    WriteSettingsFile(dir.path(), {{"ServerIP", "127.0.0.1"},
                                   {"ServerPort", serverPort},
                                   {"RealTimeAudio", "0"},
                                   {"EnableRTP", "0"}});
    // The sounds folder is created empty before the start, so a listing later shows only what the
    // daemon stored there.
    fs::create_directories(dir.file("sounds"));
    daemon = std::make_unique<Daemon>(dir.path(), env);
    daemon->Start();
  }
  // After every test the daemon must stop with exit status 0. On failure the message carries its
  // log and output.
  ~ConnectedDaemon() {
    auto status = daemon->Stop(15s);
    EXPECT_EQ(status, std::optional<int>(0)) << daemon->LogText() << daemon->Output();
  }
  std::string Sound(const std::string& name) const { return dir.file("sounds/" + name); }

  // The answers (frames other than keep-alives) received so far.
  std::vector<std::string> Answers() const {
    // Rebuilt from every frame received so far on each call, so repeated calls see the answers
    // grow.
    std::vector<std::string> out;
    for (const auto& f : server.Frames())
      if (f.payload != Ping) out.push_back(f.payload);
    return out;
  }
  // True once at least n answers have arrived, false when the timeout passes first.
  bool WaitAnswers(size_t n, std::chrono::milliseconds timeout = 10s) const {
    return WaitUntil([&] { return Answers().size() >= n; }, timeout);
  }
  // Once connected, offers a file of `size` bytes that the daemon does not
  // have; true when it asks for it to be streamed.
  bool OfferAbsentFile(const std::string& name, const std::string& size) {
    if (!server.WaitConnections(1, 10s)) return false;
    // The count is taken before sending, so the check looks at the answer to this offer and not at
    // an earlier one.
    const size_t before = Answers().size();
    server.Send(AudioFile(name, size));
    return WaitAnswers(before + 1) && Answers().back() == NotFound;
  }
};

// Sorted, so the comparisons do not depend on the order in which the directory is listed.
std::vector<std::string> SoundFolderNames(const std::string& folder) {
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

TEST(ControlChannel, AnswersEveryWelcomeWithItsIdentity) {
  ConnectedDaemon c;
  ASSERT_TRUE(c.server.WaitConnections(1, 10s)) << c.daemon->LogText();
  c.server.Send(Welcome());
  c.server.Send(Welcome());
  ASSERT_TRUE(c.WaitAnswers(2));
  EXPECT_EQ(c.Answers(), (std::vector<std::string>{Identity(), Identity()}));
  EXPECT_EQ(Identity().size(), 18 + NetBiosComputerName().size());
  EXPECT_TRUE(c.daemon->WaitForLog("Creating thread for connection", 5s));
  EXPECT_TRUE(c.daemon->WaitForEvent("Creating thread for connection", 5s));
}

TEST(ControlChannel, LocalCopyOfTheRightSizeIsFoundOtherwiseReplaced) {
  ConnectedDaemon c;
  // 1000 bytes, the same size the offer below names.
  WriteTextFile(c.Sound("tone.wav"), std::string(1000, 'x'));
  ASSERT_TRUE(c.server.WaitConnections(1, 10s));
  c.server.Send(AudioFile("tone.wav", "1000"));
  ASSERT_TRUE(c.WaitAnswers(1));
  EXPECT_EQ(c.Answers().back(), Found);
  EXPECT_TRUE(fs::exists(c.Sound("tone.wav")));
  EXPECT_TRUE(c.daemon->WaitForLog("TCP: Server requested to play: tone.wav", 5s));
  EXPECT_TRUE(c.daemon->WaitForLog("TCP: Playing local file: tone.wav", 5s));
  EXPECT_TRUE(c.daemon->WaitForLog("ClientThread: Audio output started", 5s));

  // 999 does not match the 1000 bytes on disk, so the copy counts as invalid and is asked for
  // again.
  c.server.Send(AudioFile("tone.wav", "999"));
  ASSERT_TRUE(c.WaitAnswers(2));
  EXPECT_EQ(c.Answers().back(), NotFound);
  EXPECT_TRUE(
      c.daemon->WaitForLog("TCP: Local copy invalid. Streaming file from server: tone.wav", 5s));
  // The old copy stays until the streamed one takes its place.
  EXPECT_EQ(ReadTextFile(c.Sound("tone.wav")), std::string(1000, 'x'));
  // The 999 bytes arrive as one data frame, and the TEXT command after them ends the transfer.
  c.server.Send(std::string(999, 'y'));
  c.server.Send(R"(<DATA STATUS="TEXT">)");
  EXPECT_TRUE(
      WaitUntil([&] { return ReadTextFile(c.Sound("tone.wav")) == std::string(999, 'y'); }, 5s));

  // Absent: asked for, announced in the log.
  c.server.Send(AudioFile("new.mp3", "10"));
  ASSERT_TRUE(c.WaitAnswers(3));
  EXPECT_EQ(c.Answers().back(), NotFound);
  EXPECT_TRUE(c.daemon->WaitForLog("TCP: Streaming file from server: new.mp3", 5s));
}

TEST(ControlChannel, StreamedFileIsStoredWithExactlyTheBytesSentAndPlayed) {
  ConnectedDaemon c;
  ASSERT_TRUE(c.OfferAbsentFile("chime.wav", "12")) << c.daemon->LogText();
  // The first part carries an embedded NUL, and the empty part is a zero-length frame that adds
  // nothing to the file.
  const std::string parts[] = {std::string("RIFF\0\x01", 6), "", std::string(70000, '\x7f')};
  for (const auto& p : parts) c.server.Send(p);
  // A multicast command and a data command without a word do not touch the file.
  c.server.Send(R"(<MULTICAST COMMAND="STOP" ADDRESS="239.1.1.1" PORT="5000">)");
  c.server.Send("<DATA no word here>");
  c.server.Send("tail");
  c.server.Send(R"(<DATA STATUS="TEXT">)");
  ASSERT_TRUE(c.daemon->WaitForLog("ClientThread: Audio output started", 10s))
      << c.daemon->LogText();
  // 6 + 70000 + 4 = 70010 bytes. The offered size of 12 does not limit what is stored.
  const std::string expected = parts[0] + parts[2] + "tail";
  EXPECT_TRUE(ReadTextFile(c.Sound("chime.wav")) == expected) << "stored bytes differ";
  // Only the finished file is in the folder, with no other file beside it.
  EXPECT_EQ(SoundFolderNames(c.dir.file("sounds")), std::vector<std::string>{"chime.wav"});
  // The format is text now: later data frames are dropped, nothing else is stored.
  c.server.Send("stray");
  c.server.Send(R"(<DATA STATUS="TEXT">)");
  c.server.Send(Welcome());
  // Two answers means the NotFound for the offer plus the identity for this Welcome, so stray and
  // TEXT were handled before it.
  ASSERT_TRUE(c.WaitAnswers(2));
  EXPECT_TRUE(ReadTextFile(c.Sound("chime.wav")) == expected) << "stored file changed";
}

// Some megabytes in frames of very different sizes, several larger than the
// daemon reads at once, with a command among them: stored byte for byte.
TEST(ControlChannel, AFileInFramesOfEverySizeIsStoredByteForByte) {
  ConnectedDaemon c;
  ASSERT_TRUE(c.OfferAbsentFile("mixed.wav", "7000000")) << c.daemon->LogText();
  // A fixed seed makes the 7000000 bytes the same on every run.
  std::mt19937 rng(99);
  std::string content(7000000, '\0');
  for (auto& ch : content) ch = static_cast<char>(rng());
  // The sizes repeat in this order. One round is 1+3145729+0+65536+17+1048573+4+2097152 = 6357012
  // bytes. The next round adds 1 byte, then 642987 bytes instead of 3145729, reaching 7000000 at i
  // = 9.
  const size_t sizes[] = {1,  3 * 1024 * 1024 + 1, 0, 65536,
                          17, 1024 * 1024 - 3,     4, 2 * 1024 * 1024};
  size_t at = 0;
  for (size_t i = 0; at < content.size(); ++i) {
    const size_t n = std::min(sizes[i % std::size(sizes)], content.size() - at);
    c.server.Send(content.substr(at, n));
    at += n;
    // The command comes right after the fourth frame, the 65536-byte one.
    if (i == 3) c.server.Send(R"(<MULTICAST COMMAND="STOP" ADDRESS="239.1.1.1" PORT="5000">)");
  }
  c.server.Send(R"(<DATA STATUS="TEXT">)");
  ASSERT_TRUE(c.daemon->WaitForLog("ClientThread: Audio output started", 20s))
      << c.daemon->LogText();
  const std::string stored = ReadTextFile(c.Sound("mixed.wav"));
  EXPECT_EQ(stored.size(), content.size());
  EXPECT_TRUE(stored == content) << "stored bytes differ";
  EXPECT_EQ(SoundFolderNames(c.dir.file("sounds")), std::vector<std::string>{"mixed.wav"});
}

TEST(ControlChannel, KeepAliveEveryTurnButNotWhileAnAbsentFileIsAwaited) {
  ConnectedDaemon c;
  ASSERT_TRUE(c.server.WaitConnections(1, 10s));
  // The time of the first connection, which the timing of the first keep-alive is measured from.
  const auto connected = c.server.ConnectedAt(1);
  auto isPing = [](const FakeServer::Frame& f) { return f.payload == Ping; };
  auto pings = c.server.WaitFrames(isPing, 2, 15s);
  ASSERT_EQ(pings.size(), 2u);
  const auto first = pings[0].at - connected;
  const auto gap = pings[1].at - pings[0].at;
  // The first keep-alive comes 4 to 9 s after connecting, and the next one 2 to 5 s after that.
  EXPECT_GT(first, 4s);
  EXPECT_LT(first, 9s);
  EXPECT_GT(gap, 2s);
  EXPECT_LT(gap, 5s);

  // A 4-byte file the daemon does not have, so it answers NotFound and waits for the data.
  c.server.Send(AudioFile("absent.wav", "4"));
  ASSERT_TRUE(c.WaitAnswers(1));
  const auto asked = Clock::now();
  // The 200 ms slack covers a keep-alive that was already in flight when the offer was answered.
  std::this_thread::sleep_for(7s);
  for (const auto& f : c.server.Frames())
    EXPECT_FALSE(f.payload == Ping && f.at > asked + 200ms) << "keep-alive during the transfer";

  // Exactly the 4 bytes offered, then TEXT ends the transfer.
  c.server.Send("abcd");
  c.server.Send(R"(<DATA STATUS="TEXT">)");
  const auto ended = Clock::now();
  auto resumed = c.server.WaitFrames(
      [&](const FakeServer::Frame& f) { return f.payload == Ping && f.at > ended; }, 1, 8s);
  EXPECT_EQ(resumed.size(), 1u) << "no keep-alive after the transfer";

  // A wrong-size copy is deleted and asked for; keep-alives go on meanwhile.
  c.server.Send(AudioFile("absent.wav", "5"));
  ASSERT_TRUE(c.WaitAnswers(2));
  EXPECT_EQ(c.Answers().back(), NotFound);
  // Unlike an absent file, the stream that replaces a wrong-size copy lets the keep-alives go on.
  const auto asked2 = Clock::now();
  auto during = c.server.WaitFrames(
      [&](const FakeServer::Frame& f) { return f.payload == Ping && f.at > asked2; }, 1, 8s);
  EXPECT_EQ(during.size(), 1u) << "no keep-alive while a wrong-size copy is streamed";
}

TEST(ControlChannel, ServerClosingGivesANewSessionInTheSamePass) {
  ConnectedDaemon c;
  ASSERT_TRUE(c.server.WaitConnections(1, 10s));
  c.server.Send(Welcome());
  ASSERT_TRUE(c.WaitAnswers(1));
  // The second connection is timed from the moment the server closes the first.
  c.server.CloseConnection();
  const auto closed = Clock::now();
  ASSERT_TRUE(c.server.WaitConnections(2, 10s));
  // Found at the next test (at most one turn), reconnected in that pass: well
  // under the two turns a reconnection in the following pass would take.
  EXPECT_LT(c.server.ConnectedAt(2) - closed, 4500ms);
  // The new session answers WELCOME just as the first one did.
  c.server.Send(Welcome());
  ASSERT_TRUE(c.WaitAnswers(2));
  EXPECT_EQ(c.Answers().back(), Identity());
  EXPECT_TRUE(c.daemon->WaitForLog("Creating thread for connection", 5s, 2));
}

TEST(ControlChannel, UnreachableServerIsReportedAtEveryAttempt) {
  // A loopback port that is free at this moment, so connecting to it is refused.
  const int closedPort = FreeLoopbackPort();
  struct Case {
    std::string port;
    std::string line;
  } cases[] = {
      {std::to_string(closedPort),
       "Client Not Connected:127.0.0.1 : " + std::to_string(closedPort) +
           " : Connect failed: Connection refused"},
      {"abc", "Client Not Connected:127.0.0.1 : abc : Host name is empty."},
  };
  std::vector<std::unique_ptr<ConnectedDaemon>> daemons;
  for (const auto& cs : cases) {
    // One at a time through the single-instance check, then side by side.
    daemons.push_back(std::make_unique<ConnectedDaemon>(cs.port));
    EXPECT_TRUE(daemons.back()->daemon->WaitForLog(cs.line, 10s))
        << daemons.back()->daemon->LogText() << daemons.back()->daemon->Output();
  }
  for (size_t i = 0; i < daemons.size(); ++i) {
    // Three reports of the same line from each daemon show that every attempt is reported, not
    // only the first.
    EXPECT_TRUE(daemons[i]->daemon->WaitForLog(cases[i].line, 15s, 3))
        << daemons[i]->daemon->LogText();
    // Neither fake server ever saw a connection.
    EXPECT_EQ(daemons[i]->server.Connections(), 0);
  }
}

TEST(ControlChannel, FileNamesThatLeaveTheSoundsFolderAreRefusedUnanswered) {
  ConnectedDaemon c;
  ASSERT_TRUE(c.server.WaitConnections(1, 10s));
  // Read before the offers, so 881 can show that the settings file is unchanged.
  const std::string ini = ReadTextFile(c.dir.file("tolvane.ini"));
  // Also what would leave the folder, or not be a plain file, on Windows: the
  // same answer on both editions.
  for (std::string name : {"../tolvane.ini", "..", ".", "a/b.wav", "..\\x.wav", "/etc/hostname",
                           "C:x.wav", "\\\\srv\\share\\x.wav", "x.wav:evil", "x.wav.", "x.wav ",
                           "CON", "nul.wav", "Com1.mp3", "lpt9.wav"}) {
    // Each name is followed by data and TEXT, as a real transfer would be; any name that got
    // through would store "evil" somewhere.
    c.server.Send(AudioFile(name, "4"));
    c.server.Send("evil");
    c.server.Send(R"(<DATA STATUS="TEXT">)");
    EXPECT_TRUE(c.daemon->WaitForLog("TCP: Refused file name: " + name, 5s)) << name;
  }
  c.server.Send(Welcome());
  ASSERT_TRUE(c.WaitAnswers(1));
  // The only answer is the identity for the Welcome, so no refused offer got an answer.
  EXPECT_EQ(c.Answers(), std::vector<std::string>{Identity()});
  EXPECT_EQ(ReadTextFile(c.dir.file("tolvane.ini")), ini);
  EXPECT_TRUE(SoundFolderNames(c.dir.file("sounds")).empty());
  // "a/b.wav" did not create a folder named a.
  EXPECT_FALSE(fs::exists(c.dir.file("a")));
  EXPECT_EQ(c.daemon->CountInLog("TCP: Server requested to play:"), 0);
}

TEST(ControlChannel, InsaneFrameLengthsEndTheSessionAndTheClientReconnects) {
  struct Case {
    std::string head;
    std::string line;
  } cases[] = {
      {std::string("\xff\xff\xff\xff", 4), "TCP: Invalid frame length received: -1"},
      {std::string("\x7f\xff\xff\xff", 4), "TCP: Invalid frame length received: 2147483647"},
  };
  ConnectedDaemon c;
  int connection = 1;
  for (const auto& cs : cases) {
    ASSERT_TRUE(c.server.WaitConnections(connection, 10s));
    // The frame length is read from 4 big-endian bytes as a signed number: ff ff ff ff gives -1
    // and 7f ff ff ff gives 2147483647.
    c.server.SendRaw(cs.head);
    EXPECT_TRUE(c.daemon->WaitForLog(cs.line, 5s));
    // Each bad length ends the session, and the daemon reconnects, so the connection count rises
    // by one.
    EXPECT_TRUE(c.server.WaitConnections(++connection, 10s)) << cs.line;
  }
  c.server.Send(Welcome());
  ASSERT_TRUE(c.WaitAnswers(1));
  EXPECT_EQ(c.Answers().back(), Identity());
}

TEST(ControlChannel, SurvivesGarbageAndACloseInTheMiddleOfATransfer) {
  ConnectedDaemon c;
  ASSERT_TRUE(c.server.WaitConnections(1, 10s));
  // Truncated attributes, non-numeric numbers, an empty file name, a cut-off command and bare
  // NULs.
  const std::string nasty[] = {
      R"(<MULTICAST COMMAND="START" ADDRESS="239.0.0.1" PORT="17a" VOLUME="x" PRIORITY=")",
      R"(<DATA STATUS="AUDIOFILE" FILENAME="x.mp3" FILESIZE="12kB">)",
      R"(<DATA STATUS="AUDIOFILE" FILENAME="x.mp3" FILESIZE=")",
      R"(<DATA STATUS="AUDIOFILE" FILENAME="" FILESIZE="3">)",
      R"(<DATA STATUS="AUDIO)",
      R"(<DATA ")",
      "<MULTICAST",
      std::string("\0\0\0", 3),
  };
  for (const auto& n : nasty) c.server.Send(n);
  // The log line carries the whole payload after its text.
  EXPECT_TRUE(c.daemon->WaitForLog("Invalid port received: " + nasty[0], 5s));
  EXPECT_TRUE(c.daemon->WaitForLog("Invalid volume received: " + nasty[0], 5s));
  EXPECT_TRUE(c.daemon->WaitForLog("TCP: Invalid file size received: 12kB", 5s));
  // About 10 MB of random frames.
  std::mt19937 rng(1234);
  size_t sent = 0;
  // About 10 MiB in frames of up to 65535 random bytes.
  while (sent < 10 * 1024 * 1024) {
    std::string payload(rng() % 65536, '\0');
    for (auto& ch : payload) ch = static_cast<char>(rng());
    c.server.Send(payload);
    sent += payload.size();
  }
  // TEXT closes any transfer a random frame may have left open, so the Welcome is answered.
  c.server.Send(R"(<DATA STATUS="TEXT">)");
  c.server.Send(Welcome());
  // 30 s lets the daemon work through the backlog of random frames.
  ASSERT_TRUE(c.WaitAnswers(1, 30s));
  EXPECT_EQ(c.Answers().back(), Identity());

  // A transfer cut off by the server: nothing is stored, no scraps are left.
  c.server.Send(AudioFile("cut.wav", "100"));
  ASSERT_TRUE(c.WaitAnswers(2));
  c.server.Send(std::string(40, 'a'));
  // The header announces 64 bytes (0x40), but only 4 follow before the close cuts the frame off.
  c.server.SendRaw(
      std::string("\x00\x00\x00\x40"
                  "half",
                  8));
  c.server.CloseConnection();
  ASSERT_TRUE(c.server.WaitConnections(2, 10s));
  c.server.Send(Welcome());
  ASSERT_TRUE(c.WaitAnswers(3));
  // Neither the 40 bytes already sent nor a partial file are left behind.
  EXPECT_TRUE(SoundFolderNames(c.dir.file("sounds")).empty());
  // The daemon is still running after all of the garbage and the cut-off transfer.
  EXPECT_TRUE(c.daemon->Running());
}
