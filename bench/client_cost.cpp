// What the daemon costs on a PC that runs it all day, against a peer on the
// same stream in the same run. Prints figures; never fails on them.
//   build/bench/client_cost [STREAM_SECONDS] [IDLE_SECONDS] [CHANNEL_COUNTS...]
// (defaults: 40 s, 60 s, channels 16 and 64; as root: the run moves into a
// network namespace of its own so multicast stays on loopback)
//
// per stream: the daemon and ffmpeg each receive the same 128 kbit/s MP3
//   (raw datagrams, one frame each, from two paced senders started together)
//   and play it into the same private PulseAudio null sink; CPU of each over
//   the same steady stretch, and their ratio.
// idle: CPU s per minute and thread wake-ups per second, every receiver up
//   and connected to a stand-in server, the sound device released; each
//   thread's share of the wake-ups, by name.
// channels: N multicast channels opened by the server, each fed its own
//   paced sender, all mixed on one device: CPU per channel.
// CPU comes from each thread's schedstat (ns resolution), wake-ups from its
// voluntary context switches (runs, schedstat's count, also has the times it
// was preempted); a stretch is measured only while no thread starts or ends.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/ThreadCounters.h"
#include "tests/support/Daemon.h"
#include "tests/support/FakeServer.h"
#include "tests/support/LiveAudioSupport.h"
#include "tests/support/PulseServer.h"

namespace fs = std::filesystem;

namespace {

struct ThreadUse : ThreadCounters {
  std::string name;
};

// Every thread of `pid` now, by thread id.
std::map<std::string, ThreadUse> Threads(pid_t pid) {
  std::map<std::string, ThreadUse> out;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    ThreadUse use;
    if (!ReadThreadCounters(task.path(), use)) continue;
    std::ifstream comm(task.path() / "comm");
    std::getline(comm, use.name);
    out[task.path().filename().string()] = use;
  }
  return out;
}

struct Stretch {
  double cpu = 0;
  double wakeups = 0;
  double runs = 0;
  double seconds = 0;
  std::map<std::string, ThreadUse> byThread;  // the difference per thread id
};

// CPU and wake-ups of `pid` over `seconds` from now.
Stretch Measure(pid_t pid, double seconds) {
  const auto before = Threads(pid);
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const auto after = Threads(pid);
  Stretch s;
  s.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  for (const auto& [tid, use] : after) {
    const auto b = before.find(tid);
    ThreadUse d = use;
    if (b != before.end()) {
      d.seconds -= b->second.seconds;
      d.wakeups -= b->second.wakeups;
      d.runs -= b->second.runs;
    }
    s.cpu += d.seconds;
    s.wakeups += double(d.wakeups);
    s.runs += double(d.runs);
    s.byThread[tid] = d;
  }
  return s;
}

// Both processes over the same stretch, sampled back to back.
std::pair<Stretch, Stretch> MeasureBoth(pid_t a, pid_t b, double seconds) {
  Stretch sa, sb;
  std::thread other([&] { sb = Measure(b, seconds); });
  sa = Measure(a, seconds);
  other.join();
  return {sa, sb};
}

double Percent(const Stretch& s) {
  return s.seconds > 0 ? 100.0 * s.cpu / s.seconds : 0;
}

