// The real daemon receiving live MP3 on an imperfect network: senders that
// lose, reorder and repeat datagrams themselves, and numbering that runs
// through 65535. Judged on the rendered audio of a 1018 Hz tone (its period
// does not divide a frame, so a lost or swapped frame leaves a trace) and on
// the line each burst ends with.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <thread>

#include "tests/support/Daemon.h"
#include "tests/support/LiveAudioSupport.h"
#include "tests/support/ToneAnalysis.h"

namespace fs = std::filesystem;

namespace {

constexpr int Tone = 1018;

struct LiveDaemon {
  TempDir dir;
  uint16_t port = FreeUdpPort();
  std::unique_ptr<Daemon> daemon;

  LiveDaemon() {
    fs::create_directories(dir.file("render"));
    WriteSettingsFile(dir.path(), {{"ServerIP", "127.0.0.1"},
                                   {"ServerPort", std::to_string(FreeUdpPort())},
                                   {"RealTimeAudio", "1"},
                                   {"RealTimePort", std::to_string(port)},
                                   {"IntercomPort", std::to_string(FreeUdpPort())},
                                   {"EnableRTP", "0"}});
    daemon = std::make_unique<Daemon>(
        dir.path(),
        std::map<std::string, std::string>{{"ORDWYN_AUDIO_SINK", "wav:" + dir.file("render")}});
    daemon->Start();
  }
  // A tone of that length to send, once the daemon listens.
  std::string ToneReady(double seconds) const {
    MakeToneMp3(dir.file("tone.mp3"), Tone, seconds);
    EXPECT_TRUE(daemon->WaitForLog("UDP Thread - Server activated", 10s, 6));
    return dir.file("tone.mp3");
  }
  std::string Target() const { return "127.0.0.1:" + std::to_string(port); }
  std::vector<int16_t> Rendered() const { return ReadWavSamples(dir.file("render/device0.wav")); }
  void Send(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {TOLVANESEND_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = RunProcess(argv, {}, 120s);
    EXPECT_EQ(r.status, 0) << r.output;
  }
  // The figures of the line the burst ended with.
  std::map<std::string, long> EndedFigures() const {
    std::map<std::string, long> f;
    const std::string log = daemon->LogText();
    const auto at = log.rfind("UDP Audio ended: ");
    if (at == std::string::npos) return f;
    const std::string line = log.substr(at, log.find('\n', at) - at);
    static const std::regex item(
        R"(([+-]?\d+) (?:ms )?(packets|lost|reordered|late|duplicated|concealed))");
    for (std::sregex_iterator i(line.begin(), line.end(), item), end; i != end; ++i)
      f[(*i)[2]] = std::stol((*i)[1]);
    return f;
  }
};

// The tone as heard: how long it sounds, its gaps (of 5 ms or more) and clicks.
struct Heard {
  double start = 0, end = 0, sounding = 0;
  int gaps = 0;
  double longestGap = 0;
  int clicks = 0;
};

Heard Judge(const std::vector<int16_t>& samples) {
  const auto mono = MonoSamples(ClipFromS16(samples, 44100, 2));
  Heard h;
  const auto spans = FindSoundSpans(mono, 44100, 0.05, 0.002, 0.005);
  if (spans.empty()) return h;
  h.start = spans.front().start;
  h.end = spans.back().end;
  for (size_t i = 0; i < spans.size(); ++i) {
    h.sounding += spans[i].Length();
    if (i > 0) {
      ++h.gaps;
      h.longestGap = std::max(h.longestGap, spans[i].start - spans[i - 1].end);
    }
  }
  h.clicks = CountClicks(mono, 44100, Tone);
  return h;
}

std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Sends the file as `count` RTP-framed datagrams numbered from `firstSeq`,
// cut anywhere (datagram boundaries need not be frame boundaries), at the
// pace of `seconds` of audio.
void SendCutInto(const std::vector<uint8_t>& mp3, int count, uint16_t firstSeq, double seconds,
                 uint16_t port) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const auto start = std::chrono::steady_clock::now();
  std::vector<uint8_t> d;
  for (int i = 0; i < count; ++i) {
    const size_t from = mp3.size() * size_t(i) / size_t(count);
    const size_t to_ = mp3.size() * size_t(i + 1) / size_t(count);
    const uint16_t seq = uint16_t(firstSeq + i);
    d = {0x80, 14, uint8_t(seq >> 8), uint8_t(seq), 0, 0, 0, 0, 1, 2, 3, 4};
    d.insert(d.end(), mp3.begin() + ptrdiff_t(from), mp3.begin() + ptrdiff_t(to_));
    if (i % 64 == 0)
      std::this_thread::sleep_until(start +
                                    std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::duration<double>(seconds * i / count)));
    ASSERT_EQ(sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              ssize_t(d.size()));
  }
  close(fd);
}

