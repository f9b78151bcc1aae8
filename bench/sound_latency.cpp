// Sound through a real sound server: the daemon side by side with a GStreamer
// pipeline, both playing into the same private PulseAudio null sink from the
// same sender, the sink's monitor recorded and timed. Prints figures; never
// fails on them.
//   build/bench/sound_latency [IDLE_SECONDS]
//
// datagram -> sound: median over 18 tones of the time from the datagram that
//   carries a tone's start to the tone's onset in the recording. The daemon
//   holds back Buffers bytes before a burst plays (its configured prebuffer);
//   the figure beyond that is the engine's own.
// STOP -> silence: the daemon's is a server STOP of a playing AUDIOFILE.
//   GStreamer has no STOP, so its figure is from the last datagram sent to
//   the end of sound (the daemon's for the same is shown too; it waits about a
//   second for more data by design).
// idle: the daemon's CPU seconds per minute and its threads' wake-ups per
//   second with every receiver up and connected to a stand-in server (see
//   bench/ThreadCounters.h); beside it, over the same stretch, a thread that
//   only wakes four times a second (the main loop's pace): what waking alone
//   costs on this machine.
// The recording is timed by the earliest delivery of the monitor's data; a
// null sink renders a little ahead, so figures hold to about 10 ms and a STOP
// that is obeyed at once may show a few ms below zero. A latency that grows
// from the first tone to the last means the stream fell behind as it played
// (gaps: a starved device or sound server).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "bench/ThreadCounters.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/Daemon.h"
#include "tests/support/FakeServer.h"
#include "tests/support/LiveAudioSupport.h"
#include "tests/support/PulseServer.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kBuffers = 12000;
constexpr double kPrebufferMs = kBuffers / 16.0;  // bytes of 128 kbit/s MP3
constexpr int kTones = 18;
constexpr int kStops = 5;

struct Figures {
  double median = 0, low = 0, high = 0, first = 0, last = 0;
  int heard = 0, asked = 0;
};

Figures Summarise(const std::vector<double>& seconds) {
  Figures f;
  f.asked = int(seconds.size());
  std::vector<double> heard;
  for (double s : seconds)
    if (!std::isnan(s)) heard.push_back(s * 1000);
  f.heard = int(heard.size());
  if (heard.empty()) return f;
  f.median = Median(heard);
  f.low = *std::min_element(heard.begin(), heard.end());
  f.high = *std::max_element(heard.begin(), heard.end());
  f.first = heard.front();
  f.last = heard.back();
  return f;
}

std::string Range(const Figures& f) {
  char buf[160];
  std::snprintf(buf, sizeof buf, "[%.0f .. %.0f ms; first %.0f, last %.0f; heard %d of %d]", f.low,
                f.high, f.first, f.last, f.heard, f.asked);
  return buf;
}

// Seconds from a tone file's last datagram to the end of sound.
double SilenceAfterLastDatagram(const MonitorCapture& capture, const std::string& mp3,
                                const SendTarget& target, const Mp3SendOptions& options) {
  const size_t from = capture.Frames();
  PacedMp3Send send(mp3, target, options);
  const auto report = send.Wait();
  capture.WaitSoundThenQuiet(from, 8s);
  const auto spans = capture.Spans(from);
  if (spans.empty()) return kNotHeard;
  return SecondsBetween(send.DatagramTime(report.datagrams - 1),
                        capture.TimeOf(double(from) + spans.back().end * MonitorCapture::kRate));
}

std::vector<double> Repeat(int n, const std::function<double()>& measure) {
  std::vector<double> out;
  for (int i = 0; i < n; ++i) out.push_back(measure());
  return out;
}

// CPU time and wake-ups summed over the threads the process has now. Threads
// that end in between would be lost, so this is only for a stretch in which
// none starts or ends.
struct CpuUse {
  double seconds = 0;
  long long wakeups = 0;
};

CpuUse TaskCpuUse(const fs::path& task) {
  ThreadCounters t;
  if (!ReadThreadCounters(task, t)) return {};
  return {t.seconds, t.wakeups};
}

CpuUse ProcessCpuUse(pid_t pid) {
  CpuUse use;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    const CpuUse t = TaskCpuUse(task.path());
    use.seconds += t.seconds;
    use.wakeups += t.wakeups;
  }
  return use;
}

