// Audio engine figures, with ratios measured in the same run:
//  - decoding a file through the engine (stream -> decoder thread -> ring ->
//    device thread -> memory sink) against libmpg123 alone, in separate runs
//    and in runs paired under the same load (the steadier figure on a shared
//    machine); both must deliver the same frames;
//  - the mixer's cost for 1, 8 and 32 sources (times real time per source);
//  - the delay from bytes handed to a stream until their samples reach the sink.
#include <benchmark/benchmark.h>
#include <mpg123.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "platform/audio/AudioEngine.h"
#include "platform/audio/AudioOutput.h"
#include "platform/audio/LiveStream.h"
#include "platform/audio/MixSource.h"
#include "platform/audio/UserStream.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/Daemon.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double FileSeconds = 20.0;

const std::vector<uint8_t>& Mp3File() {
  static std::vector<uint8_t> bytes = [] {
    TempDir dir;
    WriteSineMp3(dir.file("bench.mp3"), {1000, FileSeconds, 44100, 2});
    return ReadBinaryFile(dir.file("bench.mp3"));
  }();
  return bytes;
}

// libmpg123 alone: the file fed in the engine's read size, every frame
// decoded to float stereo at the file's rate; returns the frames decoded.
size_t DecodeAlone(const std::vector<uint8_t>& mp3) {
  mpg123_handle* mh = mpg123_new(nullptr, nullptr);
  mpg123_param(mh, MPG123_RESYNC_LIMIT, -1, 0);
  mpg123_param(mh, MPG123_REMOVE_FLAGS, MPG123_GAPLESS, 0);
  mpg123_param(mh, MPG123_ADD_FLAGS, MPG123_QUIET, 0);
  mpg123_format_none(mh);
  mpg123_format(mh, 44100, MPG123_STEREO, MPG123_ENC_FLOAT_32);
  mpg123_open_feed(mh);
  size_t frames = 0;
  constexpr size_t chunk = UserStream::ReadChunk;
  for (size_t pos = 0; pos < mp3.size(); pos += chunk) {
    mpg123_feed(mh, mp3.data() + pos, std::min(chunk, mp3.size() - pos));
    off_t num;
    unsigned char* audio;
    size_t bytes;
    int r;
    while ((r = mpg123_decode_frame(mh, &num, &audio, &bytes)) == MPG123_OK ||
           r == MPG123_NEW_FORMAT)
      frames += bytes / 8;
  }
  benchmark::DoNotOptimize(frames);
  mpg123_delete(mh);
  return frames;
}

struct Feed {
  const std::vector<uint8_t>* data;
  std::atomic<size_t> pos{0};
};
std::size_t FeedRead(Feed& f, uint8_t* buf, std::size_t len) {
  const size_t at = f.pos;
  const size_t n = std::min<size_t>(len, f.data->size() - at);
  std::memcpy(buf, f.data->data() + at, n);
  f.pos = at + n;
  return n;
}

// The engine: a live stream over the same bytes, played by the default
// device into the memory sink (the output opened by the caller). Returns once
// the stream has played out (woken by its end, not polled) and is freed.
void DecodeThroughEngine(const std::vector<uint8_t>& mp3) {
  Feed feed{&mp3};
  AudioError error = AudioError::None;
  auto s = LiveStream::Create([&feed](uint8_t* b, std::size_t n) { return FeedRead(feed, b, n); },
                              error);
  if (!s) return;
  s->Play();
  while (s->WaitUntilInactive(std::chrono::seconds(1)) != StreamState::Stopped) {
  }
}

