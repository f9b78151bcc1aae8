// Live MP3 on an imperfect network: the daemon beside GStreamer's
// rtpjitterbuffer (default latency and latency=80) on the identical impaired
// stream. The sender applies the impairment itself, per datagram and from a
// seeded generator (random loss, a delay of 40 +- 30 ms that reorders, a clock
// running fast or slow), and sends every surviving datagram at the same
// instant to the three receivers. The daemon takes RTP-framed MP3 on its
// real-time port (12-byte header); GStreamer takes the same datagrams as RTP
// MPEG audio (RFC 2250, with the 4-byte MPEG audio header behind it), which is
// the packetisation of a multicast channel. Printed for each: tone time
// present, gaps and their length, clicks, and how the lead changed from the
// start to the end (the tone's rendered length minus its length by the
// sender's clock: the daemon renders by the system clock, GStreamer by its
// buffer times with audiorate filling holes).
// --drift-only runs the two drift rows alone (--ppm +1000 or -1000: one of
// them) on a tone with a 200 ms silence every 10 s, judges the renderings
// while they grow and prints each minute's lead (min/max; the sound after a
// silence against the sender's time of it, the codec's delay included), gaps
// and clicks, holding no more than a minute of sound however long it runs.
// --daemon-only leaves GStreamer out.
// Prints figures; never fails.
//   build/bench/impaired_mp3_bench [SECONDS=40] [DRIFT_SECONDS=180] [SEED=1]
//       [--drift-only [--ppm +1000|-1000]] [--daemon-only]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <regex>
#include <thread>

#include "bench/RenderFollower.h"
#include "platform/thread/Thread.h"
#include "tests/support/Daemon.h"
#include "tests/support/LiveAudioSupport.h"
#include "tests/support/ToneAnalysis.h"
#include "tools/livesend/MpegAudio.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr int Tone = 1018;

struct Impairment {
  const char* name;
  double loss = 0;
  double delayMs = 0, jitterMs = 0;
  double ppm = 0;
  bool drift = false;  // runs for the drift length
};

struct Heard {
  double seconds = 0, sounding = 0;
  int gaps = 0;
  double gapSeconds = 0, longestGap = 0;
  int clicks = 0;
};

Heard Judge(const std::vector<int16_t>& samples) {
  Heard h;
  if (samples.empty()) return h;
  const auto mono = MonoSamples(ClipFromS16(samples, 44100, 2));
  const auto spans = FindSoundSpans(mono, 44100, 0.05, 0.002, 0.005);
  if (spans.empty()) return h;
  h.seconds = spans.back().end - spans.front().start;
  for (size_t i = 0; i < spans.size(); ++i) {
    h.sounding += spans[i].Length();
    if (i == 0) continue;
    const double gap = spans[i].start - spans[i - 1].end;
    ++h.gaps;
    h.gapSeconds += gap;
    h.longestGap = std::max(h.longestGap, gap);
  }
  h.clicks = CountClicks(mono, 44100, Tone);
  return h;
}

class UdpOut {
 public:
  UdpOut() : fd_(socket(AF_INET, SOCK_DGRAM, 0)) {}
  ~UdpOut() { close(fd_); }
  void Send(uint16_t port, const std::vector<uint8_t>& d) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }

 private:
  int fd_;
};

struct Timed {
  double at;
  uint16_t seq;
  uint32_t ts;
  size_t frame;
};

// `paced`: the file is written at the pipeline clock's pace, as a sound card
// would take it, so that when a byte arrives tells when it would sound.
pid_t StartGstreamer(uint16_t port, const std::string& wav, const std::string& latency,
                     const std::string& log, bool paced) {
  std::vector<std::string> argv = {
      "/usr/bin/gst-launch-1.0",
      "-q",
      "-e",
      "udpsrc",
      "port=" + std::to_string(port),
      "caps=application/x-rtp,media=audio,clock-rate=90000,encoding-name=MPA,payload=14",
      "!",
      "rtpjitterbuffer"};
  if (!latency.empty()) argv.push_back("latency=" + latency);
  for (const char* s :
       {"!", "rtpmpadepay", "!", "mpegaudioparse", "!", "mpg123audiodec", "!", "audioconvert", "!",
        "audioresample", "!", "audiorate", "!", "audio/x-raw,format=S16LE,rate=44100,channels=2",
        "!", "wavenc", "!", "filesink"})
    argv.push_back(s);
  if (paced) argv.push_back("sync=true");
  argv.push_back("location=" + wav);
  return SpawnProcess(argv, {}, log);
}

