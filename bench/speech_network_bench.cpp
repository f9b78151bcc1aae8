// G.711 speech on an imperfect network: the daemon against GStreamer's
// rtpjitterbuffer (latency=80 and its default), and optionally another build
// of the daemon, all fed the identical impaired stream at the same instant.
// A sender applies a seeded netem-like model per packet: random loss, runs of
// loss, delay with jitter (which reorders), duplicates, a clock running fast
// or slow. The signal is a 1018 Hz tone (its period does not divide a 20 ms
// packet) with two 200 ms silences as markers, 1 s in and 3 s before the end.
// Every receiver renders to a WAV file written in real time; the file sizes
// are sampled during the run, which tells when each position was played.
// Prints per impairment and receiver: tone time, gaps (count, total,
// longest), clicks, and the lead (sound after the sender's time) at the first
// and the second marker. Figures only; it never fails on them.
//
// --drift-only runs the drift rows alone (--ppm +1000 or -1000: one of them)
// for DRIFT_SECONDS with a marker every 10 s, judging the renderings while
// they grow and printing each minute's lead (min/max), gaps and clicks, so an
// hour-long run holds no more than a minute of sound. --daemon-only leaves
// GStreamer out (its files grow by 10 MB a minute). --stall AT stops every
// receiver (SIGSTOP, then SIGCONT) for 80 ms and, in a second run, 250 ms at
// AT seconds into a clean stream with a marker every second, and prints the
// lead at each marker, before and after, and the gaps and clicks.
//
//   build/bench/speech_network_bench [SECONDS] [DRIFT_SECONDS] [OTHER_TOLVANE]
//       [--drift-only [--ppm +1000|-1000]] [--daemon-only] [--stall AT]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <numbers>
#include <random>
#include <thread>

#include "bench/RenderFollower.h"
#include "platform/audio/MuLawEncode.h"
#include "platform/thread/Thread.h"
#include "tests/support/Daemon.h"
#include "tests/support/LiveAudioSupport.h"
#include "tests/support/ToneAnalysis.h"
#include "tools/livesend/LiveSender.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int ToneHz = 1018;
constexpr double MarkerSeconds = 0.2;
constexpr size_t WavHeader = 44;
constexpr int RenderRate = 44100;

struct Scenario {
  const char* name;
  double loss = 0;        // share of packets lost one by one
  double burstStart = 0;  // chance that a run of 3 to 5 losses starts at a packet
  double delayMs = 0, jitterMs = 0;
  double duplicate = 0;
  double clock = 1.0;  // the sender's clock against ours
  bool drift = false;
};

struct Packet {
  double at = 0;  // seconds after the start
  std::vector<uint8_t> bytes;
};

// The tone with its markers, as 20 ms PCMU packets, then the impairment.
// With a plan, its markers take the place of the two.
std::vector<Packet> ImpairedStream(const Scenario& s, double seconds, uint32_t seed,
                                   const MarkerPlan* plan = nullptr) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(0, 1);
  const int count = int(seconds * 50);
  const double marker2 = seconds - 3.0;
  std::vector<Packet> out;
  int burstLeft = 0;
  for (int i = 0; i < count; ++i) {
    Packet p;
    const uint16_t seq = uint16_t(4000 + i);
    const uint32_t ts = uint32_t(1000 + i * 160);
    p.bytes = {0x80,
               0x00,
               uint8_t(seq >> 8),
               uint8_t(seq),
               uint8_t(ts >> 24),
               uint8_t(ts >> 16),
               uint8_t(ts >> 8),
               uint8_t(ts),
               0x12,
               0x34,
               0x56,
               0x78};
    for (int k = 0; k < 160; ++k) {
      const double t = (i * 160 + k) / 8000.0;
      const bool silent = plan ? plan->IsSilent(t)
                               : (t >= 1.0 && t < 1.0 + MarkerSeconds) ||
                                     (t >= marker2 && t < marker2 + MarkerSeconds);
      const double v = silent ? 0 : 0.5 * std::sin(2 * std::numbers::pi * ToneHz * t);
      p.bytes.push_back(LinearToMuLaw(int16_t(std::lround(v * 32767))));
    }
    p.at = i * 0.020 / s.clock;
    if (burstLeft > 0) {
      --burstLeft;
      continue;
    }
    if (s.burstStart > 0 && u(rng) < s.burstStart) {
      burstLeft = 2 + int(u(rng) * 3);  // this one and 2 to 4 more
      continue;
    }
    if (s.loss > 0 && u(rng) < s.loss) continue;
    if (s.delayMs > 0) p.at += (s.delayMs + (2 * u(rng) - 1) * s.jitterMs) / 1000.0;
    out.push_back(p);
    if (s.duplicate > 0 && u(rng) < s.duplicate) out.push_back(p);
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Packet& a, const Packet& b) { return a.at < b.at; });
  return out;
}