void StreamAgainstFfmpeg(const PulseServer& pulse, const TempDir& dir, Daemon& daemon,
                         const LivePorts& ports, double seconds) {
  const std::string mp3 = dir.file("stream.mp3");
  MakeToneMp3(mp3, 440, seconds);
  const uint16_t ffPort = FreeUdpPort();
  // The same road as the daemon's: datagrams in, MP3 decoded, S16 out to the
  // sound server at 44100 Hz.
  const pid_t ff = SpawnProcess(
      {"/usr/bin/ffmpeg", "-nostdin", "-loglevel", "error", "-f", "mp3", "-i",
       "udp://127.0.0.1:" + std::to_string(ffPort), "-f", "pulse", "-device", "s", "ordwyn-bench"},
      pulse.ClientEnv(), dir.file("ffmpeg-output.txt"));
  WaitUntil([&] { return UdpPortBound(ffPort); }, 10s);
  Mp3SendOptions raw;
  raw.rtp = false;
  {
    PacedMp3Send toDaemon(mp3, {"127.0.0.1", ports.realtime}, raw);
    PacedMp3Send toFfmpeg(mp3, {"127.0.0.1", ffPort}, raw);
    // Both playing, their threads made, before the stretch begins.
    daemon.WaitForLog("Playing UDP Audio", 10s);
    std::this_thread::sleep_for(std::chrono::duration<double>(std::min(5.0, seconds / 4)));
    const auto [ours, theirs] = MeasureBoth(daemon.pid(), ff, seconds - 10);
    std::printf(
        "per stream: tolvane %.2f%% of a core, ffmpeg %.2f%% over the same %.0f s: ratio %.2f "
        "(tolvane %.0f wake-ups/s, ffmpeg %.0f)\n",
        Percent(ours), Percent(theirs), ours.seconds,
        Percent(theirs) > 0 ? Percent(ours) / Percent(theirs) : 0.0, ours.wakeups / ours.seconds,
        theirs.wakeups / theirs.seconds);
    for (const auto& [tid, use] : ours.byThread)
      if (use.seconds > 0.001)
        std::printf("  tolvane thread %-16s %6.3f%% %6.0f wake-ups/s\n", use.name.c_str(),
                    100.0 * use.seconds / ours.seconds, double(use.wakeups) / ours.seconds);
  }
  ::kill(-ff, SIGKILL);
  ::waitpid(ff, nullptr, 0);
}

// The stretch's threads summed by name; a channel's own threads ("mc
// 239.4.0.7") count as one kind, "mc".
std::map<std::string, ThreadUse> ByName(const Stretch& s, bool kinds) {
  std::map<std::string, ThreadUse> byName;
  for (const auto& [tid, use] : s.byThread) {
    std::string name = use.name;
    if (kinds && name.rfind("mc ", 0) == 0) name = "mc";
    auto& n = byName[name];
    n.name = name;
    n.seconds += use.seconds;
    n.wakeups += use.wakeups;
    n.runs += use.runs;
  }
  return byName;
}

void Idle(Daemon& daemon, double seconds) {
  // Long enough for the device to be released after the last sound.
  std::this_thread::sleep_for(8s);
  const Stretch s = Measure(daemon.pid(), seconds);
  std::printf(
      "idle, every receiver up and connected: %.4f CPU s per minute, %.2f wake-ups per second "
      "(%.2f runs with preemptions; over %.0f s)\n",
      s.cpu * 60 / s.seconds, s.wakeups / s.seconds, s.runs / s.seconds, s.seconds);
  for (const auto& [name, use] : ByName(s, false))
    if (use.runs > 0)
      std::printf("  %-16s %.2f wake-ups/s (%.2f runs), %.4f CPU s per minute\n", name.c_str(),
                  double(use.wakeups) / s.seconds, double(use.runs) / s.seconds,
                  use.seconds * 60 / s.seconds);
}

// The machine's one-minute load average: on a shared machine the figures
// below are read against it (a context switch costs more on a busy one).
double LoadAverage() {
  std::ifstream in("/proc/loadavg");
  double load = 0;
  in >> load;
  return load;
}

