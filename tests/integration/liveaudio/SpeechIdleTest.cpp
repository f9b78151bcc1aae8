// The RTP speech receiver of an idle daemon sleeps until a datagram comes:
// no tick between calls, and a call that comes after such a sleep still
// plays and ends with its line.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/integration/liveaudio/SpeechDaemon.h"
#include "tests/support/Daemon.h"
#include "tests/support/LiveAudioSupport.h"
#include "tests/support/ToneAnalysis.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Times the thread of that name in `pid` has been put on a CPU (schedstat's
// third field); -1 when there is no such thread.
long long TimesRun(pid_t pid, const std::string& name) {
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string comm_name;
    std::getline(comm, comm_name);
    if (comm_name != name) continue;
    std::ifstream stat(task.path() / "schedstat");
    long long runNs = 0, waitNs = 0, slices = 0;
    if (stat >> runNs >> waitNs >> slices) return slices;
  }
  return -1;
}

long long RunsOver(pid_t pid, const std::string& name, std::chrono::milliseconds stretch) {
  const long long before = TimesRun(pid, name);
  std::this_thread::sleep_for(stretch);
  const long long after = TimesRun(pid, name);
  return before < 0 || after < 0 ? -1 : after - before;
}

TEST(SpeechIdle, TheReceiverSleepsBetweenCallsAndWakesForTheNext) {
  TempDir dir;
  const uint16_t rtp = FreeUdpPort();
  const auto daemon = StartSpeechDaemon(dir, rtp);
  ASSERT_TRUE(WaitUntil([&] { return UdpPortBound(rtp); }, 10s));
  const std::string thread = "rtp " + std::to_string(rtp);
  // A tick every 250 ms would run it a dozen times in 3 s.
  std::this_thread::sleep_for(500ms);
  const long long idleRuns = RunsOver(daemon->pid(), thread, 3s);
  ASSERT_GE(idleRuns, 0) << "no thread named " << thread;
  EXPECT_LE(idleRuns, 2);

  MakeToneWav(dir.file("tone.wav"), 1018, 1.5);
  const auto sent = RunProcess(
      {TOLVANESEND_BIN, "mulaw", dir.file("tone.wav"), "127.0.0.1:" + std::to_string(rtp)}, {},
      30s);
  ASSERT_EQ(sent.status, 0) << sent.output;
  ASSERT_TRUE(daemon->WaitForLog("RTP call ended: ", 10s)) << daemon->LogText();

  // Asleep again once the call's status is cleared (within a second).
  std::this_thread::sleep_for(1500ms);
  EXPECT_LE(RunsOver(daemon->pid(), thread, 3s), 2);
  EXPECT_EQ(daemon->Stop(15s), std::optional<int>(0));

  const AudioClip clip = ReadWavClip(dir.file("render/device0.wav"));
  EXPECT_NEAR(DominantFrequency(MonoSamples(clip), clip.rate), 1018, 10);
  EXPECT_NEAR(FindSound(MonoSamples(clip), clip.rate).sounding, 1.5, 0.1);
}

}  // namespace
