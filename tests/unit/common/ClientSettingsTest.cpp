// The settings file and the legacy key, read and written as both programs do.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/ClientSettings.h"
#include "platform/system/Registry.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/TestFiles.h"

namespace {
// Every test gets a fresh temporary folder as the app folder and a registry variable that points
// into it. Settings is shared state, so each test starts from the service defaults.
class SettingsStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // The trailing separator matters: ini() expects the settings file at dir.file("tolvane.ini"),
    // directly in this folder.
    Settings.AppFolder = dir.path() + "/";
    // Set before any Registry object is made in the test, so the legacy key written and read here
    // belongs to this test's folder.
    SetTestEnvironment("ORDWYN_REGISTRY_FILE", dir.file("registry.ini"));
    LoadDefaultSettings(ProgramKind::Service);
  }
  std::string ini() const { return ReadTextFile(dir.file("tolvane.ini")); }
  TempDir dir;
};

// The eleven keys a first service start writes, in this order. The settings program differs only
// in SoundDevice and Buffers.
const char* kServiceFile =
    "[Main]\nSoundDeviceType=1\nSoundDevice=-1\nServerIP=\nServerPort=17344\nRealTimeAudio=1\n"
    "RealTimePort=17347\nIntercomPort=3030\nBuffers=12000\nSoundDeviceName=\nEnableRTP=1\nRTPPort="
    "9106\n";
}  // namespace

TEST_F(SettingsStore, FirstStartWritesElevenKeysWithEachProgramsDefaults) {
  RunSettingsStartup(ProgramKind::Service);
  EXPECT_EQ(ini(), kServiceFile);

  // Removing the file makes the second startup a first start too.
  std::filesystem::remove(dir.file("tolvane.ini"));
  RunSettingsStartup(ProgramKind::SettingsProgram);
  std::string expected = kServiceFile;
  // 14 and 13 are the lengths of "SoundDevice=-1" and "Buffers=13000" minus one, i.e. of
  // "Buffers=12000", the texts replaced.
  expected.replace(expected.find("SoundDevice=-1"), 14, "SoundDevice=1");
  expected.replace(expected.find("Buffers=12000"), 13, "Buffers=8000");
  EXPECT_EQ(ini(), expected);
}

// The expected values after reading file. Keys the file leaves out or cannot parse keep the
// defaults 12000, 17347, true, "17344" and "".
struct IniCase {
  const char* name;
  const char* file;
  int buffers, realTimePort;
  bool realTimeAudio;
  const char* serverPort;
  const char* serverIP;
  // Listed by its name; the default printer would dump the pointers' bytes.
  friend void PrintTo(const IniCase& c, std::ostream* os) { *os << c.name; }
};

// The parameterised suite reuses the fixture, so each case starts from fresh defaults.
class IniRead : public SettingsStore, public ::testing::WithParamInterface<IniCase> {};

TEST_P(IniRead, FollowsWindowsRules) {
  const IniCase& c = GetParam();
  WriteTextFile(dir.file("tolvane.ini"), c.file);
  ASSERT_TRUE(ReadSettingsIni());
  EXPECT_EQ(Settings.Buffers, c.buffers);
  EXPECT_EQ(Settings.RealTimePort, c.realTimePort);
  EXPECT_EQ(Settings.RealTimeAudio, c.realTimeAudio);
  EXPECT_EQ(Settings.ServerPort.get(), c.serverPort);
  EXPECT_EQ(Settings.ServerIP.get(), c.serverIP);
}