void BM_Mpg123Alone(benchmark::State& state) {
  const auto& mp3 = Mp3File();
  size_t total = 0;
  for (auto _ : state) total += DecodeAlone(mp3);
  state.counters["x_realtime"] =
      benchmark::Counter(FileSeconds * double(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["frames"] = double(total) / double(state.iterations());
}

void BM_EngineDecode(benchmark::State& state) {
  const auto& mp3 = Mp3File();
  AudioEngine::Instance().SetSinkForTests("memory");
  AudioEngine::Instance().SetUpdatePeriod(std::chrono::milliseconds(state.range(0)));
  AudioError error = AudioError::None;
  auto output = AudioOutput::Open(-1, 44100, error);
  size_t total = 0;
  for (auto _ : state) {
    DecodeThroughEngine(mp3);
    state.PauseTiming();
    total += TakeMemorySinkAudio().size() / 2;
    state.ResumeTiming();
  }
  output.reset();
  total += TakeMemorySinkAudio().size() / 2;
  state.counters["x_realtime"] =
      benchmark::Counter(FileSeconds * double(state.iterations()), benchmark::Counter::kIsRate);
  // Must equal libmpg123's own count: the engine delivered every frame.
  state.counters["frames"] = double(total) / double(state.iterations());
}

// The two side by side, alternating which goes first, so that both see the
// same load on a shared machine: the ratio is the median of the pairs'.
void BM_EngineVsAlonePaired(benchmark::State& state) {
  const auto& mp3 = Mp3File();
  AudioEngine::Instance().SetSinkForTests("memory");
  AudioEngine::Instance().SetUpdatePeriod(std::chrono::milliseconds(10));
  AudioError error = AudioError::None;
  auto output = AudioOutput::Open(-1, 44100, error);
  std::vector<double> alone, engine, ratio;
  size_t aloneFrames = 0, engineFrames = 0;
  const auto timed = [](auto&& f) {
    const auto t0 = Clock::now();
    f();
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  };
  for (auto _ : state) {
    double a = 0, e = 0;
    const auto runAlone = [&] { a = timed([&] { aloneFrames += DecodeAlone(mp3); }); };
    const auto runEngine = [&] {
      e = timed([&] { DecodeThroughEngine(mp3); });
      engineFrames += TakeMemorySinkAudio().size() / 2;
    };
    if (alone.size() % 2) {
      runAlone();
      runEngine();
    } else {
      runEngine();
      runAlone();
    }
    alone.push_back(a);
    engine.push_back(e);
    ratio.push_back(a / e);
  }
  output.reset();
  engineFrames += TakeMemorySinkAudio().size() / 2;
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  state.counters["alone_ms"] = median(alone);
  state.counters["engine_ms"] = median(engine);
  state.counters["ratio_pct"] = 100 * median(ratio);
  state.counters["frames_equal"] = aloneFrames == engineFrames;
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
    std::vector<std::unique_ptr<MixSource>> mixers;
    for (int i = 0; i < sources; ++i) {
      auto ring = std::make_shared<PcmRing>(audioSeconds + 1);
      // Third argument 1: a live stream that follows its lead, through a
      // variable-rate resampler playing 0.1 % fast.
      ring->SetFollowsLead(state.range(2) != 0);
      ring->SetRate(1.001);
      ring->Push({rate, 2}, tone.data(), tone.size() / 2);
      ring->End();
      mixers.push_back(std::make_unique<MixSource>(ring, 44100));
    }
    state.ResumeTiming();
    for (bool any = true; any;) {
      std::fill(mix.begin(), mix.end(), 0.0f);
      any = false;
      for (auto& m : mixers) any |= m->MixInto(mix.data(), 441) > 0;
      for (size_t i = 0; i < mix.size(); ++i)
        out[i] = int16_t(std::clamp(mix[i], -1.0f, 1.0f) * 32767);
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.counters["x_realtime_per_source"] = benchmark::Counter(
      audioSeconds * sources * double(state.iterations()), benchmark::Counter::kIsRate);
}

// Bytes of the first frames handed over at once to a stream that is already
// playing (stalled, waiting in its read function); time until the sink has
// their first samples.
void BM_Latency(benchmark::State& state) {
  const auto& mp3 = Mp3File();
  AudioEngine::Instance().SetSinkForTests("memory");
  AudioEngine::Instance().SetUpdatePeriod(std::chrono::milliseconds(10));
  AudioError error = AudioError::None;
  auto output = AudioOutput::Open(-1, 44100, error);
  struct Gate {
    const std::vector<uint8_t>* data = nullptr;
    std::mutex m;
    std::condition_variable cv;
    bool go = false, given = false;
    Clock::time_point handed;
  };
  const auto read = [](Gate* g, uint8_t* buf, std::size_t len) -> std::size_t {
    std::unique_lock<std::mutex> lk(g->m);
    if (g->given) return 0;
    g->cv.wait(lk, [&] { return g->go; });
    // The Info frame and two audio frames (128 kbit/s: 418 bytes each).
    const std::size_t n = std::min<std::size_t>(len, 418 * 3);
    std::memcpy(buf, g->data->data(), n);
    g->given = true;
    g->handed = Clock::now();
    return n;
  };
  std::vector<double> delays;
  for (auto _ : state) {
    Gate gate;
    gate.data = &mp3;
    auto s = LiveStream::Create(
        [&](uint8_t* buf, std::size_t len) { return read(&gate, buf, len); }, error);
    if (!s) {
      state.SkipWithError("no audio output");
      break;
    }
    s->Play();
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
  }
  output.reset();
  std::sort(delays.begin(), delays.end());
  if (!delays.empty()) state.counters["median_ms"] = delays[delays.size() / 2];
  state.counters["max_ms"] = delays.back();
  state.counters["bound_ms"] = 10 + 1152 * 1000.0 / 44100;
}

BENCHMARK(BM_Mpg123Alone)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EngineDecode)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EngineVsAlonePaired)->Iterations(41)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Mixer)
    ->ArgsProduct({{1, 8, 32}, {44100, 8000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Latency)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

// Keeps every run's figures so that main can print the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      auto it = r.counters.find("x_realtime");
      if (it != r.counters.end()) rates[r.benchmark_name()] = it->second;
      it = r.counters.find("x_realtime_per_source");
      if (it != r.counters.end()) rates[r.benchmark_name()] = it->second;
      it = r.counters.find("ratio_pct");
      if (it != r.counters.end()) paired = it->second;
      it = r.counters.find("frames");
      if (it != r.counters.end()) frames[r.benchmark_name()] = it->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> rates;
  std::map<std::string, double> frames;  // per iteration
  double paired = 0;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Mp3File();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto& r = reporter.rates;
  auto get = [&](const std::map<std::string, double>& m, const std::string& prefix) {
    for (const auto& [name, v] : m)
      if (name.rfind(prefix, 0) == 0) return v;
    return 0.0;
  };
  const double alone = get(r, "BM_Mpg123Alone"), engine = get(r, "BM_EngineDecode");
  if (alone > 0 && engine > 0)
    std::printf("engine decoding speed / libmpg123 alone: %.0f%% (goal >= 80%%)\n",
                100 * engine / alone);
  if (reporter.paired > 0)
    std::printf("the same, runs paired under the same load (median): %.0f%% (goal >= 80%%)\n",
                reporter.paired);
  // Both sides must have turned the same file into the same number of frames,
  // or the ratio compares different work.
  const double aloneFrames = get(reporter.frames, "BM_Mpg123Alone");
  for (const auto& [name, v] : reporter.frames)
    if (name.rfind("BM_EngineDecode", 0) == 0 && aloneFrames > 0 && v != aloneFrames)
      std::printf(
          "%s delivered %.0f frames per run, libmpg123 alone decoded %.0f: not the same work\n",
          name.c_str(), v, aloneFrames);
  for (const auto& [name, v] : r)
    if (name.rfind("BM_Mixer", 0) == 0)
      std::printf("%s: %.0f x real time per source (goal >= 200)\n", name.c_str(), v);
  benchmark::Shutdown();
  return 0;
}
