// Audio engine figures, with ratios measured in the same run:
//  - decoding a file through the engine (stream -> decoder thread -> ring ->
//    device thread -> memory sink) against libmpg123 alone;
//  - the mixer's cost for 1, 8 and 32 sources (times real time per source);
//  - the delay from bytes handed to a stream until their samples reach the sink.
#include <benchmark/benchmark.h>
#include <mpg123.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "platform/audio/AudioEngine.h"
#include "platform/audio/MixSource.h"
#include "platform/audio/bass.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/Daemon.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double FileSeconds = 20.0;

const std::vector<uint8_t>& Mp3File() {
  static std::vector<uint8_t> bytes = [] {
    TTempDir dir;
    WriteSineMp3(dir.file("bench.mp3"), {1000, FileSeconds, 44100, 2});
    return ReadBinaryFile(dir.file("bench.mp3"));
  }();
  return bytes;
}

std::map<std::string, double> seconds;  // per run of each measurement

void BM_Mpg123Alone(benchmark::State& state) {
  const auto& mp3 = Mp3File();
  for (auto _ : state) {
    mpg123_handle* mh = mpg123_new(nullptr, nullptr);
    mpg123_param(mh, MPG123_RESYNC_LIMIT, -1, 0);
    mpg123_param(mh, MPG123_REMOVE_FLAGS, MPG123_GAPLESS, 0);
    mpg123_param(mh, MPG123_ADD_FLAGS, MPG123_QUIET, 0);
    mpg123_format_none(mh);
    mpg123_format(mh, 44100, MPG123_STEREO, MPG123_ENC_FLOAT_32);
    mpg123_open_feed(mh);
    size_t frames = 0;
    for (size_t pos = 0; pos < mp3.size(); pos += 4096) {
      mpg123_feed(mh, mp3.data() + pos, std::min<size_t>(4096, mp3.size() - pos));
      off_t num;
      unsigned char* audio;
      size_t bytes;
      int r;
      while ((r = mpg123_decode_frame(mh, &num, &audio, &bytes)) == MPG123_OK || r == MPG123_NEW_FORMAT)
        frames += bytes / 8;
    }
    benchmark::DoNotOptimize(frames);
    mpg123_delete(mh);
  }
  state.counters["x_realtime"] =
      benchmark::Counter(FileSeconds * double(state.iterations()), benchmark::Counter::kIsRate);
}

struct TFeed {
  const std::vector<uint8_t>* data;
  size_t pos = 0;
};
DWORD FeedRead(void* buf, DWORD len, void* user) {
  auto* f = static_cast<TFeed*>(user);
  const size_t n = std::min<size_t>(len, f->data->size() - f->pos);
  std::memcpy(buf, f->data->data() + f->pos, n);
  f->pos += n;
  return DWORD(n);
}

