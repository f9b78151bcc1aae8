// Live receivers in one process: the latency from the datagram that completes
// the prebuffer to its first sample at the sink, and the CPU cost of many
// multicast channels decoded and mixed at once. Prints figures only.
//   live_receivers_bench [CHANNELS] [SECONDS]
// The channel part re-runs itself in a network namespace of its own (root).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/ClientSettings.h"
#include "liveaudio/MulticastChannelReceiver.h"
#include "liveaudio/UnicastLiveReceiver.h"
#include "platform/audio/AudioEngine.h"
#include "platform/audio/AudioOutput.h"
#include "tools/livesend/LiveSender.h"
#include "tools/livesend/MpegAudio.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Sums user and system time of the whole process, so every receiver, decoder and sender thread
// counts; the seconds and microseconds are added separately and joined through the division.
double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// A sample must exceed 1000 in magnitude, so near-silence or a quiet decoder start does not count
// as the first sound.
bool Loud(const std::vector<int16_t>& s) {
  for (int16_t v : s)
    if (std::abs(v) > 1000) return true;
  return false;
}

// Writes 44.1 kHz stereo 128 kbit/s MP3 of a 440 Hz sine; with id3v2_version 0 no ID3v2 tag comes
// before the first frame. Any non-zero ffmpeg exit throws.
std::string Tone(const std::string& dir, double seconds) {
  const std::string path = dir + "/tone.mp3";
  const std::string cmd =
      "ffmpeg -nostdin -loglevel error -y -f lavfi -i sine=frequency=440:duration=" +
      std::to_string(seconds) + " -ar 44100 -ac 2 -b:a 128k -id3v2_version 0 " + path;
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("ffmpeg failed");
  return path;
}

// Raw datagrams of one MP3 frame each at play-out pace, sent by hand so the
// moment the prebuffer is complete is known.
void Latency(const std::string& mp3, int runs) {
  std::FILE* f = std::fopen(mp3.c_str(), "rb");
  std::vector<uint8_t> file;
  for (int c; (c = std::fgetc(f)) != EOF;) file.push_back(uint8_t(c));
  std::fclose(f);
  const auto frames = SplitMpegFrames(file);
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  for (int run = 0; run < runs; ++run) {
    // Each run and each process gets its own port, for example pid 4321 on run 1 gives 30000 + 7 +
    // 321 = 30328.
    const uint16_t port = uint16_t(30000 + run * 7 + getpid() % 1000);
    auto receiver = UnicastLiveReceiver::Create(port);
    // Gives the receiver time to bind before the first datagram. Draining the memory sink next
    // keeps audio left by an earlier run from being taken as this run's first sound.
    std::this_thread::sleep_for(300ms);
    TakeMemorySinkAudio();
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int held = 0;
    Clock::time_point completed{};
    const auto start = Clock::now();
    // Sending stops with the datagram that brings the total to 3000 bytes. At 128 kbit/s a frame
    // is 417 or 418 bytes, so seven frames hold about 2925 and the eighth completes it.
    for (size_t i = 0; i < frames.size() && held < 3000; ++i) {
      // 26122 µs is one 1152-sample frame at 44100 Hz, so datagrams leave at play-out pace from
      // the start.
      std::this_thread::sleep_until(start + std::chrono::microseconds(int64_t(i * 26122)));
      ::sendto(fd, &file[frames[i].offset], frames[i].info.length, 0,
               reinterpret_cast<sockaddr*>(&to), sizeof to);
      held += int(frames[i].info.length);
      if (held >= 3000) completed = Clock::now();
    }
    // Polls the sink every millisecond and gives up 5 s after the prebuffer completed.
    while (!Loud(TakeMemorySinkAudio()) && Clock::now() - completed < 5s)
      std::this_thread::sleep_for(1ms);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - completed).count();
    std::printf(
        "latency run %d: %.1f ms from the prebuffer's last datagram to the first loud sample "
        "(memory sink: no device queue; configured lengths %.0f/%.0f ms come on top)\n",
        run + 1, ms, Settings.Buffers.load() * 0.07, Settings.Buffers.load() * 0.045);
    receiver->TerminateAndWait();
  }
  ::close(fd);
}

// Each channel listens on its own group, 239.2.0.(i+1), port 5004. The CPU baseline is taken after
// a 500 ms settle, so setup is not counted.
void Channels(const std::string& mp3, int channels, double seconds) {
  std::vector<std::unique_ptr<MulticastChannelReceiver>> receivers;
  for (int i = 0; i < channels; ++i)
    receivers.push_back(MulticastChannelReceiver::Create("239.2.0." + std::to_string(i + 1), 5004));
  std::this_thread::sleep_for(500ms);
  const double cpu0 = CpuSeconds();
  std::vector<std::thread> senders;
  for (int i = 0; i < channels; ++i)
    senders.emplace_back([&, i] {
      Mp3SendOptions o;
      o.mpaHeader = true;
      SendMp3File(mp3, {"239.2.0." + std::to_string(i + 1), 5004, 1}, o);
    });
  size_t frames = 0;
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < end) {
    // Dividing by two turns interleaved stereo samples into frames. Taking the audio also empties
    // the sink each 100 ms.
    frames += TakeMemorySinkAudio().size() / 2;
    std::this_thread::sleep_for(100ms);
  }
  // Waiting for the senders before reading CPU puts all of their sending into the total, even past
  // the deadline.
  for (auto& s : senders) s.join();
  const double cpu = CpuSeconds() - cpu0;
  std::printf(
      "channels: %d x 128 kbit/s MP3 for %.0f s: %.2f CPU s in all, %.2f%% of one core per channel "
      "(senders in the same process included); %zu mixed frames\n",
      channels, seconds, cpu, 100.0 * cpu / seconds / channels, frames);
  receivers.clear();
}

}  // namespace

int main(int argc, char** argv) {
  const int channels = argc > 1 ? std::atoi(argv[1]) : 20;
  const double seconds = argc > 2 ? std::atof(argv[2]) : 10;
  const std::string dir =
      std::filesystem::temp_directory_path() / ("ordwyn-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  // The memory sink must be chosen before the output is opened. The output stays open until each
  // pass ends.
  AudioEngine::Instance().SetSinkForTests("memory");
  AudioError error = AudioError::None;
  auto output = AudioOutput::Open(-1, 44100, error);
  const std::string mp3 = Tone(dir, seconds);
  if (!std::getenv("ORDWYN_BENCH_NETNS")) {
    Latency(mp3, 3);
    output.reset();
    std::filesystem::remove_all(dir);
    // Multicast stays on loopback: a namespace of our own with its route.
    const std::string cmd =
        "ORDWYN_BENCH_NETNS=1 unshare -n sh -c 'ip link set lo up && ip route add 224.0.0.0/4 "
        "dev lo src 127.0.0.1 && exec \"$0\" \"$1\" \"$2\"' " +
        std::string(argv[0]) + " " + std::to_string(channels) + " " + std::to_string(seconds);
    return std::system(cmd.c_str()) == 0 ? 0 : 1;
  }
  Channels(mp3, channels, seconds);
  output.reset();
  std::filesystem::remove_all(dir);
  return 0;
}