struct Receiver {
  std::string name;
  std::string wav;
  uint16_t port = 0;
  pid_t pid = -1;
  std::unique_ptr<Daemon> daemon;
  std::vector<std::pair<double, long>> sizes;  // seconds after the start, file size
};

std::string Port(uint16_t p) {
  return std::to_string(p);
}

void StartDaemon(Receiver& r, const TempDir& dir, const std::string& binary) {
  const std::string folder = dir.file(r.name);
  std::filesystem::create_directories(folder + "/render");
  r.port = FreeUdpPort();
  WriteSettingsFile(folder, {{"ServerIP", "127.0.0.1"},
                             {"ServerPort", Port(FreeUdpPort())},
                             {"RealTimeAudio", "0"},
                             {"EnableRTP", "1"},
                             {"RTPPort", Port(r.port)}});
  r.wav = folder + "/render/device0.wav";
  const std::map<std::string, std::string> env = {
      {"ORDWYN_AUDIO_SINK", "wav:" + folder + "/render"}};
  if (binary.empty()) {
    r.daemon = std::make_unique<Daemon>(folder + "/", env);
    r.daemon->Start();
    return;
  }
  std::map<std::string, std::string> all = env;
  all["ORDWYN_APPFOLDER"] = folder + "/";
  all["ORDWYN_REGISTRY_FILE"] = folder + "/registry.ini";
  all["ORDWYN_EVENTLOG_FILE"] = folder + "/events.log";
  all["ORDWYN_INSTANCE_NAME"] = "Ordwyn Audio Client " + folder;
  all["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=" + folder + "/no-system-bus";
  r.pid = SpawnProcess({binary}, all, folder + "/out.txt");
}

void StartGstreamer(Receiver& r, const TempDir& dir, const std::string& latency) {
  r.port = FreeUdpPort();
  r.wav = dir.file(r.name + ".wav");
  std::vector<std::string> argv = {
      "/usr/bin/gst-launch-1.0",
      "-q",
      "-e",
      "udpsrc",
      "port=" + Port(r.port),
      "caps=application/x-rtp,media=audio,clock-rate=8000,encoding-name=PCMU,payload=0",
      "!",
      "rtpjitterbuffer"};
  if (!latency.empty()) argv.push_back("latency=" + latency);
  for (const char* e : {"!", "rtppcmudepay", "!", "mulawdec", "!", "audiorate", "!", "audioconvert",
                        "!", "audioresample", "!", "audio/x-raw,format=S16LE,rate=44100,channels=2",
                        "!", "wavenc", "!", "filesink", "sync=true", "buffer-mode=unbuffered"})
    argv.push_back(e);
  argv.push_back("location=" + r.wav);
  r.pid = SpawnProcess(argv, {}, dir.file(r.name + ".txt"));
}

void Stop(Receiver& r) {
  if (r.daemon) {
    r.daemon->Stop(15s);
    return;
  }
  if (r.pid <= 0) return;
  ::kill(-r.pid, SIGINT);  // gst-launch -e ends the stream, so the WAV header is written
  for (int i = 0; i < 100; ++i) {
    int st = 0;
    if (::waitpid(r.pid, &st, WNOHANG) == r.pid) return;
    std::this_thread::sleep_for(50ms);
  }
  ::kill(-r.pid, SIGKILL);
  ::waitpid(r.pid, nullptr, 0);
}

long FileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? long(st.st_size) : 0;
}

// When the rendering reached frame `frame`, in seconds after the start.
double PlayedAt(const Receiver& r, double frame) {
  const long bytes = long(WavHeader + frame * 4);
  for (const auto& [t, size] : r.sizes)
    if (size >= bytes) return t;
  return NAN;
}

struct Result {
  double toneSeconds = 0, gapSeconds = 0, longestGap = 0;
  int gaps = 0, clicks = 0;
  double leadStart = NAN, leadEnd = NAN;
};

