// The receivers on real loopback sockets, the real main loop and the audio
// engine's memory sink.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <thread>

#include "common/ClientSettings.h"
#include "common/ServiceLog.h"
#include "common/StatusLine.h"
#include "liveaudio/ByteFifo.h"
#include "liveaudio/MulticastChannelReceiver.h"
#include "liveaudio/RtpSpeechReceiver.h"
#include "liveaudio/UnicastLiveReceiver.h"
#include "platform/audio/AudioEngine.h"
#include "platform/audio/AudioOutput.h"
#include "platform/thread/Thread.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/Daemon.h"
#include "tests/support/LiveAudioSupport.h"
#include "tools/livesend/LiveSender.h"

namespace fs = std::filesystem;

namespace {

class LiveReceiverTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    Settings.AppFolder = dir_->path() + "/";
    Settings.LoggingEnabled = true;
    StartServiceLog();
    AudioEngine::Instance().SetSinkForTests("memory");
    AudioError error = AudioError::None;
    output_ = AudioOutput::Open(-1, 44100, error);
    MakeToneMp3(dir_->file("tone440.mp3"), 440, 2.0);
    MakeToneWav(dir_->file("tone1000.wav"), 1000, 1.5);
  }
  static void TearDownTestSuite() {
    output_.reset();
    FlushServiceLog();
    delete dir_;
  }
  void SetUp() override {
    logStart_ = Log().size();
    TakeMemorySinkAudio();
  }

  static std::string Log() {
    FlushServiceLog();
    std::string all;
    std::vector<fs::path> files;
    for (auto& e : fs::directory_iterator(dir_->file("logs"))) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    for (auto& f : files) all += ReadTextFile(f.string());
    return all;
  }
  // The log written since this test began.
  std::string NewLog() const { return Log().substr(logStart_); }
  bool WaitForNewLog(const std::string& text, int count, std::chrono::milliseconds t) const {
    return WaitUntil([&] { return CountInLogText(NewLog(), text) >= count; }, t);
  }

  static std::string Media(const std::string& name) { return dir_->file(name); }

  // Whether the service's status line names `what` among what plays: a burst
  // is on it from the start of its stream until the stream has played out.
  static bool BurstShown(const std::string& what) {
    const std::string text = ServiceStatus().Text() + ";";
    return text.find(" " + what + ";") != std::string::npos ||
           text.find(" " + what + ",") != std::string::npos ||
           text.find(" " + what + " (") != std::string::npos;
  }
  // Waits for a burst of `what` to be shown, then for it to end.
  static bool WaitForBurstEnd(const std::string& what, std::chrono::milliseconds timeout) {
    return WaitUntil([&] { return BurstShown(what); }, timeout) &&
           WaitUntil([&] { return !BurstShown(what); }, timeout);
  }
  static std::string UnicastBurst(uint16_t port) {
    return "live audio on port " + std::to_string(port);
  }
  static std::string MulticastBurst(const std::string& group, uint16_t port) {
    return "multicast audio from " + group + ":" + std::to_string(port);
  }

  static TempDir* dir_;
  static inline std::unique_ptr<AudioOutput> output_;
  size_t logStart_ = 0;
};
TempDir* LiveReceiverTest::dir_ = nullptr;

SendTarget Loopback(uint16_t port) {
  return {"127.0.0.1", port, 1};
}

TEST_F(LiveReceiverTest, UdpThreadPlaysRtpFramedMp3InOneBurst) {
  const uint16_t port = FreeUdpPort();
  auto receiver = UnicastLiveReceiver::Create(port);
  ASSERT_TRUE(WaitForNewLog("UDP Thread - Server activated", 2, 5s));
  Mp3SendOptions o;
  SendMp3File(Media("tone440.mp3"), Loopback(port), o);
  // The stream ends about a second after the last datagram.
  ASSERT_TRUE(WaitUntil(
      [&] {
        return !receiver->Finished() && NewLog().find("Playing UDP Audio") != std::string::npos;
      },
      5s));
  ASSERT_TRUE(WaitForBurstEnd(UnicastBurst(port), 10s));
  const auto audio = SummariseStereo(TakeMemorySinkAudio());
  EXPECT_EQ(CountInLogText(NewLog(), "Playing UDP Audio"), 1);
  EXPECT_NEAR(audio.frequency, 440, 15);
  // Two seconds sent; the first datagram only sets the sequence.
  EXPECT_NEAR(audio.loudSeconds, 2.0, 0.35);
  receiver->TerminateAndWait();
  EXPECT_TRUE(receiver->Stopped());
  EXPECT_EQ(receiver->FatalMessage(), "");
}

