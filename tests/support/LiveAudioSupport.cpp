#include "tests/support/LiveAudioSupport.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sndfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "tests/support/Daemon.h"

void MakeToneMp3(const std::string& path, int frequency, double seconds) {
  auto r = RunProcess({"/usr/bin/ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                       "sine=frequency=" + std::to_string(frequency) + ":duration=" + std::to_string(seconds),
                       "-ar", "44100", "-ac", "2", "-b:a", "128k", "-id3v2_version", "0", path});
  if (r.status != 0) throw std::runtime_error("ffmpeg failed: " + r.output);
}

void MakeToneWav(const std::string& path, int frequency, double seconds, int rate) {
  auto r = RunProcess({"/usr/bin/ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                       "sine=frequency=" + std::to_string(frequency) + ":duration=" + std::to_string(seconds),
                       "-ar", std::to_string(rate), "-ac", "1", path});
  if (r.status != 0) throw std::runtime_error("ffmpeg failed: " + r.output);
}

uint16_t FreeUdpPort() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

bool InOwnNetworkNamespace() {
  if (std::getenv("ORDWYN_TEST_OWN_NETNS")) return true;
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string(info->test_suite_name()) + "." + info->name();
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) throw std::runtime_error("cannot find the test program");
  self[n] = 0;
  auto r = RunProcess({"/usr/bin/unshare", "-n", "sh", "-c",
                       "ip link set lo up && ip route add 224.0.0.0/4 dev lo src 127.0.0.1 && "
                       "exec \"$0\" --gtest_filter=\"$1\"",
                       self, filter},
                      {{"ORDWYN_TEST_OWN_NETNS", "1"}}, std::chrono::minutes(4));
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("[  PASSED  ] 1 test"), std::string::npos) << r.output;
  return false;
}

TAudioSummary SummariseStereo(const std::vector<int16_t>& samples, int rate) {
  TAudioSummary s;
  const size_t frames = samples.size() / 2;
  const size_t window = size_t(rate / 50);
  std::vector<double> rms;
  for (size_t w = 0; w + window <= frames; w += window) {
    double sum = 0;
    for (size_t i = w; i < w + window; ++i) sum += double(samples[2 * i]) * samples[2 * i];
    rms.push_back(std::sqrt(sum / double(window)) / 32768.0);
  }
  double peak = 0;
  for (double r : rms) peak = std::max(peak, r);
  long crossings = 0;
  size_t steadyFrames = 0, loudFrames = 0;
  for (size_t k = 0; k < rms.size(); ++k) {
    if (rms[k] < 0.01) continue;
    if (s.firstLoudSecond < 0) s.firstLoudSecond = double(k * window) / rate;
    loudFrames += window;
    // Frequency from the steady part only: a window that starts or ends a
    // sound holds fewer cycles than its length.
    const bool steady = rms[k] >= 0.7 * peak && k > 0 && k + 1 < rms.size() &&
                        rms[k - 1] >= 0.7 * peak && rms[k + 1] >= 0.7 * peak;
    if (!steady) continue;
    steadyFrames += window;
    for (size_t i = k * window + 1; i < (k + 1) * window; ++i)
      if ((samples[2 * (i - 1)] < 0) != (samples[2 * i] < 0)) ++crossings;
  }
  s.loudSeconds = double(loudFrames) / rate;
  if (steadyFrames) s.frequency = double(crossings) / 2.0 / (double(steadyFrames) / rate);
  return s;
}

std::vector<int16_t> ReadWavSamples(const std::string& path, int* rate) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (!f) return {};
  std::vector<int16_t> out(size_t(info.frames) * info.channels);
  sf_readf_short(f, out.data(), info.frames);
  sf_close(f);
  if (rate) *rate = info.samplerate;
  return out;
}
