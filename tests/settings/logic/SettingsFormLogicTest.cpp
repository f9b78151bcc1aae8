// The settings window's logic without widgets: the device list as the window
// shows it, the selection, and Apply's validation and saving.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/ClientSettings.h"
#include "settings/SettingsFormLogic.h"
#include "tests/support/Daemon.h"

namespace {
using Kind = ApplyResult::Kind;

// Default entry, two devices named alike and one with a name of its own.
const std::vector<AudioDeviceInfo> kDevices = {
    {"Default", "default", "0"},
    {"Speakers", "hw:0", "4567092316"},
    {"Speakers", "hw:1", "1234455207"},
    {"HDMI Output", "hdmi:0", "77"},
};

class SettingsFormLogicTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The trailing slash matters: the settings file is looked for directly inside this folder, as
    // dir.file("tolvane.ini") in ini() assumes.
    Settings.AppFolder = dir.path() + "/";
    // Set before RunSettingsStartup so startup already sees the test's own registry file rather
    // than one shared between tests.
    setenv("ORDWYN_REGISTRY_FILE", dir.file("registry.ini").c_str(), 1);
    RunSettingsStartup(ProgramKind::SettingsProgram);
    // Listing here gives SelectedSoundDevice and Apply's soundCardIndex entries to work on. A
    // later call with another list replaces what they see, as the empty list at the end of
    // SelectionFollowsTheStoredNameExactly shows.
    logic.ListSoundDevices(kDevices);
  }
  // What the window hands in when the user changed nothing.
  static SettingsFormInput Unchanged() {
    // Every value here passes Apply's checks, so a test that changes one field and gets a warning
    // can trace it to that field alone.
    SettingsFormInput in;
    in.serverIP = "10.0.0.5";
    in.serverPort = "17344";
    // 8000 lies inside the buffer range the table accepts, which runs from 5500 to 50000.
    in.buffers = "8000";
    in.realTimePort = "17347";
    in.intercomPort = "3030";
    in.rtpPort = "9106";
    // Index 0 is the default entry, which Apply stores as an empty SoundDeviceName.
    in.soundCardIndex = 0;
    return in;
  }
  // The whole file is read as text so a test can compare it before and after Apply, byte for byte.
  std::string ini() const { return ReadTextFile(dir.file("tolvane.ini")); }
  TempDir dir;
  SettingsFormLogic logic;
};
}  // namespace

// Texts of up to five characters come back whole. A longer text loses its last character and keeps
// the five before it: "4567092316" drops the final 6, and its characters 5 to 9 give "09231".
TEST(DeviceIdText, KeepsShortTextsAndTakesTheFiveBeforeTheLastCharacter) {
  const std::pair<const char*, const char*> cases[] = {
      {"0", "0"},
      {"12345", "12345"},
      {"123456", "12345"},
      {"4567092316", "09231"},
      {"1234455207", "45520"},
      {"4294967295", "96729"},
  };
  // The input is streamed with each failure so the failing case is named.
  for (auto [in, out] : cases) EXPECT_EQ(SettingsFormLogic::DeviceIdText(in), out) << in;
}

// Only a name that occurs more than once gets "---" and its ID text. "Speakers" with "1234455207"
// becomes "Speakers---45520", while "HDMI Output" stays plain.
TEST_F(SettingsFormLogicTest, SharedNamesGetTheirIdTextOthersStayPlain) {
  auto names = logic.ListSoundDevices(kDevices);
  EXPECT_EQ(names, (std::vector<std::string>{"Default", "Speakers---09231", "Speakers---45520",
                                             "HDMI Output"}));
  // SoundDevices is read under its lock, as the code that fills it holds it.
  std::lock_guard<std::mutex> g(Settings.SoundDevicesLock);
  ASSERT_EQ(Settings.SoundDevices.size(), 4u);
  // Entry 2 keeps its shown name, its enumerated name, its ID text and its place in the list side
  // by side.
  const auto& d = Settings.SoundDevices[2];
  EXPECT_EQ(d.displayName, "Speakers---45520");
  EXPECT_EQ(d.enumeratedName, "Speakers");
  EXPECT_EQ(d.idText, "45520");
  EXPECT_EQ(d.position, 2);
  EXPECT_EQ(Settings.SoundDevices[0].idText, "0");
  EXPECT_EQ(Settings.SoundDevices[3].position, 3);
}