// Numbering that passes 65535 plays on, and nothing is logged for it: a tone
// of frames numbered from 65400, and 70 000 datagrams of a few bytes each.
TEST(ImpairedLive, NumberingThroughTheWrapPlaysWithoutABreak) {
  struct Case {
    const char* name;
    int datagrams;  // 0: one frame per datagram, as tolvanesend sends
  } cases[] = {{"frames numbered from 65400", 0}, {"70 000 datagrams across 65535", 70000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LiveDaemon d;
    const double seconds = 10;
    const std::string tone = d.ToneReady(seconds);
    if (c.datagrams == 0)
      d.Send({"mp3", tone, d.Target(), "--seq", "65400"});
    else
      SendCutInto(ReadBytes(tone), c.datagrams, uint16_t(60000), seconds, d.port);
    ASSERT_TRUE(d.daemon->WaitForLog("UDP Audio ended: ", 10s));
    EXPECT_EQ(d.daemon->Stop(15s), std::optional<int>(0));
    EXPECT_EQ(d.daemon->CountInLog("out of order"), 0);
    EXPECT_EQ(d.daemon->CountInLog("Buffer overflow"), 0);
    EXPECT_EQ(d.daemon->CountInLog("Playing UDP Audio"), 1);
    const auto figures = d.EndedFigures();
    if (c.datagrams) {
      EXPECT_EQ(figures.at("packets"), c.datagrams);
    }
    EXPECT_EQ(figures.at("lost") + figures.at("late") + figures.at("reordered"), 0);
    const Heard h = Judge(d.Rendered());
    EXPECT_EQ(h.gaps, 0);
    // The first datagram only gives the numbering.
    EXPECT_NEAR(h.end - h.start, seconds, 0.1);
  }
}

// Loss, reordering and repeats applied by the sender itself: the tone keeps
// its length (a loss is filled, not closed up), gaps are short and few,
// nothing clicks, and the closing line counts what happened.
TEST(ImpairedLive, LossReorderingAndRepeatsKeepTheTimingWithoutClicks) {
  struct Case {
    const char* name;
    std::vector<std::string> impairment;
    const char* counted;  // the figure that must show it
  } cases[] = {
      {"2 % loss", {"--loss", "0.02"}, "lost"},
      {"10 % swapped with their successor", {"--reorder", "0.1"}, "reordered"},
      {"3 % repeated", {"--repeat", "0.03"}, "duplicated"},
      {"all at once", {"--loss", "0.02", "--reorder", "0.1", "--repeat", "0.03"}, "lost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LiveDaemon d;
    const double seconds = 8;
    std::vector<std::string> args = {"mp3", d.ToneReady(seconds), d.Target(), "--seed", "5"};
    args.insert(args.end(), c.impairment.begin(), c.impairment.end());
    d.Send(args);
    ASSERT_TRUE(d.daemon->WaitForLog("UDP Audio ended: ", 10s));
    EXPECT_EQ(d.daemon->Stop(15s), std::optional<int>(0));
    const auto figures = d.EndedFigures();
    EXPECT_GT(figures.at(c.counted), 0) << d.daemon->LogText();
    const Heard h = Judge(d.Rendered());
    const double frame = 1152.0 / 44100;
    // The length holds to a frame (the first datagram only gives the numbering).
    EXPECT_NEAR(h.end - h.start, seconds - frame, 0.04);
    // A datagram later than the window is lost to the ear too.
    EXPECT_LE(h.gaps, figures.at("lost") + figures.at("late")) << d.daemon->LogText();
    EXPECT_LE(h.longestGap, 0.15);
    EXPECT_GT(h.sounding, h.end - h.start - 2.5 * frame * double(figures.at("lost")) - 0.05);
    EXPECT_LE(h.clicks, 1);  // the tone's abrupt end
    EXPECT_EQ(d.daemon->CountInLog("out of order"), figures.at("late"));
  }
}

}  // namespace