Result Judge(const Receiver& r, double seconds, double sendStart, double clock) {
  Result res;
  AudioClip clip;
  try {
    clip = ReadWavClip(r.wav);
  } catch (const std::exception& e) {
    std::printf("  %s: no rendering (%s)\n", r.name.c_str(), e.what());
    return res;
  }
  const auto mono = MonoSamples(clip);
  // The markers split the rendering in three; each part is judged as a tone.
  const auto spans = FindSoundSpans(mono, clip.rate, 0.02, 0.002, 0.15);
  std::vector<size_t> onsets;  // spans that follow a marker's silence
  for (size_t i = 1; i < spans.size(); ++i)
    if (spans[i].start - spans[i - 1].end > 0.15) onsets.push_back(i);
  std::vector<std::pair<double, double>> parts;
  double from = spans.empty() ? 0 : spans.front().start;
  for (size_t i : onsets) {
    parts.push_back({from, spans[i - 1].end});
    from = spans[i].start;
  }
  if (!spans.empty()) parts.push_back({from, spans.back().end});
  for (const auto& [a, b] : parts) {
    const std::vector<float> part(
        mono.begin() + long(a * clip.rate),
        mono.begin() + long(std::min(mono.size(), size_t(b * clip.rate))));
    const ToneContinuity t = JudgeTone(part, clip.rate, ToneHz);
    res.toneSeconds += t.toneSeconds;
    res.gaps += t.gaps;
    res.gapSeconds += t.gapSeconds;
    res.longestGap = std::max(res.longestGap, t.longestGap);
    res.clicks += t.clicks;
  }
  if (clip.rate == RenderRate) {
    // A marker's end is the first sound after a silence that played after
    // the sender's time of it (a long gap elsewhere is no marker).
    auto lead = [&](double markerEnd) {
      const double sent = sendStart + markerEnd / clock;
      for (size_t i : onsets) {
        const double played = PlayedAt(r, spans[i].start * clip.rate);
        if (played >= sent) return played - sent;
      }
      return double(NAN);
    };
    res.leadStart = lead(1.0 + MarkerSeconds);
    res.leadEnd = lead(seconds - 3.0 + MarkerSeconds);
  }
  return res;
}

struct Options {
  std::string other;  // another build of the daemon
  bool daemonOnly = false;
};

std::vector<Receiver> StartReceivers(const TempDir& dir, const Options& o) {
  std::vector<Receiver> rs(1);
  rs[0].name = "daemon";
  StartDaemon(rs[0], dir, "");
  if (!o.daemonOnly) {
    rs.resize(3);
    rs[1].name = "gst-latency80";
    rs[2].name = "gst-default";
    StartGstreamer(rs[1], dir, "80");
    StartGstreamer(rs[2], dir, "");
  }
  if (!o.other.empty()) {
    rs.emplace_back().name = "daemon-other";
    StartDaemon(rs.back(), dir, o.other);
  }
  for (auto& r : rs) WaitUntil([&] { return UdpPortBound(r.port); }, 15s);
  std::this_thread::sleep_for(1s);
  return rs;
}

// Every packet to every receiver at its time after `start`.
void SendStream(const std::vector<Packet>& packets, const std::vector<Receiver>& rs,
                Clock::time_point start) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  std::vector<sockaddr_in> targets;
  for (const auto& r : rs) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(r.port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    targets.push_back(a);
  }
  for (const auto& p : packets) {
    std::this_thread::sleep_until(
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(p.at)));
    for (const auto& a : targets)
      ::sendto(fd, p.bytes.data(), p.bytes.size(), 0, reinterpret_cast<const sockaddr*>(&a),
               sizeof a);
  }
  ::close(fd);
}

void PrintEndLine(const Receiver& r, const char* row) {
  if (!r.daemon) return;
  const std::string log = r.daemon->LogText();
  const auto at = log.rfind("RTP call ended: ");
  if (at != std::string::npos)
    std::printf("%-16s %-14s %s\n", row, r.name.c_str(),
                log.substr(at, log.find('\r', at) - at).c_str());
}

void RunScenario(const Scenario& s, double seconds, const Options& o) {
  TempDir dir;
  std::vector<Receiver> rs = StartReceivers(dir, o);
  const auto packets = ImpairedStream(s, seconds, 20261213);
  std::atomic<bool> done{false};
  const auto start = Clock::now();
  auto since = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };
  std::thread watch([&] {
    while (!done) {
      const double t = since();
      for (auto& r : rs) r.sizes.push_back({t, FileSize(r.wav)});
      std::this_thread::sleep_for(2ms);
    }
  });
  SendStream(packets, rs, start);
  std::this_thread::sleep_for(3s);
  done = true;
  watch.join();
  for (auto& r : rs) Stop(r);

  for (const auto& r : rs) {
    const Result res = Judge(r, seconds, 0.0, s.clock);
    const double expected = seconds - 2 * MarkerSeconds;
    std::printf(
        "%-16s %-14s tone %5.1f %%  gaps %4d (%5.2f s, longest %4.0f ms)  clicks %4d  "
        "lead %+5.0f -> %+5.0f ms\n",
        s.name, r.name.c_str(), 100 * res.toneSeconds / expected, res.gaps, res.gapSeconds,
        res.longestGap * 1000, res.clicks, res.leadStart * 1000, res.leadEnd * 1000);
    PrintEndLine(r, "");
  }
  std::fflush(stdout);
}