// Each duplicate gets its own ID text, and a short ID is kept whole: "55" gives "USB---55".
TEST_F(SettingsFormLogicTest, ThreeDevicesNamedAlikeEachGetOneIdText) {
  auto names = logic.ListSoundDevices({{"Default", "default", "0"},
                                       {"USB", "a", "1111122222"},
                                       {"USB", "b", "3333344444"},
                                       {"USB", "c", "55"}});
  EXPECT_EQ(names, (std::vector<std::string>{"Default", "USB---12222", "USB---34444", "USB---55"}));
}

TEST_F(SettingsFormLogicTest, NamesAreHeldAsTheWindowsCodePageCanHoldThem) {
  auto names = logic.ListSoundDevices({{"Default", "default", "0"},
                                       {"Lautsprecher \xC3\xBC \xE2\x82\xAC", "a", "1"},
                                       {"\xE3\x82\xB9\xE3\x83\x94 Out", "b", "2"}});
  EXPECT_EQ(names[1], "Lautsprecher \xC3\xBC \xE2\x82\xAC");  // ü and € exist in Windows-1252
  EXPECT_EQ(names[2], "?? Out");
}

// The stored name is compared with the shown names exactly. An empty name picks entry 0, and
// anything not listed, including a shared name without its ID text, gives -1.
TEST_F(SettingsFormLogicTest, SelectionFollowsTheStoredNameExactly) {
  const std::pair<const char*, int> cases[] = {
      {"", 0},  // empty: the first entry
      {"HDMI Output", 3},
      {"Speakers---45520", 2},
      {"hdmi output", -1},  // letter case counts
      {"Speakers", -1},     // a shared name is listed only with its ID text
      {"Unplugged Card", -1},
  };
  for (auto [stored, index] : cases) {
    Settings.SoundDeviceName = stored;
    EXPECT_EQ(logic.SelectedSoundDevice(), index) << stored;
  }
  // With no entries there is no entry 0, so even an empty name finds nothing.
  logic.ListSoundDevices({});
  Settings.SoundDeviceName = "";
  EXPECT_EQ(logic.SelectedSoundDevice(), -1);
}

// One row of the Apply table: field points at the SettingsFormInput member the text goes into, and
// savedLine is the line the file must then contain.
struct ApplyCase {
  const char* name;
  std::string SettingsFormInput::*field;
  const char* text;
  const char* warning;  // nullptr: saved
  const char* savedLine;
  // Listed by its name; the default printer would dump the pointers' bytes.
  friend void PrintTo(const ApplyCase& c, std::ostream* os) { *os << c.name; }
};

// The parameterised fixture runs the full SetUp for every row.
class ApplyTable : public SettingsFormLogicTest, public ::testing::WithParamInterface<ApplyCase> {};

TEST_P(ApplyTable, SavesValidValuesAndRefusesOthersWithTheirWarning) {
  const ApplyCase& c = GetParam();
  const std::string before = ini();
  SettingsFormInput in = Unchanged();
  // Assignment through the member pointer lets one test body cover every field.
  in.*c.field = c.text;
  ApplyResult r = logic.Apply(in);
  if (c.warning) {
    EXPECT_EQ(r.kind, Kind::Warning);
    EXPECT_EQ(r.message, c.warning);
    EXPECT_EQ(ini(), before) << "nothing is saved after a warning";
  } else {
    EXPECT_EQ(r.kind, Kind::Saved) << r.message;
    // Newlines on both sides keep "Buffers=5500" from matching inside a longer line such as
    // "Buffers=55000".
    EXPECT_NE(ini().find(std::string("\n") + c.savedLine + "\n"), std::string::npos) << ini();
  }
}

// Short names for the member pointers the table rows use.
constexpr auto kBuf = &SettingsFormInput::buffers;
constexpr auto kRt = &SettingsFormInput::realTimePort;
constexpr auto kIc = &SettingsFormInput::intercomPort;
constexpr auto kRtp = &SettingsFormInput::rtpPort;
const char* kBufRange = "Invalid buffer size.  Should be between 8000 and 50000";

