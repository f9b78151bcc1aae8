/*
 * Supplies the live-audio tests with generated tone files, leased ports, a check for bound UDP
 * ports, and a summary of rendered audio. InOwnNetworkNamespace re-runs the current test through
 * unshare in a fresh network namespace where multicast is routed to loopback. It passes the
 * child's result back through gtest. The child is marked by an environment variable, which makes
 * the same call return true there.
 */
#include "tests/support/LiveAudioSupport.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "tests/support/AudioFixtures.h"
#include "tests/support/Daemon.h"
#include "tests/support/PortLease.h"
#include "tests/support/ToneAnalysis.h"

void MakeToneMp3(const std::string& path, int frequency, double seconds) {
  // This uses the same tone parameters as MakeToneWav but with a fixed rate of 44100 and two
  // channels.
  WriteSineMp3(path, {double(frequency), seconds, 44100, 2, 0.5});
}

void MakeToneWav(const std::string& path, int frequency, double seconds, int rate) {
  WriteSineWav(path, {double(frequency), seconds, rate, 1, 0.5});
}

uint16_t FreeUdpPort() {
  // The returned port and the next one are both leased, so callers may use port + 1.
  return LeasePortPair();
}

bool UdpPortBound(uint16_t port) {
  std::ifstream table("/proc/net/udp");
  std::string line;
  char wanted[8];
  // /proc/net/udp lists local ports as four upper-case hex digits after a colon. For example, port
  // 5004 becomes ":138C". The 8-byte buffer fits the five characters and the terminator.
  std::snprintf(wanted, sizeof wanted, ":%04X", port);
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    // "  sl  local_address rem_address ...": the local address is the second field.
    std::istringstream fields(line);
    std::string slot, local;
    fields >> slot >> local;
    // Only the last five characters are compared, so a match on any local IPv4 address counts.
    // Lines too short to hold a port are skipped.
    if (local.size() > 5 && local.compare(local.size() - 5, 5, wanted) == 0) return true;
  }
  return false;
}

bool InOwnNetworkNamespace() {
  // The child started below sets this variable, so inside the namespace the test body runs instead
  // of starting another child.
  if (std::getenv("ORDWYN_TEST_OWN_NETNS")) return true;
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string(info->test_suite_name()) + "." + info->name();
  char self[4096];
  // readlink does not add a terminator, hence the size - 1 limit and the explicit zero after the
  // bytes read.
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) throw std::runtime_error("cannot find the test program");
  self[n] = 0;
  auto r = RunProcess({"/usr/bin/unshare", "-n", "sh", "-c",
                       "ip link set lo up && ip route add 224.0.0.0/4 dev lo src 127.0.0.1 && "
                       "exec \"$0\" --gtest_filter=\"$1\"",
                       self, filter},
                      {{"ORDWYN_TEST_OWN_NETNS", "1"}}, std::chrono::minutes(4));
  EXPECT_EQ(r.status, 0) << r.output;
  // A test that skipped itself there (a system without some socket option) is skipped here.
  if (r.output.find("[  SKIPPED ] 1 test") != std::string::npos) {
    ::testing::internal::AssertHelper(::testing::TestPartResult::kSkip, __FILE__, __LINE__,
                                      "skipped in its network namespace") = ::testing::Message();
    return false;
  }
  // The child must report exactly one passed test. The call returns false so that the caller skips
  // the body outside the namespace.
  EXPECT_NE(r.output.find("[  PASSED  ] 1 test"), std::string::npos) << r.output;
  return false;
}

AudioSummary SummariseStereo(const std::vector<int16_t>& samples, int rate) {
  // The stereo samples are mixed to mono first. The threshold of 0.01 is the RMS level the header
  // gives for a 10 ms window that counts as sound.
  const auto mono = MonoSamples(ClipFromS16(samples, rate, 2));
  const SoundSpan span = FindSound(mono, rate, 0.01);
  AudioSummary s;
  s.loudSeconds = span.sounding;
  s.frequency = DominantFrequency(mono, rate);
  s.firstLoudSecond = span.sounding > 0 ? span.start : -1;
  return s;
}

std::vector<int16_t> ReadWavSamples(const std::string& path) {
  std::vector<int16_t> out;
  try {
    // Float samples are scaled by 32767 and rounded to S16. For example, 0.5 gives 16383.5, which
    // rounds to 16384.
    for (float v : ReadWavClip(path).samples) out.push_back(int16_t(std::lround(v * 32767.0f)));
  } catch (const std::exception&) {
  }
  // A file that ReadWavClip cannot read gives an empty vector, not an exception.
  return out;
}