void Channels(const TempDir& dir, Daemon& daemon, FakeServer& server, int count, double seconds) {
  const std::string mp3 = dir.file("channel.mp3");
  if (!fs::exists(mp3)) MakeToneMp3(mp3, 523, seconds);
  const uint16_t port = FreeUdpPort();
  auto group = [](int i) {
    return "239.4." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250);
  };
  auto command = [&](const char* what, int i) {
    server.Send(std::string("<MULTICAST COMMAND=\"") + what + "\" ADDRESS=\"" + group(i) +
                "\" PORT=\"" + std::to_string(port) + "\" VOLUME=\"80\" PRIORITY=\"1\">");
  };
  const int activatedBefore = daemon.CountInLog("UDP Thread - Server activated");
  for (int i = 0; i < count; ++i) command("START", i);
  if (!daemon.WaitForLog("UDP Thread - Server activated", 20s, activatedBefore + count)) {
    std::printf("channels: %d did not all start\n", count);
    return;
  }
  const int playingBefore = daemon.CountInLog("Playing multicast audio");
  {
    std::vector<std::unique_ptr<PacedMp3Send>> senders;
    Mp3SendOptions mpa;
    mpa.mpaHeader = true;
    for (int i = 0; i < count; ++i)
      senders.push_back(std::make_unique<PacedMp3Send>(mp3, SendTarget{group(i), port, 1}, mpa));
    daemon.WaitForLog("Playing multicast audio", 10s, playingBefore + count);
    std::this_thread::sleep_for(std::chrono::duration<double>(std::min(4.0, seconds / 4)));
    const double loadBefore = LoadAverage();
    const Stretch s = Measure(daemon.pid(), seconds - 8);
    std::printf(
        "channels: %d mixed multicast channels: %.1f%% of a core in all, %.3f%% per channel, %.0f "
        "wake-ups/s (over %.0f s; load average %.2f to %.2f)\n",
        count, Percent(s), Percent(s) / count, s.wakeups / s.seconds, s.seconds, loadBefore,
        LoadAverage());
    // Where a channel's cost goes: its own threads (listener, receiver,
    // decoder) against the device thread and the sound server's client that
    // all channels share.
    for (const auto& [name, use] : ByName(s, true))
      if (use.seconds > 0.001)
        std::printf("  %-16s %6.3f%% of a core (%.4f%% per channel) %6.0f wake-ups/s\n",
                    name.c_str(), 100.0 * use.seconds / s.seconds,
                    100.0 * use.seconds / s.seconds / count, double(use.wakeups) / s.seconds);
  }
  for (int i = 0; i < count; ++i) command("STOP", i);
  daemon.WaitForLog(
      "MulticastReceiveKest: Freed multicast thread objects", 20s,
      daemon.CountInLog("MulticastReceiveKest: Freed multicast thread objects") + count);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // figures as they come, also into a file
  const double streamSeconds = argc > 1 ? std::atof(argv[1]) : 40;
  const double idleSeconds = argc > 2 ? std::atof(argv[2]) : 60;
  std::vector<int> channelCounts;
  for (int i = 3; i < argc; ++i) channelCounts.push_back(std::atoi(argv[i]));
  if (argc <= 3) channelCounts = {16, 64};
  if (!std::getenv("ORDWYN_BENCH_NETNS") && ::geteuid() == 0) {
    // Multicast stays on loopback: a namespace of our own with its route.
    std::string cmd =
        "ORDWYN_BENCH_NETNS=1 unshare -n sh -c 'ip link set lo up && ip route add 224.0.0.0/4 "
        "dev lo src 127.0.0.1 && exec \"$0\" \"$@\"'";
    for (int i = 0; i < argc; ++i) cmd += std::string(" '") + argv[i] + "'";
    if (argc <= 1) cmd += " 40";
    if (argc <= 2) cmd += " 60";
    return std::system(cmd.c_str()) == 0 ? 0 : 1;
  }
  TempDir dir;
  PulseServer pulse(dir.file("pulse"));
  pulse.Start();
  const std::string app = dir.file("app");
  fs::create_directories(app + "/sounds");
  FakeServer server;
  const LivePorts ports{FreeUdpPort(), FreeUdpPort(), FreeUdpPort()};
  auto daemon = MakePulseDaemon(pulse, app, server.Port(), ports, 12000);
  daemon->Start();
  if (!server.WaitConnections(1, 10s) ||
      !daemon->WaitForLog("UDP Thread - Server activated", 10s, 6)) {
    std::fprintf(stderr, "client_cost: the daemon did not come up\n%s", daemon->LogText().c_str());
    return 1;
  }
  std::this_thread::sleep_for(1500ms);
  StreamAgainstFfmpeg(pulse, dir, *daemon, ports, streamSeconds);
  Idle(*daemon, idleSeconds);
  if (std::getenv("ORDWYN_BENCH_NETNS")) {
    for (int n : channelCounts)
      if (n > 0) Channels(dir, *daemon, server, n, std::max(20.0, streamSeconds / 2));
  } else {
    std::printf(
        "channels: skipped (multicast needs a network namespace of its own: run as root)\n");
  }
  daemon->Stop(15s);
  return 0;
}