// Worked cases: 0x2EE0 is 12000 and 0X10 is 16. A bare "0x", "12k", "yes" or an empty value keeps
// the old value. 99999999999 is refused, while 0xFFFFFFFF fits 32 bits and reads as -1. Names and
// sections match regardless of case. Spaces and CRs around values are cut, but inner spaces stay.
// The last argument names each test by its case.
INSTANTIATE_TEST_SUITE_P(
    Cases, IniRead,
    ::testing::Values(
        IniCase{"Hex", "[Main]\nBuffers=0x2EE0\nRealTimePort=0X10\n", 12000, 16, true, "17344", ""},
        IniCase{"Short0xIsNotHex", "[Main]\nBuffers=0x\n", 12000, 17347, true, "17344", ""},
        IniCase{"GarbageKeepsValues", "[Main]\nBuffers=12k\nRealTimeAudio=yes\nRealTimePort=\n",
                12000, 17347, true, "17344", ""},
        IniCase{"FalseBoolAndNegative",
                "[Main]\nRealTimeAudio=0\nRealTimePort=-5\nServerIP=10.1.2.3\n", 12000, -5, false,
                "17344", "10.1.2.3"},
        IniCase{"CaseInsensitiveNames", "[main]\nbuffers=5000\nSERVERIP=host\nserverport=1234\n",
                5000, 17347, true, "1234", "host"},
        IniCase{"MissingSection", "[Other]\nBuffers=1\nServerIP=x\n", 12000, 17347, true, "17344",
                ""},
        IniCase{"SpacesAround", "[Main]\n  Buffers = 7000 \r\nServerIP =  a b \r\n", 7000, 17347,
                true, "17344", "a b"},
        // A file that went through two line-end conversions: CR CR LF.
        IniCase{"DoubledCarriageReturns",
                "[Main]\r\nRealTimePort=27106\r\r\nServerIP=a \r\r\n\r\r\nBuffers=900\r\r\n", 900,
                27106, true, "17344", "a"},
        IniCase{"OverflowIsNotANumber", "[Main]\nBuffers=99999999999\nRealTimePort=0xFFFFFFFF\n",
                12000, -1, true, "17344", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// ServerPort is set to 999 first, to show that reading replaces it with the default rather than
// keeping it. Only a present but empty key is written back.
TEST_F(SettingsStore, EmptyServerPortIsRepairedInTheFileMissingOneIsNot) {
  WriteTextFile(dir.file("tolvane.ini"), "[Main]\nServerPort=\nServerIP=a\n");
  Settings.ServerPort = "999";
  ASSERT_TRUE(ReadSettingsIni());
  EXPECT_EQ(Settings.ServerPort.get(), "17344");
  EXPECT_NE(ini().find("ServerPort=17344"), std::string::npos);

  WriteTextFile(dir.file("tolvane.ini"), "[Main]\nServerIP=a\n");
  Settings.ServerPort = "999";
  ASSERT_TRUE(ReadSettingsIni());
  EXPECT_EQ(Settings.ServerPort.get(), "17344");
  EXPECT_EQ(ini(), "[Main]\nServerIP=a\n");
}

// A 100000-character value is read back as its first 2047 characters.
TEST_F(SettingsStore, TextsAreCutAt2047Characters) {
  WriteTextFile(dir.file("tolvane.ini"), "[Main]\nServerIP=" + std::string(100000, 'x') + "\n");
  ASSERT_TRUE(ReadSettingsIni());
  EXPECT_EQ(Settings.ServerIP.get().size(), 2047u);
}

// A missing file and a folder in the file's place both return false, and neither touches Buffers.
TEST_F(SettingsStore, MissingOrUnreadableFileChangesNothing) {
  Settings.Buffers = 4321;
  EXPECT_FALSE(ReadSettingsIni());
  std::filesystem::create_directory(dir.file("tolvane.ini"));
  EXPECT_FALSE(ReadSettingsIni());
  EXPECT_EQ(Settings.Buffers, 4321);
}

// Writing keeps the comment, the other section and unknown keys. It reuses the existing [MAIN]
// header rather than adding [Main], renames buffers to Buffers with the new value, and adds each
// missing key once.
TEST_F(SettingsStore, WriteKeepsOtherSectionsAndKeysAndUpdatesInPlace) {
  WriteTextFile(dir.file("tolvane.ini"),
                "; comment\n[Other]\nA=1\n\n[MAIN]\nextra=keep me\nbuffers=1\n");
  Settings.Buffers = 9000;
  WriteSettingsIni();
  std::string text = ini();
  EXPECT_NE(text.find("; comment\n[Other]\nA=1\n"), std::string::npos);
  EXPECT_NE(text.find("extra=keep me"), std::string::npos);
  EXPECT_NE(text.find("Buffers=9000"), std::string::npos);
  EXPECT_EQ(text.find("buffers=1"), std::string::npos);
  EXPECT_EQ(CountOccurrences(text, "[MAIN]"), 1);
  EXPECT_EQ(CountOccurrences(text, "[Main]"), 0);
  EXPECT_EQ(CountOccurrences(text, "RTPPort=9106"), 1);
}

TEST_F(SettingsStore, WriteThatCannotReplaceTheFileRaisesWithItsPath) {
  // A folder in the file's place cannot be replaced (root ignores permissions).
  std::filesystem::create_directories(dir.file("tolvane.ini/sub"));
  try {
    WriteSettingsIni();
    FAIL() << "no error";
  } catch (const SettingsWriteError& e) {
    EXPECT_EQ(std::string(e.what()), "Unable to write to " + dir.file("tolvane.ini"));
  }
  EXPECT_TRUE(std::filesystem::is_directory(dir.file("tolvane.ini/sub")));
}

// The legacy key seeds a missing settings file.
TEST_F(SettingsStore, ServiceImportRepairsDwordServerPortAndRecordsDeviceValues) {
  {
    // Each block ends its Registry object's life before the code under test opens the key.
    Registry reg;
    reg.OpenKey(LegacyRegistryKey, true);
    reg.WriteDWord("ServerPort", 4000);
    reg.WriteString("ServerIP", "server.local");
    reg.WriteDWord("Buffers", 9000);
    reg.WriteDWord("RealTimeAudio", 0);
    reg.WriteDWord("RealTimePort", 1111);
  }
  RunSettingsStartup(ProgramKind::Service);
  // A DWORD ServerPort is not imported. The default is kept and written back to the key as a
  // string, as checked below.
  EXPECT_EQ(Settings.ServerPort.get(), "17344");
  EXPECT_EQ(Settings.ServerIP.get(), "server.local");
  EXPECT_EQ(Settings.Buffers, 9000);
  EXPECT_FALSE(Settings.RealTimeAudio);
  EXPECT_EQ(Settings.RealTimePort, 1111);
  Registry reg;
  ASSERT_TRUE(reg.OpenKey(LegacyRegistryKey, false));
  EXPECT_EQ(reg.ReadString("ServerPort"), "17344");
  // The service records its device values in the legacy key as well.
  EXPECT_EQ(reg.ReadDWord("SoundDeviceType"), 1u);
  EXPECT_EQ(reg.ReadInteger("SoundDevice"), -1);
  EXPECT_NE(ini().find("ServerIP=server.local"), std::string::npos);
}

// Whatever a value's name holds, it reads back as it was written.
TEST_F(SettingsStore, RegistryValueNamesSurviveSaveAndLoad) {
  // These names hold characters special to an ini file, escapes, line ends, an empty name and
  // surrounding spaces. The values carry a literal backslash-n and a bracket as well.
  const std::vector<std::string> names = {
      "[e",    "[x]",         "a=b",        "=", "back\\slash\\x41",
      "\\x5b", "line\nend\r", "colon:sz:1", "",  " spaced "};
  {
    Registry reg;
    reg.OpenKey("\\SOFTWARE\\Test", true);
    for (size_t i = 0; i < names.size(); ++i)
      reg.WriteString(names[i], "value " + std::to_string(i) + "=\\n[");
    // A DWORD whose name starts with a bracket must survive alongside the strings.
    reg.WriteDWord("[dword", 7);
  }
  Registry reg;
  ASSERT_TRUE(reg.OpenKey("\\SOFTWARE\\Test", false));
  for (size_t i = 0; i < names.size(); ++i) {
    ASSERT_TRUE(reg.ValueExists(names[i])) << names[i];
    EXPECT_EQ(reg.ReadString(names[i]), "value " + std::to_string(i) + "=\\n[") << names[i];
  }
  EXPECT_EQ(reg.ReadDWord("[dword"), 7u);
}

// Import reads keys in order: ServerIP comes before ServerPort and is taken, while IntercomPort
// comes after it and is not.
TEST_F(SettingsStore, SettingsProgramImportStopsAtDwordServerPort) {
  {
    Registry reg;
    reg.OpenKey(LegacyRegistryKey, true);
    reg.WriteString("ServerIP", "server.local");
    reg.WriteDWord("ServerPort", 4000);
    reg.WriteDWord("IntercomPort", 5555);
  }
  RunSettingsStartup(ProgramKind::SettingsProgram);
  EXPECT_EQ(Settings.ServerIP.get(), "server.local");
  EXPECT_EQ(Settings.ServerPort.get(), "17344");  // default kept, no repair
  EXPECT_EQ(Settings.IntercomPort, 3030);         // never reached
  EXPECT_NE(ini().find("ServerIP=server.local"), std::string::npos);
}

// Without RealTimeAudio, RealTimePort is skipped as well, but later keys such as IntercomPort are
// still read.
TEST_F(SettingsStore, MissingRealTimeAudioSkipsRealTimePortToo) {
  {
    Registry reg;
    reg.OpenKey(LegacyRegistryKey, true);
    reg.WriteDWord("RealTimePort", 1111);
    reg.WriteDWord("IntercomPort", 2222);
  }
  RunSettingsStartup(ProgramKind::Service);
  EXPECT_EQ(Settings.RealTimePort, 17347);
  EXPECT_EQ(Settings.IntercomPort, 2222);
}

TEST_F(SettingsStore, LiveSourcesAreReadAsTheyStandAndWrittenOnlyWhenThere) {
  RunSettingsStartup(ProgramKind::Service);
  const std::string first = ini();
  EXPECT_EQ(Settings.LiveSources.get(), "");
  // A file without the key is written without it: the eleven keys stay as they were.
  WriteSettingsIni();
  EXPECT_EQ(ini(), first);

  // The key is appended after the eleven keys, and its value is read back verbatim, spaces
  // included.
  WriteTextFile(dir.file("tolvane.ini"), first + "LiveSources=server, 10.1.0.0/16\n");
  ASSERT_TRUE(ReadSettingsIni());
  EXPECT_EQ(Settings.LiveSources.get(), "server, 10.1.0.0/16");
  // Removed from the file: every sender again, as an absent key means.
  WriteTextFile(dir.file("tolvane.ini"), first);
  ASSERT_TRUE(ReadSettingsIni());
  EXPECT_EQ(Settings.LiveSources.get(), "");

  // Setting a value when the file lacks the key appends the key at the end.
  Settings.LiveSources = "10.1.2.3";
  WriteSettingsIni();
  EXPECT_EQ(ini(), first + "LiveSources=10.1.2.3\n");
  // Emptied while present: the key stays, empty.
  Settings.LiveSources = "";
  WriteSettingsIni();
  EXPECT_EQ(ini(), first + "LiveSources=\n");
}