// Boundaries: a port accepts 0 and 65535 but not 65536 or -1, and the buffer accepts 5500 to 50000
// with blanks around trimmed. Hex, empty or beyond-32-bit buffer text gives the plain "Invalid"
// warning, not the range one. The server address and port are not checked at all. Each instance is
// named after its row.
INSTANTIATE_TEST_SUITE_P(
    Cases, ApplyTable,
    ::testing::Values(
        ApplyCase{"Buffer5500", kBuf, "5500", nullptr, "Buffers=5500"},
        ApplyCase{"Buffer50000", kBuf, "50000", nullptr, "Buffers=50000"},
        ApplyCase{"BufferBlanksAround", kBuf, " 6000 ", nullptr, "Buffers=6000"},
        ApplyCase{"Buffer5499", kBuf, "5499", kBufRange, ""},
        ApplyCase{"Buffer50001", kBuf, "50001", kBufRange, ""},
        ApplyCase{"BufferAbc", kBuf, "abc", "Warning: Invalid buffer size", ""},
        ApplyCase{"BufferEmpty", kBuf, "", "Warning: Invalid buffer size", ""},
        ApplyCase{"BufferHex", kBuf, "0x2000", "Warning: Invalid buffer size", ""},
        ApplyCase{"BufferBeyond32Bits", kBuf, "99999999999", "Warning: Invalid buffer size", ""},
        ApplyCase{"RealTime0", kRt, "0", nullptr, "RealTimePort=0"},
        ApplyCase{"RealTime65535", kRt, "65535", nullptr, "RealTimePort=65535"},
        ApplyCase{"RealTime65536", kRt, "65536", "Warning: Port should be between 1 and 65535", ""},
        ApplyCase{"RealTimeMinus1", kRt, "-1", "Warning: Port should be between 1 and 65535", ""},
        ApplyCase{"RealTimeAbc", kRt, "abc", "Warning: Invalid port", ""},
        ApplyCase{"Intercom0", kIc, "0", nullptr, "IntercomPort=0"},
        ApplyCase{"Intercom65536", kIc, "65536",
                  "Warning: Intercom port should be between 1 and 65535", ""},
        ApplyCase{"IntercomAbc", kIc, "3o30", "Warning: Invalid intercom port", ""},
        ApplyCase{"Rtp0", kRtp, "0", nullptr, "RTPPort=0"},
        ApplyCase{"Rtp65536", kRtp, "65536", "Warning: RTP port should be between 1 and 65535", ""},
        ApplyCase{"RtpAbc", kRtp, "abc", "Warning: Invalid RTP port", ""},
        ApplyCase{"ServerPortEmpty", &SettingsFormInput::serverPort, "", nullptr, "ServerPort="},
        ApplyCase{"ServerIpAnyText", &SettingsFormInput::serverIP, "not an address", nullptr,
                  "ServerIP=not an address"}),
    [](const auto& info) { return std::string(info.param.name); });

// Checks run buffer, real-time port, intercom port, RTP port, and only the first failure is
// reported. Here the buffer fails first although two ports are bad, and intercom "x" is reported
// although the RTP port 70000 is also out of range.
TEST_F(SettingsFormLogicTest, BufferIsCheckedBeforeThePortsAndPortsInOrder) {
  SettingsFormInput in = Unchanged();
  in.buffers = "5000";
  in.realTimePort = "x";
  in.intercomPort = "x";
  EXPECT_EQ(logic.Apply(in).message, kBufRange);
  in.buffers = "8000";
  EXPECT_EQ(logic.Apply(in).message, "Warning: Invalid port");
  in.realTimePort = "1";
  in.rtpPort = "70000";
  EXPECT_EQ(logic.Apply(in).message, "Warning: Invalid intercom port");
  in.intercomPort = "2";
  EXPECT_EQ(logic.Apply(in).message, "Warning: RTP port should be between 1 and 65535");
}

// Eleven keys in a fixed order. The form does not set SoundDeviceType or SoundDevice, yet both are
// written as 1, and index 3 stores "HDMI Output".
TEST_F(SettingsFormLogicTest, SavedFileHoldsTheElevenKeysInOrder) {
  SettingsFormInput in = Unchanged();
  in.serverPort = "4000";
  in.realTimeAudio = false;
  in.enableRTP = false;
  in.buffers = "9000";
  in.realTimePort = "1";
  in.intercomPort = "2";
  in.rtpPort = "3";
  in.soundCardIndex = 3;
  ASSERT_EQ(logic.Apply(in).kind, Kind::Saved);
  EXPECT_EQ(ini(),
            "[Main]\nSoundDeviceType=1\nSoundDevice=1\nServerIP=10.0.0.5\nServerPort="
            "4000\nRealTimeAudio=0\n"
            "RealTimePort=1\nIntercomPort=2\nBuffers=9000\nSoundDeviceName=HDMI "
            "Output\nEnableRTP=0\nRTPPort=3\n");
}