TEST_F(LiveReceiverTest, UdpThreadStartsANewBurstAfterAPauseOverOneSecond) {
  const uint16_t port = FreeUdpPort();
  auto receiver = UnicastLiveReceiver::Create(port);
  ASSERT_TRUE(WaitForNewLog("UDP Thread - Server activated", 2, 5s));
  Mp3SendOptions o;
  o.rtp = false;
  o.gaps = {{1.0, 2.5}};  // one second, a pause of 2.5 s, one second
  const auto t0 = std::chrono::steady_clock::now();
  std::thread sender([&] { SendMp3File(Media("tone440.mp3"), Loopback(port), o); });
  ASSERT_TRUE(WaitForNewLog("Playing UDP Audio", 2, 15s));
  const double second =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  sender.join();
  // The second burst begins once the second part's 3000 bytes are in (3.5 s + a little).
  EXPECT_GT(second, 3.3);
  EXPECT_LT(second, 6.0);
  // A pause of under a second does not end a burst.
  Mp3SendOptions shortGap;
  shortGap.rtp = false;
  shortGap.gaps = {{0.5, 0.5}};
  ASSERT_TRUE(WaitForBurstEnd(UnicastBurst(port), 10s));
  SendMp3File(Media("tone440.mp3"), Loopback(port), shortGap);
  // Once the burst has ended no burst can begin without another datagram.
  EXPECT_TRUE(WaitForBurstEnd(UnicastBurst(port), 10s));
  EXPECT_EQ(CountInLogText(NewLog(), "Playing UDP Audio"), 3);
  receiver->TerminateAndWait();
  EXPECT_TRUE(receiver->Stopped());
}

