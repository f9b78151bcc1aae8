// Finding the configured sound device and opening the audio output on it.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <thread>

#include "common/ClientSettings.h"
#include "common/ServiceLog.h"
#include "common/SoundOutput.h"
#include "common/StatusLine.h"
#include "platform/audio/AudioDevices.h"
#include "platform/audio/AudioEngine.h"
#include "platform/audio/AudioOutput.h"
#include "tests/support/Daemon.h"

namespace {

// Position 0 by the name the system's device list gives it.
std::string Primary() {
  return DefaultAudioDevice().name;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

class SoundOutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AudioEngine::Instance().SetSinkForTests("memory");
    Settings.AppFolder = dir_.path() + "/";
    Settings.LoggingEnabled = true;
    StartServiceLog();
  }
  void TearDown() override {
    AudioOutput::FailNextOpensForTests(0, AudioError::None);
    SetMemorySinkFailing("default", false);
    FreeSoundOutput();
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
  static bool Initialised() { return AudioOutput::IsOpen(); }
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
  for (const Case& c : {Case{Primary(), 0, false}, Case{Lower(Primary()), -1, true},
                        Case{Primary() + " ", -1, true}, Case{Primary() + "---", -1, true},
                        Case{Primary().substr(0, Primary().size() - 1), -1, true}}) {
    SCOPED_TRACE(c.name);
    const size_t before = Log().size();
    EXPECT_EQ(FindSoundDevice(c.name, true), c.position);
    const std::string added = Log().substr(before);
    EXPECT_EQ(added.find("Unable to find sound device: " + c.name + "\r\n") != std::string::npos,
              c.logged)
        << added;
  }
  // The primary entry is passed on as the default device, without a log line.
  Settings.SoundDeviceName = Primary();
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
  EXPECT_EQ(Settings.SoundDevices[0].displayName, Primary());
  EXPECT_EQ(Settings.SoundDevices[0].position, 0);
  EXPECT_EQ(Settings.SoundDevices[0].idText, "0");
  for (size_t i = 0; i < Settings.SoundDevices.size(); ++i)
    EXPECT_EQ(Settings.SoundDevices[i].position, int32_t(i));
}

TEST_F(SoundOutputTest, AlreadyInitialisedGetsOneFreeAndRetry) {
  Settings.SoundDeviceName = Primary();
  struct Case {
    int failures;
    AudioError error;
    bool initialised;
    std::string logged;  // empty: no failure line
    int left;            // forced failures not consumed
  };
  const std::string already = "Unable to initialize sound card: BASS library already initialized";
  const std::string driver = "Unable to initialize sound card: Driver error";
  for (const Case& c : {Case{1, AudioError::AlreadyOpen, true, "", 0},
                        Case{2, AudioError::AlreadyOpen, false, already, 0},
                        Case{2, AudioError::Driver, false, driver, 1}}) {
    SCOPED_TRACE(c.failures * 100 + AudioErrorNumber(c.error));
    FreeSoundOutput();
    const size_t before = Log().size();
    AudioOutput::FailNextOpensForTests(c.failures, c.error);
    InitSoundOutput();
    EXPECT_EQ(Initialised(), c.initialised);
    const std::string added = Log().substr(before);
    if (c.logged.empty())
      EXPECT_EQ(added.find("Unable to initialize"), std::string::npos) << added;
    else
      EXPECT_EQ(CountOccurrences(added, c.logged + "\r\n"), 1) << added;
    EXPECT_EQ(AudioOutput::PendingOpenFailuresForTests(), c.left);
    AudioOutput::FailNextOpensForTests(0, AudioError::None);
  }
}

TEST_F(SoundOutputTest, SecondRunReplacesTheFirst) {
  Settings.SoundDeviceName = Primary();
  InitSoundOutput();
  InitSoundOutput();  // frees first: no "already initialised"
  EXPECT_TRUE(Initialised());
  EXPECT_EQ(Log().find("Unable to initialize"), std::string::npos);
}

// What the log and the status line say when the output does not open, for
// each reason it can have.
TEST_F(SoundOutputTest, AFailedOpenIsLoggedWithItsReason) {
  Settings.SoundDeviceName = Primary();
  const std::string prefix = "Unable to initialize sound card: ";
  struct Case {
    AudioError error;
    std::string reason;
  };
  for (const Case& c :
       {Case{AudioError::Format,
             "The sample format is not supported by the device/drivers. If using the "
             "BASS_SAMPLE_FLOAT flag, it could be that floating-point channels are not "
             "supported (ie. no WDM drivers)."},
        Case{AudioError::UnknownDevice, "BASS_ERROR_DEVICE"},
        Case{AudioError::NotOpen, "BASS_Init has not been successfully called."},
        Case{AudioError::Handle, "Handle error 5"}, Case{AudioError::Unknown, "4294967295"}}) {
    SCOPED_TRACE(c.reason);
    const size_t before = Log().size();
    AudioOutput::FailNextOpensForTests(1, c.error);
    EXPECT_FALSE(InitSoundOutput());
    EXPECT_FALSE(Initialised());
    EXPECT_EQ(CountOccurrences(Log().substr(before), prefix + c.reason + "\r\n"), 1) << Log();
    EXPECT_NE(ServiceStatus().Text().find(prefix + c.reason), std::string::npos);
  }
}

// A device that does not open says so twice: the open that failed, and the
// device itself (once, however often it is retried).
TEST_F(SoundOutputTest, ADeviceThatDoesNotOpenIsLoggedAsADriverError) {
  Settings.SoundDeviceName = Primary();
  SetMemorySinkFailing("default", true);
  const size_t before = Log().size();
  EXPECT_FALSE(InitSoundOutput());
  EXPECT_FALSE(InitSoundOutput(true));
  const std::string added = Log().substr(before);
  const std::string failed = "Unable to initialize sound card: Driver error\r\n";
  const std::string unusable = "Sound device unusable: " + Primary() + ": Driver error\r\n";
  EXPECT_EQ(CountOccurrences(added, failed), 1) << added;
  EXPECT_EQ(CountOccurrences(added, unusable), 1) << added;
  SetMemorySinkFailing("default", false);
  EXPECT_TRUE(InitSoundOutput(true));
  const std::string back = "Sound device available again: " + Primary() + "\r\n";
  EXPECT_EQ(CountOccurrences(Log().substr(before), back), 1);
}

TEST(SoundDeviceList, RebuildsAndSearchesOnTwoThreadsAgree) {
  std::atomic<int> wrong{0};
  auto worker = [&] {
    for (int i = 0; i < 40; ++i)
      if (FindSoundDevice(Primary(), true) != 0) ++wrong;
  };
  std::thread a(worker), b(worker);
  a.join();
  b.join();
  EXPECT_EQ(wrong, 0);
}

}  // namespace
