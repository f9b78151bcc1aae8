// Sound on a busy PC: the real daemon plays a long tone through a private
// PulseAudio and a private PipeWire while busy loops at the ordinary
// priority keep every core occupied; each run's render is recorded from the
// sink's monitor and judged as a tone (gaps, clicks, holes). Prints figures;
// never fails on them.
//   build/bench/busy_machine [RUNS] [SECONDS] [SERVERS] [LOOPS]
// RUNS per server and stream (20), SECONDS per tone (20), SERVERS `both`,
// `pulse` or `pipewire`, LOOPS busy loops (2: `nice -n 0 sh -c 'while :; do :;
// done'`). A run is one live MP3 tone on the real-time port, then one G.711
// RTP tone on the RTP port.
//
// A hole is a stretch of 5 ms windows below a third of the level the tone
// was sent at; a run "breaks" when its tone has a hole of more than 10 ms.
// Shorter holes and clicks are counted beside it. The
// daemon's device thread's scheduling and the log's device lines are shown
// for each server, and each call's own counters from the log beside its
// run, so a hole can be laid beside what the daemon saw. The recorder runs
// at a real-time priority where allowed (MonitorCapture).
// BUSY_MACHINE_KEEP=<folder> keeps each run's recording there as a WAV.
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "tests/support/AudioFixtures.h"
#include "tests/support/Daemon.h"
#include "tests/support/FakeServer.h"
#include "tests/support/LiveAudioSupport.h"
#include "tests/support/PulseServer.h"

namespace fs = std::filesystem;

namespace {

constexpr int kBuffers = 12000;
constexpr int kMp3Hz = 440;
constexpr int kSpeechHz = 1018;  // its period does not divide a 20 ms packet
constexpr double kHole = 0.010;

constexpr double kToneRms = 0.5 / 1.41421356;  // both tones are sines of amplitude 0.5

struct Verdict {
  bool heard = false;
  ToneContinuity tone;
  // Measured against the level the tone was sent at: JudgeTone's own
  // measure is the recording's median, which a tone that sounds less than
  // half of the time pulls down to silence.
  int holes = 0;
  double holeSeconds = 0, longestHole = 0;
  bool Broken() const { return !heard || longestHole > kHole; }
};

// Stretches of 5 ms windows below a third of the sent level from the first to
// the last sound. The quiet windows of a fade-in before the first loud one
// are the tone's start, not a hole in it.
void FindHoles(const std::vector<float>& mono, int rate, Verdict& v) {
  const SoundSpan sound = FindSound(mono, rate);
  const size_t window = size_t(rate / 200);
  double run = 0;
  bool loud = false;
  for (size_t i = size_t(sound.start * rate); i + window <= size_t(sound.end * rate); i += window) {
    double sum = 0;
    for (size_t k = i; k < i + window; ++k) sum += double(mono[k]) * mono[k];
    if (std::sqrt(sum / double(window)) < kToneRms / 3) {
      if (loud) run += double(window) / rate;
      continue;
    }
    loud = true;
    if (run > 0) {
      ++v.holes;
      v.holeSeconds += run;
      v.longestHole = std::max(v.longestHole, run);
      run = 0;
    }
  }
}

struct Tally {
  int runs = 0, unbroken = 0, clean = 0, clicks = 0, holes = 0;
  double longest = 0, holeSeconds = 0;
  void Add(const Verdict& v) {
    ++runs;
    if (!v.Broken()) ++unbroken;
    if (v.heard && v.holes == 0 && v.tone.clicks == 0) ++clean;
    clicks += v.tone.clicks;
    holes += v.holes;
    holeSeconds += v.holeSeconds;
    longest = std::max(longest, v.longestHole);
  }
};

// `keep`: where the run's recording is written (a WAV), empty for nowhere.
Verdict Judge(const MonitorCapture& capture, size_t from, double seconds, int frequency,
              const std::string& keep) {
  Verdict v;
  if (!capture.WaitSoundThenQuiet(from, std::chrono::milliseconds(int(seconds * 1000) + 15000)))
    return v;
  auto mono = MonoSamples(capture.Clip());
  mono.erase(mono.begin(), mono.begin() + long(std::min(from, mono.size())));
  v.tone = JudgeTone(mono, MonitorCapture::kRate, frequency);
  v.heard = v.tone.span > seconds / 2;
  FindHoles(mono, MonitorCapture::kRate, v);
  if (!keep.empty()) WriteSamplesWav(keep, mono, MonitorCapture::kRate, 1);
  return v;
}

// BUSY_MACHINE_KEEP=<folder>: every run's recording is kept there.
std::string Keep(const char* server, const char* stream, int run) {
  const char* folder = std::getenv("BUSY_MACHINE_KEEP");
  if (!folder) return {};
  return std::string(folder) + "/" + server + "-" + stream + "-" + std::to_string(run + 1) + ".wav";
}

std::string Describe(const Verdict& v) {
  if (!v.heard) return "not heard";
  char buf[160];
  std::snprintf(buf, sizeof buf, "%5.2f s, %3d holes (%5.2f s, longest %3.0f ms), %3d clicks%s",
                v.tone.span, v.holes, v.holeSeconds, v.longestHole * 1000, v.tone.clicks,
                v.Broken() ? "  BROKEN" : "");
  return buf;
}

// The daemon's own account of the last call ("RTP call ended: ..." without
// its opening words): concealment there means the packets reached the
// jitter buffer late, so a hole beside it was made on the receiving side.
std::string LastCallCounters(const std::string& log) {
  const std::string mark = "RTP call ended: ";
  const size_t at = log.rfind(mark);
  if (at == std::string::npos) return "no call logged";
  const size_t end = log.find('\n', at);
  return log.substr(at + mark.size(), end == std::string::npos ? end : end - at - mark.size());
}

// The scheduling policy and priority of the daemon's threads named `name`.
std::string ThreadScheduling(pid_t pid, const std::string& name) {
  std::string out;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string n;
    std::getline(comm, n);
    if (n != name) continue;
    std::ifstream sched(task.path() / "sched");
    std::string line, policy, prio;
    while (std::getline(sched, line)) {
      if (line.rfind("policy", 0) == 0) policy = line.substr(line.find(':') + 1);
      if (line.rfind("prio", 0) == 0) prio = line.substr(line.find(':') + 1);
    }
    out += " [policy" + policy + ", prio" + prio + "]";
  }
  return out.empty() ? " (not running)" : out;
}