// A burst waits for the prebuffer (3000 bytes), whatever Buffers holds, until
// the settings file is read with a Buffers; from then on the stored value is
// the threshold, and a read that lowers it below what already waits starts
// the burst without another datagram. No receiver writes the setting.
TEST_F(LiveReceiverTest, UdpThreadWaitsForThePrebufferUntilTheSettingsNameBuffers) {
  Settings.Buffers = 12000;
  const uint16_t port = FreeUdpPort();
  auto receiver = UnicastLiveReceiver::Create(port);
  ASSERT_TRUE(WaitForNewLog("UDP Thread - Server activated", 2, 5s));
  const std::vector<uint8_t> mp3 = ReadBinaryFile(Media("tone440.mp3"));
  ASSERT_GT(mp3.size(), 6000u);
  ASSERT_NE(mp3[0], 0x80);  // raw MP3, taken whole
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const auto send = [&](size_t from, size_t size) {
    ::sendto(fd, mp3.data() + from, size, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  };
  // Below the prebuffer nothing starts; only waiting shows that. A settings
  // file without Buffers leaves the prebuffer in force.
  send(0, 2000);
  std::this_thread::sleep_for(600ms);
  ReadSettingsIniContent("[Main]\nRealTimeAudio=1\n");
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(CountInLogText(NewLog(), "Playing UDP Audio"), 0);
  // 3500 bytes: over the prebuffer, far under the stored 12000.
  send(2000, 1500);
  EXPECT_TRUE(WaitForNewLog("Playing UDP Audio", 1, 3s));
  EXPECT_EQ(Settings.Buffers.load(), 12000);
  // The burst runs dry and ends a second after its last datagram.
  ASSERT_TRUE(WaitForBurstEnd(UnicastBurst(port), 10s));
  send(3500, 2000);
  std::this_thread::sleep_for(600ms);  // under the prebuffer: only waiting shows nothing starts
  EXPECT_EQ(CountInLogText(NewLog(), "Playing UDP Audio"), 1);
  ReadSettingsIniContent("[Main]\nBuffers=1500\n");  // as the main loop's read would
  EXPECT_TRUE(WaitForNewLog("Playing UDP Audio", 2, 3s));
  EXPECT_EQ(Settings.Buffers.load(), 1500);
  ::close(fd);
  receiver->TerminateAndWait();
  EXPECT_TRUE(receiver->Stopped());
}

TEST_F(LiveReceiverTest, UdpThreadStopsPromptlyWhilePlayingAndFreesItsPort) {
  const uint16_t port = FreeUdpPort();
  auto receiver = UnicastLiveReceiver::Create(port);
  ASSERT_TRUE(WaitForNewLog("UDP Thread - Server activated", 2, 5s));
  Mp3SendOptions o;
  std::thread sender([&] { SendMp3File(Media("tone440.mp3"), Loopback(port), o); });
  ASSERT_TRUE(WaitForNewLog("Playing UDP Audio", 1, 5s));
  ASSERT_TRUE(WaitUntil([&] { return BurstShown(UnicastBurst(port)); }, 5s));  // its stream plays
  const auto t0 = std::chrono::steady_clock::now();
  receiver->TerminateAndWait();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_TRUE(receiver->Stopped());
  sender.join();
  // The socket is closed: the port can be bound again.
  UdpServer again;
  again.SetDefaultPort(port);
  EXPECT_NO_THROW(again.Activate());
}

TEST_F(LiveReceiverTest, UdpThreadOnATakenPortEndsAndSaysWhy) {
  UdpServer holder;
  holder.Activate();
  auto receiver = UnicastLiveReceiver::Create(holder.BoundPort());
  ASSERT_TRUE(WaitUntil([&] { return receiver->Finished(); }, 5s));
  EXPECT_FALSE(receiver->Stopped());
  EXPECT_NE(receiver->FatalMessage(), "");
  EXPECT_TRUE(WaitForNewLog(
      "UDP Thread - Unable to open port " + std::to_string(holder.BoundPort()) + ": ", 1, 5s));
  EXPECT_EQ(CountInLogText(NewLog(), "Playing UDP Audio"), 0);
}

// Every datagram length a UDP socket can carry, random bytes and every byte 1:
// the receiver neither crashes nor stops, and stops at once when asked.
TEST_F(LiveReceiverTest, UdpThreadSurvivesAnyDatagram) {
  const uint16_t port = FreeUdpPort();
  auto receiver = UnicastLiveReceiver::Create(port);
  ASSERT_TRUE(WaitForNewLog("UDP Thread - Server activated", 2, 5s));
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  int big = 1 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<uint8_t> d(65507);
  uint32_t x = 99;
  for (size_t len = 0; len <= d.size(); len += (len < 40 ? 1 : 1531)) {
    for (auto& b : d) b = uint8_t((x = x * 1664525 + 1013904223) >> 24);
    if (len > 0) d[0] = 0x80;
    if (len > 1) d[1] = uint8_t(len);
    ::sendto(fd, d.data(), len, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    if (len % 8 == 0) std::this_thread::sleep_for(1ms);
  }
  ::sendto(fd, d.data(), 65507, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  ::close(fd);
  std::this_thread::sleep_for(500ms);  // the datagrams handled; nothing tells when
  EXPECT_FALSE(receiver->Finished());
  const auto t0 = std::chrono::steady_clock::now();
  receiver->TerminateAndWait();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_TRUE(receiver->Stopped());
}

TEST_F(LiveReceiverTest, RtpFifoLogsOneLinePerRejectedWrite) {
  ByteFifo fifo(100000, FifoOverflow::LogAndDrop);
  fifo.Write(std::string(99000, 'a'));
  for (int i = 0; i < 3; ++i) fifo.Write(std::string(1001 + i, 'b'));
  fifo.Write(std::string(1000, 'c'));  // fits exactly
  fifo.Write("d");
  FlushServiceLog();
  EXPECT_EQ(CountInLogText(NewLog(), "TVaskFifoBuffer.WriteBuffer - Buffer overflow\r\n"), 4);
  EXPECT_EQ(CountInLogText(NewLog(), "Buffer overflow."), 0);
  EXPECT_EQ(fifo.DataLength(), 100000);
}

TEST_F(LiveReceiverTest, RtpReceiverPlaysMuLawAndGapsDoNotStopIt) {
  const uint16_t port = FreeUdpPort();
  auto receiver = RtpSpeechReceiver::Create(port);
  ASSERT_TRUE(WaitUntil([&] { return receiver->Listening(); }, 5s));
  MuLawSendOptions o;
  o.gaps = {{0.5, 1.0}};  // half a second, a second of nothing, one more second
  std::thread sender([&] { SendMuLawWav(Media("tone1000.wav"), Loopback(port), o); });
  EXPECT_TRUE(WaitUntil([&] { return receiver->Playing(); }, 3s));
  sender.join();
  std::this_thread::sleep_for(1s);  // the speech's tail plays out; nothing tells when
  EXPECT_TRUE(receiver->Playing());
  receiver->Terminate();
  ASSERT_TRUE(receiver->WaitFinished(3s));
  const auto audio = SummariseStereo(TakeMemorySinkAudio());
  EXPECT_NEAR(audio.frequency, 1000, 30);
  // Both parts, the one after the gap included.
  EXPECT_NEAR(audio.loudSeconds, 1.5, 0.3);
}

int ThreadCount() {
  return int(std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator{}));
}

TEST_F(LiveReceiverTest, RtpReceiverLetsItsOutputGoInALongSilenceAndSpeaksAgainAfterIt) {
  const uint16_t port = FreeUdpPort();
  auto receiver = RtpSpeechReceiver::Create(port);
  ASSERT_TRUE(WaitUntil([&] { return receiver->Listening(); }, 5s));
  const int idleThreads = ThreadCount();
  MuLawSendOptions o;
  o.gaps = {{0.5, 5.0}};  // half a second, five of nothing, one more second
  std::thread sender([&] { SendMuLawWav(Media("tone1000.wav"), Loopback(port), o); });
  ASSERT_TRUE(WaitUntil([&] { return receiver->Playing(); }, 2s));
  const int speakingThreads = ThreadCount();
  EXPECT_GT(speakingThreads, idleThreads);  // the output's pull
  // In the silence the pull ends (the sender's own thread is still there).
  EXPECT_TRUE(WaitUntil([&] { return ThreadCount() < speakingThreads; }, 4s));
  sender.join();
  std::this_thread::sleep_for(500ms);  // the speech's tail plays out; nothing tells when
  receiver->Terminate();
  ASSERT_TRUE(receiver->WaitFinished(3s));
  const auto audio = SummariseStereo(TakeMemorySinkAudio());
  EXPECT_NEAR(audio.frequency, 1000, 30);
  EXPECT_NEAR(audio.loudSeconds, 1.5, 0.3);  // the speech after the silence too
}

TEST_F(LiveReceiverTest, RtpReceiverIgnoresOtherPayloadTypesAndShortPackets) {
  const uint16_t port = FreeUdpPort();
  auto receiver = RtpSpeechReceiver::Create(port);
  ASSERT_TRUE(WaitUntil([&] { return receiver->Listening(); }, 5s));
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  uint16_t seq = 1;
  auto send = [&](uint8_t byte1, size_t payload) {
    std::vector<uint8_t> d(12 + payload, 0x10);
    d[0] = 0x80;
    d[1] = byte1;
    // A packet of its own each: the same number twice is one packet repeated.
    d[2] = uint8_t(seq >> 8);
    d[3] = uint8_t(seq);
    d[6] = uint8_t((seq * 160) >> 8);
    d[7] = uint8_t(seq * 160);
    ++seq;
    ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    std::this_thread::sleep_for(2ms);
  };
  for (int i = 0; i < 10; ++i) send(8, 160);   // A-law
  for (int i = 0; i < 10; ++i) send(14, 160);  // MPEG audio
  for (int i = 0; i < 100; ++i) send(0, 0);    // header only
  std::this_thread::sleep_for(300ms);  // none of them may start speech: only waiting shows that
  EXPECT_FALSE(receiver->Playing());
  for (int i = 0; i < 3; ++i) send(0x80, 160);  // marker with PCMU counts
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(receiver->Playing());  // 480 bytes: not yet
  send(0, 160);
  EXPECT_TRUE(WaitUntil([&] { return receiver->Playing(); }, 2s));
  ::close(fd);
  const auto t0 = std::chrono::steady_clock::now();
  receiver->Terminate();
  ASSERT_TRUE(receiver->WaitFinished(3s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
}

TEST_F(LiveReceiverTest, RtpReceiverOnATakenPortLogsAndEnds) {
  UdpServer holder;
  holder.Activate();
  auto receiver = RtpSpeechReceiver::Create(holder.BoundPort());
  ASSERT_TRUE(WaitForNewLog("SIP RTP Client: Unable to open port", 1, 5s));
  EXPECT_TRUE(WaitUntil([&] { return receiver->Finished(); }, 5s));
  EXPECT_FALSE(receiver->Listening());
}

// The nice value of this process's thread named `name`; nullopt when there is none.
std::optional<int> NiceOfThread(const std::string& name) {
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string n;
    std::getline(comm, n);
    if (n != name) continue;
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, id_t(std::stoi(task.path().filename().string())));
    if (errno == 0) return nice;
  }
  return std::nullopt;
}

// Speech keeps a lead of tens of ms; on a busy machine an ordinary thread can
// wait longer than that for a core. The receiver's thread and the socket
// reader it starts run raised, as the live-MP3 receivers' do.
TEST_F(LiveReceiverTest, RtpReceiverAndItsSocketReaderRunRaisedWhereAllowed) {
  bool allowed = false;
  std::thread([&] {
    allowed = ::setpriority(PRIO_PROCESS, id_t(CurrentThreadId()), -1) == 0;
  }).join();
  if (!allowed) GTEST_SKIP() << "this process may not raise a thread's priority";
  const uint16_t port = FreeUdpPort();
  auto receiver = RtpSpeechReceiver::Create(port);
  ASSERT_TRUE(WaitUntil([&] { return receiver->Listening(); }, 5s));
  for (const std::string name : {"rtp ", "rx "}) {
    SCOPED_TRACE(name);
    std::optional<int> nice;
    ASSERT_TRUE(WaitUntil(
        [&] { return (nice = NiceOfThread(name + std::to_string(port))).has_value(); }, 5s));
    EXPECT_LT(*nice, 0);
  }
  EXPECT_EQ(::getpriority(PRIO_PROCESS, id_t(CurrentThreadId())), 0);
}

}  // namespace

namespace {

const char* const kCleanUpLines[] = {
    "MulticastReceiveKest: Freeing multicast thread objects",
    "MulticastReceiveKest: Stopping multicast client",
    "MulticastReceiveKest: Freeing multicast client",
    "MulticastReceiveKest: Freeing MP3 buffer",
    "MulticastReceiveKest: Freeing memory stream",
    "MulticastReceiveKest: Freed multicast thread objects",
};

// True when the lines appear in this order (others may lie between).
bool InOrder(const std::string& log, const std::vector<std::string>& lines) {
  size_t pos = 0;
  for (const auto& l : lines) {
    pos = log.find(l, pos);
    if (pos == std::string::npos) return false;
    pos += l.size();
  }
  return true;
}

TEST_F(LiveReceiverTest, MulticastReceiverPlaysAChannelAndStopsWhilePlaying) {
  if (!InOwnNetworkNamespace()) return;
  const uint16_t port = FreeUdpPort();
  auto receiver = MulticastChannelReceiver::Create("239.1.2.3", port);
  ASSERT_TRUE(WaitForNewLog("UDP Thread - Server activated", 2, 5s));
  EXPECT_TRUE(InOrder(
      NewLog(),
      {"UDP Thread - Activating Multicast server - IP: 239.1.2.3 Port: " + std::to_string(port),
       "UDP Thread - Server activated", "UDP Thread - Activating audio output",
       "UDP Thread - Activating Multicast server", "UDP Thread - Server activated"}));
  Mp3SendOptions o;
  o.mpaHeader = true;
  SendMp3File(Media("tone440.mp3"), {"239.1.2.3", port, 1}, o);
  ASSERT_TRUE(WaitForBurstEnd(MulticastBurst("239.1.2.3", port), 10s));
  auto audio = SummariseStereo(TakeMemorySinkAudio());
  EXPECT_EQ(CountInLogText(NewLog(), "Playing multicast audio"), 1);
  EXPECT_NEAR(audio.frequency, 440, 15);
  EXPECT_NEAR(audio.loudSeconds, 2.0, 0.35);
  EXPECT_EQ(NewLog().find("Error starting"), std::string::npos);
  // A second burst, cut off while it plays.
  std::thread sender([&] { SendMp3File(Media("tone440.mp3"), {"239.1.2.3", port, 1}, o); });
  ASSERT_TRUE(WaitForNewLog("Playing multicast audio", 2, 5s));
  ASSERT_TRUE(WaitUntil([&] { return BurstShown(MulticastBurst("239.1.2.3", port)); }, 5s));
  const auto t0 = std::chrono::steady_clock::now();
  receiver->TerminateAndWait();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  sender.join();
  std::vector<std::string> cleanUp(std::begin(kCleanUpLines), std::end(kCleanUpLines));
  EXPECT_TRUE(InOrder(NewLog(), cleanUp)) << NewLog();
}

// A unicast address is no channel: the receiver ends by itself and says why,
// having bound nothing, so it has nothing to clean up.
TEST_F(LiveReceiverTest, MulticastReceiverRefusesAUnicastAddress) {
  if (!InOwnNetworkNamespace()) return;
  const uint16_t port = FreeUdpPort();
  auto receiver = MulticastChannelReceiver::Create("127.0.0.1", port);
  ASSERT_TRUE(WaitUntil([&] { return receiver->Finished(); }, 5s));
  const std::string why = receiver->FatalMessage();
  EXPECT_NE(why.find("127.0.0.1"), std::string::npos) << why;
  // A socket that does not share its port can still have it.
  UdpServer plain;
  plain.SetDefaultPort(port);
  EXPECT_NO_THROW(plain.Activate());
  EXPECT_EQ(CountInLogText(NewLog(), "MulticastReceiveKest: "), 0);
  EXPECT_EQ(CountInLogText(NewLog(), "Playing multicast audio"), 0);
}

TEST_F(LiveReceiverTest, MulticastReceiverThatCannotListenStaysIdleUntilStopped) {
  if (!InOwnNetworkNamespace()) return;
  UdpServer holder;  // a plain socket on the port, not shared
  holder.Activate();
  for (int32_t port : {int32_t(holder.BoundPort()), 0}) {
    SCOPED_TRACE(port);
    const size_t before = NewLog().size();
    auto receiver = MulticastChannelReceiver::Create("239.1.2.4", port);
    ASSERT_TRUE(WaitForNewLog(
        "MulticastReceiveKest: Error starting multicast listener: ", port == 0 ? 2 : 1, 5s));
    std::this_thread::sleep_for(200ms);  // it must not end by itself: only waiting shows that
    EXPECT_FALSE(receiver->Finished());
    receiver->TerminateAndWait();
    std::vector<std::string> cleanUp(std::begin(kCleanUpLines), std::end(kCleanUpLines));
    EXPECT_TRUE(InOrder(NewLog().substr(before), cleanUp));
  }
}

TEST_F(LiveReceiverTest, MulticastPortMinusOneListensOn65535) {
  if (!InOwnNetworkNamespace()) return;
  auto receiver = MulticastChannelReceiver::Create("239.1.2.5", -1);
  ASSERT_TRUE(WaitForNewLog("UDP Thread - Server activated", 2, 5s));
  EXPECT_TRUE(WaitForNewLog("Port: -1", 1, 1s));
  Mp3SendOptions o;
  o.mpaHeader = true;
  o.rtp = false;
  SendMp3File(Media("tone440.mp3"), {"239.1.2.5", 65535, 1}, o);
  EXPECT_TRUE(WaitForNewLog("Playing multicast audio", 1, 3s));
  EXPECT_EQ(NewLog().find("Error starting"), std::string::npos);
  receiver->TerminateAndWait();
}

// Whether a socket here can be kept to the groups it joined itself
// (IP_MULTICAST_ALL): qemu's user-mode emulator (7.2) does not pass the
// option on to the kernel, so under it every socket on a port hears every group.
bool CanKeepToJoinedGroups() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int off = 0;
  const bool ok = ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof off) == 0;
  ::close(fd);
  return ok;
}

