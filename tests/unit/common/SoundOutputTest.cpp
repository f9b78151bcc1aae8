// Finding the configured sound device and initialising the audio library on it.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "common/ClientSettings.h"
#include "common/ServiceLog.h"
#include "common/SoundOutput.h"
#include "platform/audio/AudioEngine.h"
#include "platform/audio/BassTestHooks.h"
#include "platform/audio/bass.h"
#include "tests/support/Daemon.h"

namespace {

class SoundOutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AudioEngine::Instance().SetSinkForTests("memory");
    Settings.AppFolder = dir_.path() + "/";
    Settings.LoggingEnabled = true;
    StartServiceLog();
  }
  void TearDown() override {
    BassFailNextInits(0, 0);
    BASS_Free();
    StopServiceLog();
    FlushServiceLog();
    AudioEngine::Instance().SetSinkForTests("");
  }
  std::string Log() {
    FlushServiceLog();
    std::string all;
    for (const auto& e : std::filesystem::directory_iterator(dir_.file("logs")))
      all += ReadTextFile(e.path().string());
    return all;
  }
  static bool Initialised() {
    const bool started = BASS_Start();
    return started;
  }
  TempDir dir_;
};

TEST_F(SoundOutputTest, EmptyNameIsLoggedAndTheDefaultDeviceIsUsed) {
  Settings.SoundDeviceName = "";
  InitSoundOutput();
  EXPECT_NE(Log().find(" Unable to find sound device: \r\n"), std::string::npos) << Log();
  EXPECT_EQ(Settings.SoundDevice.load(), -1);
  EXPECT_TRUE(Initialised());
  EXPECT_EQ(Log().find("Unable to initialize sound card"), std::string::npos);
}

TEST_F(SoundOutputTest, NamesMatchWholeAndCaseSensitive) {
  struct Case {
    std::string name;
    int32_t position;
    bool logged;
  };
  for (const Case& c : {Case{"Default", 0, false}, Case{"default", -1, true}, Case{"Default ", -1, true},
                        Case{"Default---", -1, true}, Case{"Defaul", -1, true}}) {
    SCOPED_TRACE(c.name);
    const size_t before = Log().size();
    EXPECT_EQ(FindSoundDevice(c.name, true), c.position);
    const std::string added = Log().substr(before);
    EXPECT_EQ(added.find("Unable to find sound device: " + c.name + "\r\n") != std::string::npos, c.logged)
        << added;
  }
  // The primary entry is passed on as the default device, without a log line.
  Settings.SoundDeviceName = "Default";
  const size_t before = Log().size();
  InitSoundOutput();
  EXPECT_EQ(Settings.SoundDevice.load(), -1);
  EXPECT_TRUE(Initialised());
  EXPECT_EQ(Log().substr(before), "");
}

TEST_F(SoundOutputTest, ListHoldsTheDefaultEntryFirst) {
  ListSoundDevices();
  std::lock_guard<std::mutex> g(Settings.SoundDevicesLock);
  ASSERT_FALSE(Settings.SoundDevices.empty());
  EXPECT_EQ(Settings.SoundDevices[0].sounddevicename, "Default");
  EXPECT_EQ(Settings.SoundDevices[0].sounddeviceid, 0);
  EXPECT_EQ(Settings.SoundDevices[0].sounddeviceguid, "0");
  for (size_t i = 0; i < Settings.SoundDevices.size(); ++i)
    EXPECT_EQ(Settings.SoundDevices[i].sounddeviceid, int32_t(i));
}

TEST_F(SoundOutputTest, AlreadyInitialisedGetsOneFreeAndRetry) {
  Settings.SoundDeviceName = "Default";
  struct Case {
    int failures, code;
    bool initialised;
    std::string logged;  // empty: no failure line
    int left;            // forced failures not consumed
  };
  for (const Case& c : {Case{1, 14, true, "", 0},
                        Case{2, 14, false, "Unable to initialize sound card: BASS library already initialized", 0},
                        Case{2, 3, false, "Unable to initialize sound card: Driver error", 1}}) {
    SCOPED_TRACE(c.failures * 100 + c.code);
    BASS_Free();
    const size_t before = Log().size();
    BassFailNextInits(c.failures, c.code);
    InitSoundOutput();
    EXPECT_EQ(Initialised(), c.initialised);
    const std::string added = Log().substr(before);
    if (c.logged.empty())
      EXPECT_EQ(added.find("Unable to initialize"), std::string::npos) << added;
    else
      EXPECT_EQ(CountOccurrences(added, c.logged + "\r\n"), 1) << added;
    EXPECT_EQ(BassPendingInitFailures(), c.left);
    BassFailNextInits(0, 0);
  }
}

TEST_F(SoundOutputTest, SecondRunReplacesTheFirst) {
  Settings.SoundDeviceName = "Default";
  InitSoundOutput();
  InitSoundOutput();  // frees first: no "already initialised"
  EXPECT_TRUE(Initialised());
  EXPECT_EQ(Log().find("Unable to initialize"), std::string::npos);
}

TEST(BassErrorText, CodesAndOthers) {
  const std::vector<std::pair<int, std::string>> table = {
      {1, "There is insufficent memory."},
      {3, "Driver error"},
      {5, "Handle error 5"},
      {8, "BASS_Init has not been successfully called."},
      {14, "BASS library already initialized"},
      {37, "Only decoding streams (BASS_STREAM_DECODE) are allowed when using the \"no sound\" device."},
      {41, "The file's format is not recognized/supported."},
      {44, "BASS_ERROR_CODEC"},
      {0, "0"},
      {10, "10"},
      {45, "45"},
      {-1, "4294967295"},
      {-2, "4294967294"}};
  for (const auto& [code, text] : table) EXPECT_EQ(BassErrorText(code), text) << code;
}

TEST(SoundDeviceList, RebuildsAndSearchesOnTwoThreadsAgree) {
  std::atomic<int> wrong{0};
  auto worker = [&] {
    for (int i = 0; i < 40; ++i)
      if (FindSoundDevice("Default", true) != 0) ++wrong;
  };
  std::thread a(worker), b(worker);
  a.join();
  b.join();
  EXPECT_EQ(wrong, 0);
}

}  // namespace