// The senders stand for other machines on the network, which the busy loops
// do not slow down: their threads run at a real-time priority above the
// daemon's (BUSY_MACHINE_SENDER=normal: at the ordinary one, so that the
// senders' own stalls show too). Threads take the priority of the thread
// that starts them; everything else is started at the ordinary one.
class SenderPriority {
 public:
  SenderPriority() {
    const char* mode = std::getenv("BUSY_MACHINE_SENDER");
    if (mode && std::string(mode) == "normal") return;
    sched_param p{};
    p.sched_priority = 10;
    raised_ = ::sched_setscheduler(0, SCHED_RR, &p) == 0;
  }
  ~SenderPriority() {
    if (!raised_) return;
    sched_param p{};
    ::sched_setscheduler(0, SCHED_OTHER, &p);
  }
  SenderPriority(const SenderPriority&) = delete;

 private:
  bool raised_ = false;
};

class BusyLoops {
 public:
  BusyLoops(int count, const std::string& folder) {
    for (int i = 0; i < count; ++i)
      pids_.push_back(
          SpawnProcess({"/usr/bin/nice", "-n", "0", "/bin/sh", "-c", "while :; do :; done"}, {},
                       folder + "/busy-" + std::to_string(i) + ".txt"));
  }
  ~BusyLoops() {
    for (pid_t pid : pids_) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  BusyLoops(const BusyLoops&) = delete;

 private:
  std::vector<pid_t> pids_;
};

void RunServer(SoundServerKind kind, const char* label, int runs, double seconds, int loops) {
  TempDir dir;
  PulseServer pulse(dir.file("pulse"), kind);
  pulse.Start();
  MonitorCapture capture(pulse);
  if (!capture.WaitForData(10s)) {
    std::printf("%s: the monitor recording delivers nothing\n", label);
    return;
  }
  const std::string app = dir.file("app");
  fs::create_directories(app + "/sounds");
  FakeServer server;
  const LivePorts ports{FreeUdpPort(), FreeUdpPort(), FreeUdpPort()};
  auto daemon = MakePulseDaemon(pulse, app, server.Port(), ports, kBuffers);
  daemon->Start();
  if (!server.WaitConnections(1, 10s) ||
      !daemon->WaitForLog("UDP Thread - Server activated", 10s, 6)) {
    std::printf("%s: the daemon did not come up\n%s", label, daemon->LogText().c_str());
    return;
  }
  std::this_thread::sleep_for(1500ms);  // the receivers' first settings read
  MakeToneMp3(dir.file("tone.mp3"), kMp3Hz, seconds);
  MakeToneWav(dir.file("speech.wav"), kSpeechHz, seconds);

  Tally mp3, speech;
  std::string scheduling;
  {
    BusyLoops busy(loops, dir.path());
    for (int run = 0; run < runs; ++run) {
      size_t from = capture.Frames();
      Mp3SendOptions numbering;  // the receiver skips numbers it has had
      numbering.firstSequence = uint16_t(1 + run * 2000);
      std::optional<SenderPriority> raised(std::in_place);
      PacedMp3Send send(dir.file("tone.mp3"), {"127.0.0.1", ports.realtime}, numbering);
      raised.reset();
      if (run == 0) {
        std::this_thread::sleep_for(2s);
        scheduling = ThreadScheduling(daemon->pid(), "audio");
      }
      send.Wait();
      const Verdict m = Judge(capture, from, seconds, kMp3Hz, Keep(label, "mp3", run));
      mp3.Add(m);

      from = capture.Frames();
      MuLawSendOptions callNumbering;
      callNumbering.firstSequence = uint16_t(30000 + run * 2000);
      raised.emplace();
      std::thread speechSender([&] {
        SendMuLawWav(dir.file("speech.wav"), {"127.0.0.1", ports.rtp}, callNumbering);
      });
      raised.reset();
      speechSender.join();
      const Verdict s = Judge(capture, from, seconds, kSpeechHz, Keep(label, "g711", run));
      speech.Add(s);
      daemon->WaitForLog("RTP call ended: ", 10s, run + 1);
      std::printf("%-9s run %2d  mp3: %s | g711: %s (%s)\n", label, run + 1, Describe(m).c_str(),
                  Describe(s).c_str(), LastCallCounters(daemon->LogText()).c_str());
      std::fflush(stdout);
    }
  }
  auto summary = [&](const char* what, const Tally& t) {
    std::printf(
        "%-9s %-5s %2d of %2d runs without a hole > 10 ms, %2d without any hole or click; "
        "%d holes (%.2f s), %d clicks in all, longest hole %.0f ms\n",
        label, what, t.unbroken, t.runs, t.clean, t.holes, t.holeSeconds, t.clicks,
        t.longest * 1000);
  };
  summary("mp3", mp3);
  summary("g711", speech);
  std::printf("%-9s device thread:%s; log: %d \"Sound device\" lines\n", label, scheduling.c_str(),
              daemon->CountInLog("Sound device "));
  std::fflush(stdout);
  daemon->Stop(15s);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 20;
  const double seconds = argc > 2 ? std::atof(argv[2]) : 20;
  const std::string servers = argc > 3 ? argv[3] : "both";
  const int loops = argc > 4 ? std::atoi(argv[4]) : 2;
  std::printf("%d runs of a %.0f s tone per server and stream, %d busy loops, %u cores\n", runs,
              seconds, loops, std::thread::hardware_concurrency());
  if (servers == "both" || servers == "pulse")
    RunServer(SoundServerKind::PulseAudio, "pulse", runs, seconds, loops);
  if (servers == "both" || servers == "pipewire")
    RunServer(SoundServerKind::PipeWire, "pipewire", runs, seconds, loops);
  return 0;
}