void BM_EngineDecode(benchmark::State& state) {
  const auto& mp3 = Mp3File();
  TAudioEngine::Instance().SetSinkForTests("memory");
  BASS_SetConfig(BASS_CONFIG_UPDATEPERIOD, int(state.range(0)));
  BASS_Init(-1, 44100, 0, 0, nullptr);
  const BASS_FILEPROCS procs = {[](void*) {}, [](void*) -> QWORD { return 0; }, FeedRead, nullptr};
  for (auto _ : state) {
    TFeed feed{&mp3};
    const HSTREAM s = BASS_StreamCreateFileUser(STREAMFILE_BUFFER, 0, &procs, &feed);
    BASS_ChannelPlay(s, FALSE);
    while (BASS_ChannelIsActive(s) != BASS_ACTIVE_STOPPED) std::this_thread::sleep_for(std::chrono::microseconds(200));
    BASS_StreamFree(s);
    state.PauseTiming();
    TakeMemorySinkAudio();
    state.ResumeTiming();
  }
  BASS_Free();
  state.counters["x_realtime"] =
      benchmark::Counter(FileSeconds * double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_Mixer(benchmark::State& state) {
  const int sources = int(state.range(0));
  const int rate = int(state.range(1));
  const double audioSeconds = 1.0;
  std::vector<float> tone(size_t(rate * audioSeconds) * 2);
  for (size_t i = 0; i < tone.size(); ++i) tone[i] = 0.1f * std::sin(float(i) * 0.05f);
  std::vector<float> mix(441 * 2);
  std::vector<int16_t> out(441 * 2);
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::unique_ptr<TMixSource>> mixers;
    for (int i = 0; i < sources; ++i) {
      auto ring = std::make_shared<TPcmRing>(audioSeconds + 1);
      ring->Push({rate, 2}, tone.data(), tone.size() / 2);
      ring->End();
      mixers.push_back(std::make_unique<TMixSource>(ring, 44100));
    }
    state.ResumeTiming();
    for (bool any = true; any;) {
      std::fill(mix.begin(), mix.end(), 0.0f);
      any = false;
      for (auto& m : mixers) any |= m->MixInto(mix.data(), 441) > 0;
      for (size_t i = 0; i < mix.size(); ++i) out[i] = int16_t(std::clamp(mix[i], -1.0f, 1.0f) * 32767);
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.counters["x_realtime_per_source"] = benchmark::Counter(
      audioSeconds * sources * double(state.iterations()), benchmark::Counter::kIsRate);
}

// Bytes of the first frames handed over at once to a stream that is already
// playing (stalled, waiting in its read procedure); time until the sink has
// their first samples.
void BM_Latency(benchmark::State& state) {
  const auto& mp3 = Mp3File();
  TAudioEngine::Instance().SetSinkForTests("memory");
  BASS_SetConfig(BASS_CONFIG_UPDATEPERIOD, 10);
  BASS_Init(-1, 44100, 0, 0, nullptr);
  struct TGate {
    const std::vector<uint8_t>* data = nullptr;
    std::mutex m;
    std::condition_variable cv;
    bool go = false, given = false;
    Clock::time_point handed;
  };
  const BASS_FILEPROCS procs = {
      [](void*) {}, [](void*) -> QWORD { return 0; },
      [](void* buf, DWORD len, void* user) -> DWORD {
        auto* g = static_cast<TGate*>(user);
        std::unique_lock<std::mutex> lk(g->m);
        if (g->given) return 0;
        g->cv.wait(lk, [&] { return g->go; });
        // The Info frame and two audio frames (128 kbit/s: 418 bytes each).
        const DWORD n = std::min<DWORD>(len, 418 * 3);
        std::memcpy(buf, g->data->data(), n);
        g->given = true;
        g->handed = Clock::now();
        return n;
      },
      nullptr};
  std::vector<double> delays;
  for (auto _ : state) {
    TGate gate;
    gate.data = &mp3;
    const HSTREAM s = BASS_StreamCreateFileUser(STREAMFILE_BUFFER, 0, &procs, &gate);
    BASS_ChannelPlay(s, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    TakeMemorySinkAudio();
    {
      std::lock_guard<std::mutex> g(gate.m);
      gate.go = true;
    }
    gate.cv.notify_all();
    Clock::time_point seen;
    for (;;) {
      const auto audio = TakeMemorySinkAudio();
      if (std::any_of(audio.begin(), audio.end(), [](int16_t v) { return v != 0; })) {
        seen = Clock::now();
        break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    std::lock_guard<std::mutex> g(gate.m);
    delays.push_back(std::chrono::duration<double, std::milli>(seen - gate.handed).count());
    BASS_StreamFree(s);
  }
  BASS_Free();
  std::sort(delays.begin(), delays.end());
  state.counters["median_ms"] = delays[delays.size() / 2];
  state.counters["max_ms"] = delays.back();
  state.counters["bound_ms"] = 10 + 1152 * 1000.0 / 44100;
}

BENCHMARK(BM_Mpg123Alone)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EngineDecode)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Mixer)->ArgsProduct({{1, 8, 32}, {44100, 8000}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Latency)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

// Keeps every run's figures so that main can print the ratios.
class TRatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      auto it = r.counters.find("x_realtime");
      if (it != r.counters.end()) rates[r.benchmark_name()] = it->second;
      it = r.counters.find("x_realtime_per_source");
      if (it != r.counters.end()) rates[r.benchmark_name()] = it->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Mp3File();
  TRatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto& r = reporter.rates;
  auto get = [&](const std::string& prefix) {
    for (const auto& [name, v] : r)
      if (name.rfind(prefix, 0) == 0) return v;
    return 0.0;
  };
  const double alone = get("BM_Mpg123Alone"), engine = get("BM_EngineDecode");
  if (alone > 0 && engine > 0)
    std::printf("engine decoding speed / libmpg123 alone: %.0f%% (goal >= 80%%)\n", 100 * engine / alone);
  for (const auto& [name, v] : r)
    if (name.rfind("BM_Mixer", 0) == 0)
      std::printf("%s: %.0f x real time per source (goal >= 200)\n", name.c_str(), v);
  benchmark::Shutdown();
  return 0;
}