void StopGstreamer(pid_t pid) {
  ::kill(pid, SIGINT);  // -e: end of stream first, so wavenc completes its header
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(100ms);
  }
  ::kill(-pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

std::string EndedLine(const std::string& log) {
  const auto at = log.rfind("UDP Audio ended: ");
  if (at == std::string::npos) return "(no end line)";
  return log.substr(at, log.find_first_of("\r\n", at) - at);
}

// The tone with the plan's silences, encoded by lame as it is made, a second
// at a time, so an hour of it never sits in memory.
void MakeMarkedToneMp3(const std::string& path, double seconds, const MarkerPlan& plan) {
  const std::string command =
      "lame --silent -r -s 44.1 --bitwidth 16 --signed --little-endian "
      "-m j --cbr -b 128 - '" +
      path + "'";
  FILE* lame = ::popen(command.c_str(), "w");
  if (!lame) throw std::runtime_error("cannot start lame");
  const long total = std::lround(seconds * 44100);
  std::vector<int16_t> chunk;
  for (long at = 0; at < total;) {
    chunk.clear();
    for (long end = std::min(total, at + 44100); at < end; ++at) {
      const double t = double(at) / 44100;
      const double v = plan.IsSilent(t) ? 0 : 0.5 * std::sin(2 * M_PI * Tone * t);
      const auto s16 = int16_t(std::lround(v * 32767));
      chunk.insert(chunk.end(), {s16, s16});
    }
    std::fwrite(chunk.data(), sizeof(int16_t), chunk.size(), lame);
  }
  if (::pclose(lame) != 0) throw std::runtime_error("lame could not encode " + path);
}

struct Options {
  bool follow = false;  // a marked tone, judged while it plays
  bool daemonOnly = false;
};

void RunRow(const Impairment& imp, double seconds, uint32_t seed, const Options& o) {
  TempDir dir;
  fs::create_directories(dir.file("render"));
  MarkerPlan markers;
  markers.clock = 1 + imp.ppm * 1e-6;
  if (o.follow)
    MakeMarkedToneMp3(dir.file("tone.mp3"), seconds, markers);
  else
    MakeToneMp3(dir.file("tone.mp3"), Tone, seconds);
  std::ifstream in(dir.file("tone.mp3"), std::ios::binary);
  const std::vector<uint8_t> file{std::istreambuf_iterator<char>(in),
                                  std::istreambuf_iterator<char>()};
  const auto frames = SplitMpegFrames(file);

  const uint16_t port = FreeUdpPort(), g1 = FreeUdpPort(), g2 = FreeUdpPort();
  WriteSettingsFile(dir.path(), {{"ServerIP", "127.0.0.1"},
                                 {"ServerPort", std::to_string(FreeUdpPort())},
                                 {"RealTimeAudio", "1"},
                                 {"RealTimePort", std::to_string(port)},
                                 {"IntercomPort", std::to_string(FreeUdpPort())},
                                 {"EnableRTP", "0"}});
  Daemon daemon(dir.path(), {{"ORDWYN_AUDIO_SINK", "wav:" + dir.file("render")}});
  daemon.Start();
  const pid_t gstDefault = o.daemonOnly ? -1
                                        : StartGstreamer(g1, dir.file("gst-default.wav"), "",
                                                         dir.file("g1.txt"), o.follow);
  const pid_t gst80 =
      o.daemonOnly ? -1
                   : StartGstreamer(g2, dir.file("gst-80.wav"), "80", dir.file("g2.txt"), o.follow);
  daemon.WaitForLog("UDP Thread - Server activated", 10s, 6);
  std::this_thread::sleep_for(2s);

  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(0, 1);
  std::vector<Timed> plan;
  double media = 0;
  int lost = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    const double t = media;
    media += frames[i].info.DurationSeconds();
    if (imp.loss > 0 && u(rng) < imp.loss) {
      ++lost;
      continue;
    }
    double at = t / (1 + imp.ppm * 1e-6);
    if (imp.delayMs > 0) at += (imp.delayMs + imp.jitterMs * (2 * u(rng) - 1)) / 1000;
    plan.push_back({at, uint16_t(1000 + i), uint32_t(std::llround(t * 90000)), i});
  }
  int reordered = 0;
  for (size_t i = 1; i < plan.size(); ++i) reordered += plan[i].at < plan[i - 1].at;
  std::stable_sort(plan.begin(), plan.end(),
                   [](const Timed& a, const Timed& b) { return a.at < b.at; });
  // The tone's length as sent, by the sender's clock.
  const double sentSpan = seconds / (1 + imp.ppm * 1e-6);

  UdpOut out;
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<RenderFollower>> followers;
  if (o.follow) {
    followers.push_back(
        std::make_unique<RenderFollower>("tolvane", dir.file("render/device0.wav"), markers, Tone));
    if (!o.daemonOnly) {
      followers.push_back(std::make_unique<RenderFollower>(
          "gst-default", dir.file("gst-default.wav"), markers, Tone));
      followers.push_back(
          std::make_unique<RenderFollower>("gst-latency80", dir.file("gst-80.wav"), markers, Tone));
    }
  }
  std::atomic<bool> done{false};
  std::thread watch([&] {
    SetCurrentThreadName("watch");
    while (!done && o.follow) {
      const double t =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      for (auto& f : followers) f->Sample(t);
      std::this_thread::sleep_for(2ms);
    }
  });
  std::thread judge([&] {
    SetCurrentThreadName("judge");
    while (!done && o.follow) {
      for (int i = 0; i < 40 && !done; ++i) std::this_thread::sleep_for(50ms);
      for (auto& f : followers) f->Judge(false);
    }
  });
  std::vector<uint8_t> d, g;
  for (const auto& p : plan) {
    std::this_thread::sleep_until(start + std::chrono::duration_cast<std::chrono::nanoseconds>(
                                              std::chrono::duration<double>(p.at)));
    const auto& f = frames[p.frame];
    d = {0x80,
         14,
         uint8_t(p.seq >> 8),
         uint8_t(p.seq),
         uint8_t(p.ts >> 24),
         uint8_t(p.ts >> 16),
         uint8_t(p.ts >> 8),
         uint8_t(p.ts),
         0x12,
         0x34,
         0x56,
         0x78};
    g = d;
    g.insert(g.end(), {0, 0, 0, 0});
    d.insert(d.end(), file.begin() + ptrdiff_t(f.offset),
             file.begin() + ptrdiff_t(f.offset + f.info.length));
    g.insert(g.end(), file.begin() + ptrdiff_t(f.offset),
             file.begin() + ptrdiff_t(f.offset + f.info.length));
    out.Send(port, d);
    if (o.daemonOnly) continue;
    out.Send(g1, g);
    out.Send(g2, g);
  }
  daemon.WaitForLog("UDP Audio ended: ", 10s);
  std::this_thread::sleep_for(1s);
  done = true;
  judge.join();
  watch.join();
  if (!o.daemonOnly) {
    StopGstreamer(gstDefault);
    StopGstreamer(gst80);
  }
  daemon.Stop(15s);

  std::printf("%s (%.0f s, %d lost, %d reordered):\n", imp.name, seconds, lost, reordered);
  if (o.follow) {
    for (auto& f : followers) f->Judge(true);
    std::printf("  tolvane says: %s\n", EndedLine(daemon.LogText()).c_str());
    std::fflush(stdout);
    return;
  }
  const auto print = [&](const char* who, const std::vector<int16_t>& samples) {
    const Heard h = Judge(samples);
    std::printf(
        "  %-26s tone %5.1f %% of %6.2f s, %3d gaps (%5.2f s, longest %3.0f ms), %3d clicks, "
        "lead %+5.0f ms start->end\n",
        who, h.seconds > 0 ? 100 * h.sounding / h.seconds : 0.0, h.seconds, h.gaps, h.gapSeconds,
        h.longestGap * 1000, h.clicks, (h.seconds - sentSpan) * 1000);
  };
  print("tolvane", ReadWavSamples(dir.file("render/device0.wav")));
  print("gstreamer (default 200)", ReadWavSamples(dir.file("gst-default.wav")));
  print("gstreamer latency=80", ReadWavSamples(dir.file("gst-80.wav")));
  std::printf("  tolvane says: %s\n", EndedLine(daemon.LogText()).c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args;
  Options o;
  double ppm = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--drift-only")
      o.follow = true;
    else if (a == "--daemon-only")
      o.daemonOnly = true;
    else if (a == "--ppm" && i + 1 < argc)
      ppm = std::atof(argv[++i]);
    else
      args.push_back(a);
  }
  const double seconds = args.size() > 0 ? std::atof(args[0].c_str()) : 40;
  const double driftSeconds = args.size() > 1 ? std::atof(args[1].c_str()) : 180;
  const uint32_t seed = args.size() > 2 ? uint32_t(std::atoi(args[2].c_str())) : 1;
  const Impairment rows[] = {
      {"MP3, 2 % random loss", 0.02},
      {"MP3, delay 40 +- 30 ms", 0, 40, 30},
      {"MP3, sender clock +1000 ppm", 0, 0, 0, 1000, true},
      {"MP3, sender clock -1000 ppm", 0, 0, 0, -1000, true},
  };
  for (const auto& r : rows) {
    if (o.follow && (!r.drift || ppm * r.ppm < 0)) continue;
    RunRow(r, r.drift ? driftSeconds : seconds, seed, o);
  }
  return 0;
}