// Two channels on one port: each plays only its own group.
TEST_F(LiveReceiverTest, MulticastChannelsSharingAPortKeepTheirGroupsApart) {
  if (!CanKeepToJoinedGroups())
    GTEST_SKIP()
        << "IP_MULTICAST_ALL is refused here (qemu user-mode emulation passes it on to no kernel); "
           "on a real system it keeps each channel to its group";
  if (!InOwnNetworkNamespace()) return;
  const uint16_t port = FreeUdpPort();
  auto a = MulticastChannelReceiver::Create("239.1.2.6", port);
  auto b = MulticastChannelReceiver::Create("239.1.2.7", port);
  ASSERT_TRUE(WaitForNewLog("UDP Thread - Server activated", 4, 5s));
  Mp3SendOptions o;
  o.rtp = false;
  SendMp3File(Media("tone440.mp3"), {"239.1.2.6", port, 1}, o);
  // The other channel would have begun a burst of its own as this one did,
  // long before this one ends.
  EXPECT_TRUE(WaitForBurstEnd(MulticastBurst("239.1.2.6", port), 10s));
  EXPECT_EQ(CountInLogText(NewLog(), "Playing multicast audio"), 1);
  EXPECT_EQ(NewLog().find("Error starting"), std::string::npos);
  a->TerminateAndWait();
  b->TerminateAndWait();
}

}  // namespace