// What waking alone costs on this machine: a thread that does nothing but
// sleep 250 ms at a time (the main loop's described pace) for `seconds`.
double PacerCpuSeconds(int seconds) {
  double used = 0;
  std::thread pacer([&] {
    const fs::path self = fs::path("/proc/self/task") / std::to_string(::gettid());
    const double before = TaskCpuUse(self).seconds;
    for (int i = 0; i < seconds * 4; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    used = TaskCpuUse(self).seconds - before;
  });
  pacer.join();
  return used;
}

}  // namespace

int main(int argc, char** argv) {
  const int idleSeconds = argc > 1 ? std::atoi(argv[1]) : 60;
  TempDir dir;
  PulseServer pulse(dir.file("pulse"));
  pulse.Start();
  MonitorCapture capture(pulse);
  if (!capture.WaitForData(10s)) {
    std::fprintf(stderr, "sound_latency: the monitor recording delivers nothing\n");
    return 1;
  }
  const auto tones = WriteTonePulsesMp3(dir.file("pulses.mp3"), 1000, kTones, 1.0, 0.3, 0.2);
  MakeToneMp3(dir.file("tone.mp3"), 440, 2.0);

  // The daemon, every receiver up, connected to a stand-in server.
  const std::string app = dir.file("app");
  fs::create_directories(app + "/sounds");
  WriteSineWav(app + "/sounds/long.wav", {440.0, 10.0, 44100, 2, 0.5});
  FakeServer server;
  const LivePorts ports{FreeUdpPort(), FreeUdpPort(), FreeUdpPort()};
  auto daemon = MakePulseDaemon(pulse, app, server.Port(), ports, kBuffers);
  daemon->Start();
  if (!server.WaitConnections(1, 10s) ||
      !daemon->WaitForLog("UDP Thread - Server activated", 10s, 6)) {
    std::fprintf(stderr, "sound_latency: the daemon did not come up\n%s",
                 daemon->LogText().c_str());
    return 1;
  }
  // The receivers' first cycle lowers Buffers until the settings file is read
  // again (four times a second); the bursts measured start after that.
  std::this_thread::sleep_for(1500ms);
  const SendTarget daemonTarget{"127.0.0.1", ports.realtime};
  uint16_t sequence = 1;  // the receiver skips numbers it has had
  auto daemonSend = [&] {
    Mp3SendOptions o;
    o.firstSequence = sequence;
    sequence = uint16_t(sequence + 2000);
    return o;
  };

  size_t from = capture.Frames();
  std::vector<double> daemonLatency;
  {
    PacedMp3Send send(dir.file("pulses.mp3"), daemonTarget, daemonSend());
    send.Wait();
    capture.WaitSoundThenQuiet(from, 10s);
    daemonLatency = ToneLatencies(capture, from, tones, send);
  }
  const auto daemonStop = Repeat(kStops, [&] {
    const size_t start = capture.Frames();
    server.Send(R"(<DATA STATUS="AUDIOFILE" FILENAME="long.wav" FILESIZE=")" +
                std::to_string(fs::file_size(app + "/sounds/long.wav")) + R"(">)");
    if (!WaitUntil([&] { return !capture.Spans(start).empty(); }, 10s)) return kNotHeard;
    std::this_thread::sleep_for(1s);
    const auto stop = Clock::now();
    server.Send(R"(<DATA STATUS="STOP">)");
    std::this_thread::sleep_for(1500ms);
    const auto spans = capture.Spans(start);
    return SecondsBetween(stop,
                          capture.TimeOf(double(start) + spans.back().end * MonitorCapture::kRate));
  });
  const auto daemonSenderStop = Repeat(kStops, [&] {
    return SilenceAfterLastDatagram(capture, dir.file("tone.mp3"), daemonTarget, daemonSend());
  });

  // The same idle stretch the daemon is measured over, so that its device
  // has been released before the CPU count starts.
  std::this_thread::sleep_for(7s);
  const size_t openStreams = pulse.SinkInputs().size();
  const CpuUse cpu0 = ProcessCpuUse(daemon->pid());
  const double pacerCpu = PacerCpuSeconds(idleSeconds);  // the same stretch
  const CpuUse cpu1 = ProcessCpuUse(daemon->pid());
  const double idleCpu = cpu1.seconds - cpu0.seconds;
  const double idleWakeups = double(cpu1.wakeups - cpu0.wakeups);

  // GStreamer: RTP MPEG audio (RFC 2250, so the sender adds the 4-byte MPEG
  // audio header) into the same sink. mpg123audiodec takes parsed frames
  // only, hence mpegaudioparse.
  const uint16_t gstPort = FreeUdpPort();
  const pid_t gst = SpawnProcess(
      {"/usr/bin/gst-launch-1.0", "-q", "udpsrc", "port=" + std::to_string(gstPort),
       "caps=application/x-rtp,media=audio,clock-rate=90000,encoding-name=MPA,payload=14", "!",
       "rtpmpadepay", "!", "mpegaudioparse", "!", "mpg123audiodec", "!", "audioconvert", "!",
       "audioresample", "!", "pulsesink", "latency-time=10000", "buffer-time=40000"},
      pulse.ClientEnv(), dir.file("gst-output.txt"));
  std::this_thread::sleep_for(2s);  // playing; it opens its stream with the first data
  Mp3SendOptions mpa;
  mpa.mpaHeader = true;
  const SendTarget gstTarget{"127.0.0.1", gstPort};
  from = capture.Frames();
  std::vector<double> gstLatency;
  {
    PacedMp3Send send(dir.file("pulses.mp3"), gstTarget, mpa);
    send.Wait();
    capture.WaitSoundThenQuiet(from, 10s);
    gstLatency = ToneLatencies(capture, from, tones, send);
  }
  const auto gstSenderStop = Repeat(kStops, [&] {
    return SilenceAfterLastDatagram(capture, dir.file("tone.mp3"), gstTarget, mpa);
  });
  ::kill(-gst, SIGKILL);
  ::waitpid(gst, nullptr, 0);

  const auto dl = Summarise(daemonLatency), gl = Summarise(gstLatency);
  const auto ds = Summarise(daemonStop), dss = Summarise(daemonSenderStop),
             gss = Summarise(gstSenderStop);
  std::printf("Through a private PulseAudio null sink, the same paced RTP sender for both:\n");
  std::printf("datagram -> sound, median of %d tone onsets:\n", kTones);
  std::printf(
      "  tolvane    %5.0f ms in all, %5.0f ms beyond its prebuffer (Buffers=%d: %.0f ms)  %s\n",
      dl.median, dl.median - kPrebufferMs, kBuffers, kPrebufferMs, Range(dl).c_str());
  std::printf("  gstreamer  %5.0f ms  %s\n", gl.median, Range(gl).c_str());
  std::printf("STOP -> silence, median of %d:\n", kStops);
  std::printf("  tolvane    %5.0f ms  server STOP of a playing AUDIOFILE  %s\n", ds.median,
              Range(ds).c_str());
  std::printf("  gstreamer  %5.0f ms  last datagram sent -> silence (the sender stops)  %s\n",
              gss.median, Range(gss).c_str());
  std::printf(
      "  tolvane    %5.0f ms  the same, for comparison (a burst waits about 1 s for more)  %s\n",
      dss.median, Range(dss).c_str());
  std::printf(
      "idle, every receiver up and connected: %.3f CPU s per minute, %.1f thread wake-ups per "
      "second, over "
      "%d s; streams open on the sound server: %zu\n",
      idleSeconds > 0 ? idleCpu * 60.0 / idleSeconds : 0.0,
      idleSeconds > 0 ? idleWakeups / idleSeconds : 0.0, idleSeconds, openStreams);
  std::printf(
      "  the floor of the same stretch on this machine: a thread that only wakes 4 times a second: "
      "%.3f CPU s "
      "per minute\n",
      idleSeconds > 0 ? pacerCpu * 60.0 / idleSeconds : 0.0);
  std::printf(
      "the recording lags real time by %.0f ms at the end (frames lost under load show here)\n",
      (capture.FrameAt(Clock::now()) - double(capture.Frames())) * 1000.0 / MonitorCapture::kRate);
  if (dl.heard < dl.asked || ds.heard < ds.asked || dss.heard < dss.asked)
    std::fprintf(stderr, "\nSome sound was not heard; the daemon's log:\n%s",
                 daemon->LogText().c_str());
  daemon->Stop(15s);
  return 0;
}