void SignalGroup(const Receiver& r, int sig) {
  const pid_t pid = r.daemon ? r.daemon->pid() : r.pid;
  if (pid > 0) ::kill(-pid, sig);
}

// A long or stalled run: the renderings judged while they grow, marker by
// marker. A stall stops every receiver alike, as a machine-wide stall would.
void RunFollowed(const Scenario& s, double seconds, const MarkerPlan& plan, const Options& o,
                 double stallAt, int stallMs) {
  TempDir dir;
  std::vector<Receiver> rs = StartReceivers(dir, o);
  const auto packets = ImpairedStream(s, seconds, 20261213, &plan);
  const bool stall = stallMs > 0;
  std::vector<std::unique_ptr<RenderFollower>> fs;
  for (const auto& r : rs)
    fs.push_back(std::make_unique<RenderFollower>(r.name, r.wav, plan, ToneHz, stall));
  std::atomic<bool> done{false};
  const auto start = Clock::now();
  auto since = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };
  std::thread watch([&] {
    SetCurrentThreadName("watch");
    while (!done) {
      const double t = since();
      for (auto& f : fs) f->Sample(t);
      std::this_thread::sleep_for(2ms);
    }
  });
  // A stalled run prints at its end, one receiver after the other.
  std::thread judge([&] {
    SetCurrentThreadName("judge");
    while (!done && !stall) {
      for (int i = 0; i < 40 && !done; ++i) std::this_thread::sleep_for(50ms);
      for (auto& f : fs) f->Judge(false);
    }
  });
  std::thread stopper([&] {
    SetCurrentThreadName("stall");
    if (!stall) return;
    std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(
                                              std::chrono::duration<double>(stallAt)));
    for (const auto& r : rs) SignalGroup(r, SIGSTOP);
    std::this_thread::sleep_for(std::chrono::milliseconds(stallMs));
    for (const auto& r : rs) SignalGroup(r, SIGCONT);
  });
  SendStream(packets, rs, start);
  stopper.join();
  std::this_thread::sleep_for(3s);
  done = true;
  judge.join();
  watch.join();
  for (auto& r : rs) Stop(r);
  std::printf("%s:\n", s.name);
  for (size_t i = 0; i < rs.size(); ++i) {
    fs[i]->Judge(true);
    PrintEndLine(rs[i], s.name);
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args;
  Options o;
  bool driftOnly = false;
  double ppm = 0, stallAt = -1;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--drift-only")
      driftOnly = true;
    else if (a == "--daemon-only")
      o.daemonOnly = true;
    else if (a == "--ppm" && i + 1 < argc)
      ppm = std::atof(argv[++i]);
    else if (a == "--stall" && i + 1 < argc)
      stallAt = std::atof(argv[++i]);
    else
      args.push_back(a);
  }
  const double seconds = args.size() > 0 ? std::atof(args[0].c_str()) : 40;
  const double driftSeconds = args.size() > 1 ? std::atof(args[1].c_str()) : 180;
  o.other = args.size() > 2 ? args[2] : "";
  const std::vector<Scenario> scenarios = {
      {"loss 5%", 0.05},
      {"burst 3-5", 0, 0.0125},
      {"delay 40+-30ms", 0, 0, 40, 30},
      {"duplicate 1%", 0, 0, 0, 0, 0.01},
      {"clock +1000ppm", 0, 0, 0, 0, 0, 1.001, true},
      {"clock -1000ppm", 0, 0, 0, 0, 0, 0.999, true},
  };
  std::printf(
      "G.711 1018 Hz, %.0f s (drift %.0f s); lead: sound after the sender's time, at the "
      "first and the last marker\n",
      seconds, driftSeconds);
  if (stallAt >= 0) {
    std::printf("G.711 1018 Hz, %.0f s, a marker every second; every receiver stopped at %.1f s\n",
                seconds, stallAt);
    MarkerPlan plan;
    plan.every = 1.0;
    for (int ms : {80, 250}) {
      const std::string name = "stall " + std::to_string(ms) + " ms";
      RunFollowed({name.c_str()}, seconds, plan, o, stallAt, ms);
    }
    return 0;
  }
  for (const auto& s : scenarios) {
    if (driftOnly) {
      if (!s.drift || (ppm > 0 && s.clock < 1) || (ppm < 0 && s.clock > 1)) continue;
      MarkerPlan plan;
      plan.clock = s.clock;
      RunFollowed(s, driftSeconds, plan, o, 0, 0);
    } else {
      RunScenario(s, s.drift ? driftSeconds : seconds, o);
    }
  }
  return 0;
}