// Index 0, -1 and the out-of-range 99 all store an empty name. Other indexes store the shown name,
// both in Settings and in the file.
TEST_F(SettingsFormLogicTest, SoundCardChoiceStoresTheListedNameOrEmptyForTheDefault) {
  const std::pair<int, const char*> cases[] = {
      {2, "Speakers---45520"}, {0, ""}, {-1, ""}, {99, ""}, {3, "HDMI Output"}};
  for (auto [index, stored] : cases) {
    SettingsFormInput in = Unchanged();
    in.soundCardIndex = index;
    ASSERT_EQ(logic.Apply(in).kind, Kind::Saved);
    EXPECT_EQ(Settings.SoundDeviceName.get(), stored) << index;
    EXPECT_NE(ini().find(std::string("\nSoundDeviceName=") + stored + "\n"), std::string::npos)
        << index;
  }
}

// A stored name that matches no device is not kept: the selection is -1, and applying it writes an
// empty name.
TEST_F(SettingsFormLogicTest, StoredNameOfNoDeviceSelectsNothingAndApplyStoresEmpty) {
  WriteSettingsFile(dir.path(), {{"SoundDeviceName", "Unplugged Card"}});
  RunSettingsStartup(ProgramKind::SettingsProgram);
  logic.ListSoundDevices(kDevices);
  SettingsFormInput in = Unchanged();
  in.soundCardIndex = logic.SelectedSoundDevice();
  EXPECT_EQ(in.soundCardIndex, -1);
  ASSERT_EQ(logic.Apply(in).kind, Kind::Saved);
  EXPECT_NE(ini().find("\nSoundDeviceName=\n"), std::string::npos) << ini();
}

// Keys missing from the file show their defaults: EnableRTP on, RealTimePort 17347, IntercomPort
// 3030.
TEST_F(SettingsFormLogicTest, FormShowsTheRecordsValues) {
  WriteSettingsFile(dir.path(), {{"ServerIP", "srv"},
                                 {"ServerPort", "99"},
                                 {"RealTimeAudio", "0"},
                                 {"Buffers", "12000"},
                                 {"RTPPort", "5004"}});
  RunSettingsStartup(ProgramKind::SettingsProgram);
  SettingsFormValues v = SettingsFormLogic::FormValues();
  EXPECT_EQ(v.serverIP, "srv");
  EXPECT_EQ(v.serverPort, "99");
  EXPECT_FALSE(v.realTimeAudio);
  EXPECT_TRUE(v.enableRTP);
  EXPECT_EQ(v.buffers, "12000");
  EXPECT_EQ(v.realTimePort, "17347");
  EXPECT_EQ(v.intercomPort, "3030");
  EXPECT_EQ(v.rtpPort, "5004");
}

// A directory at the file's path makes the write fail, and the Error carries the full path.
TEST_F(SettingsFormLogicTest, FileThatCannotBeWrittenIsAnErrorWithItsPath) {
  std::filesystem::remove(dir.file("tolvane.ini"));
  std::filesystem::create_directory(dir.file("tolvane.ini"));
  ApplyResult r = logic.Apply(Unchanged());
  EXPECT_EQ(r.kind, Kind::Error);
  EXPECT_EQ(r.message, "Unable to write to " + dir.path() + "/tolvane.ini");
}

// The live-source list is checked before anything is written. The warning starts with
// LiveSourcesWarning and quotes the bad entry, and the file stays as it was.
TEST_F(SettingsFormLogicTest, LiveSourcesAreCheckedBeforeAnythingIsWritten) {
  const std::string before = ini();
  SettingsFormInput in = Unchanged();
  in.liveSources = "server, 10.1.2";
  const ApplyResult r = logic.Apply(in);
  EXPECT_EQ(r.kind, Kind::Warning);
  EXPECT_EQ(r.message.rfind(LiveSourcesWarning, 0), 0u) << r.message;
  EXPECT_NE(r.message.find("'10.1.2'"), std::string::npos) << r.message;
  EXPECT_EQ(ini(), before);

  in.liveSources = " 10.1.2.3 ,server";
  EXPECT_EQ(logic.Apply(in).kind, Kind::Saved);
  // Stored as typed: the daemon reads the same list from it.
  EXPECT_NE(ini().find("\nLiveSources= 10.1.2.3 ,server\n"), std::string::npos) << ini();
  // FormValues gives the text back exactly as typed, blanks included.
  EXPECT_EQ(SettingsFormLogic::FormValues().liveSources, " 10.1.2.3 ,server");
}

// An empty list adds no LiveSources key to a file that had none.
TEST_F(SettingsFormLogicTest, AnEmptyListIsNotWrittenIntoAFileWithoutOne) {
  SettingsFormInput in = Unchanged();
  in.liveSources = "";
  EXPECT_EQ(logic.Apply(in).kind, Kind::Saved);
  EXPECT_EQ(ini().find("LiveSources"), std::string::npos) << ini();
}