namespace {

// ffmpeg's RTP muxer: payload type 14 with the 4-byte MPEG audio header, a
// random first sequence number, no marker.
TEST_F(LiveReceiverTest, MulticastReceiverPlaysWhatFfmpegSends) {
  if (!InOwnNetworkNamespace()) return;
  const uint16_t port = FreeUdpPort();
  auto receiver = MulticastChannelReceiver::Create("239.1.2.8", port);
  ASSERT_TRUE(WaitForNewLog("UDP Thread - Server activated", 2, 5s));
  auto r = RunProcess(
      {"/usr/bin/ffmpeg", "-nostdin", "-loglevel", "error", "-re", "-i", Media("tone440.mp3"), "-c",
       "copy", "-f", "rtp", "rtp://239.1.2.8:" + std::to_string(port)},
      {}, 30s);
  ASSERT_EQ(r.status, 0) << r.output;
  ASSERT_TRUE(WaitForBurstEnd(MulticastBurst("239.1.2.8", port), 10s));
  const auto audio = SummariseStereo(TakeMemorySinkAudio());
  EXPECT_EQ(CountInLogText(NewLog(), "Playing multicast audio"), 1);
  EXPECT_NEAR(audio.frequency, 440, 15);
  EXPECT_NEAR(audio.loudSeconds, 2.0, 0.35);
  receiver->TerminateAndWait();
}

}  // namespace

namespace {

// A channel whose datagrams are lost, swapped and repeated on the way: what
// the burst counted is in the line it ends with, and the lost frames were
// filled, so the tone keeps its length.
TEST_F(LiveReceiverTest, MulticastReceiverFillsLossesAndEndsTheBurstWithItsFigures) {
  if (!InOwnNetworkNamespace()) return;
  const uint16_t port = FreeUdpPort();
  auto receiver = MulticastChannelReceiver::Create("239.1.2.9", port);
  ASSERT_TRUE(WaitForNewLog("UDP Thread - Server activated", 2, 5s));
  Mp3SendOptions o;
  o.mpaHeader = true;
  o.impairment = {0.05, 0.1, 0.05, 9};
  const SendReport sent = SendMp3File(Media("tone440.mp3"), {"239.1.2.9", port, 1}, o);
  ASSERT_TRUE(WaitForNewLog("Multicast audio ended: ", 1, 10s));
  const std::string log = NewLog();
  const std::string line = log.substr(log.find("Multicast audio ended: "));
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      line, m,
      std::regex(
          R"(^Multicast audio ended: (\d+) packets, (\d+) lost, (\d+) reordered, (\d+) late, )"
          R"((\d+) duplicated, (\d+) ms concealed, lead (\d+) ms, drift [+-]\d+ ppm)")))
      << line;
  EXPECT_GT(std::stoi(m[2]), 0);  // lost
  EXPECT_GT(std::stoi(m[3]), 0);  // reordered
  EXPECT_GT(std::stoi(m[5]), 0);  // duplicated
  EXPECT_NEAR(std::stoi(m[6]), 26.1 * std::stoi(m[2]), 14);
  EXPECT_GT(std::stoi(m[1]), sent.datagrams * 9 / 10);
  const auto audio = SummariseStereo(TakeMemorySinkAudio());
  EXPECT_NEAR(audio.frequency, 440, 15);
  // Two seconds, less the first datagram, which only gives the numbering.
  EXPECT_NEAR(audio.loudSeconds, 2.0, 0.2);
  receiver->TerminateAndWait();
}

}  // namespace
