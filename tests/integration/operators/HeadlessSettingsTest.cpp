// tolvanecfg's command-line modes and `tolvane --list-devices`, run as the
// real programs on a machine without a display, on devices of the test's own
// ALSA configuration.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>

#include "settings/SettingsFormLogic.h"
#include "tests/support/Daemon.h"

namespace fs = std::filesystem;

namespace {
// The eleven settings that tolvanecfg --show prints for a folder with no tolvane.ini. The file it
// creates is "[Main]" followed by this same text, so this fixes both the first-start values and
// the key order every later write keeps. SoundDeviceName is empty here, and LiveSources is not
// among the eleven.
const std::string kFirstStart =
    "SoundDeviceType=1\nSoundDevice=1\nServerIP=\nServerPort=17344\nRealTimeAudio=1\nRealTimePort="
    "17347\n"
    "IntercomPort=3030\nBuffers=8000\nSoundDeviceName=\nEnableRTP=1\nRTPPort=9106\n";

// Each test gets a fresh TempDir. SetUp fills it with an ALSA configuration of three null output
// devices: two share the description "Twin Sink" and one is "Solo Sink". This makes every device
// list contain a duplicated name.
class Headless : public ::testing::Test {
 protected:
  void SetUp() override {
    // Builds one asoundrc entry: a null PCM whose shown hint carries "desc|IOIDOutput", so it is
    // listed as an output device under that description.
    auto pcm = [](const char* name, const char* desc) {
      return std::string("pcm.") + name + " { type null; hint { show on; description \"" + desc +
             "|IOIDOutput\" } }\n";
    };
    // The asoundrc goes under xdg/alsa because Env points XDG_CONFIG_HOME at dir/xdg. The
    // directory must exist before WriteTextFile runs.
    fs::create_directories(dir.file("xdg/alsa"));
    WriteTextFile(dir.file("xdg/alsa/asoundrc"),
                  pcm("twinA", "Twin Sink") + pcm("twinB", "Twin Sink") + pcm("solo", "Solo Sink"));
  }

  // No display and no Qt platform: a mode that made a QApplication would fail.
  std::map<std::string, std::string> Env() const {
    // The app folder ends in a slash, and tolvane.ini is looked for inside it, which is where
    // Ini() reads.
    return {{"ORDWYN_APPFOLDER", dir.path() + "/"},
            {"ORDWYN_REGISTRY_FILE", dir.file("registry.ini")},
            {"XDG_CONFIG_HOME", dir.file("xdg")},
            {"DISPLAY", ""},
            {"WAYLAND_DISPLAY", ""},
            {"QT_QPA_PLATFORM", "xcb"}};
  }
  // Args arrive by value so the program path can be put in front without touching the caller's
  // vector.
  ProcessResult Cfg(std::vector<std::string> args) const {
    args.insert(args.begin(), TOLVANECFG_BIN);
    return RunProcess(args, Env(), 30s);
  }
  // Returns the whole file as raw text, so tests compare exact bytes: the header, key order and
  // empty values.
  std::string Ini() const { return ReadTextFile(dir.file("tolvane.ini")); }

  // The daemon's own list: position, name, ID text.
  std::vector<std::vector<std::string>> DaemonDevices() const {
    // A nonzero exit is recorded as a non-fatal failure, and the output is still parsed. Every
    // line becomes a row of tab-separated cells, whatever their count, so callers check row sizes
    // themselves.
    auto r = RunProcess({TOLVANE_BIN, "--list-devices"}, Env(), 30s);
    EXPECT_EQ(r.status, 0) << r.output;
    std::vector<std::vector<std::string>> rows;
    std::istringstream in(r.output);
    for (std::string line; std::getline(in, line);) {
      std::vector<std::string> cells;
      std::istringstream fields(line);
      for (std::string cell; std::getline(fields, cell, '\t');) cells.push_back(cell);
      rows.push_back(cells);
    }
    return rows;
  }
  // nth counts down only on three-cell rows with a matching name. For example, with nth=1 the
  // first "Twin Sink" row turns 1 into 0 and is skipped, and the second returns its ID. If nothing
  // matches, the test is failed non-fatally and an empty string is returned.
  std::string IdOf(const std::string& name, int nth = 0) const {
    for (const auto& row : DaemonDevices())
      if (row.size() == 3 && row[1] == name && nth-- == 0) return row[2];
    ADD_FAILURE() << "no device " << name;
    return {};
  }

  TempDir dir;
};

// At least four rows are expected: "Default" at position 0 with ID 0, plus the three configured
// devices. Each row's first cell must equal its index.
TEST_F(Headless, DaemonListsItsDevicesByPositionNameAndId) {
  const auto rows = DaemonDevices();
  ASSERT_GE(rows.size(), 4u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"0", "Default", "0"}));
  int twins = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    ASSERT_EQ(rows[i].size(), 3u);
    EXPECT_EQ(rows[i][0], std::to_string(i));
    twins += rows[i][1] == "Twin Sink";
    // The ID is a 32-bit number in decimal.
    EXPECT_LE(std::stoull(rows[i][2]), 0xFFFFFFFFull);
  }
  // The daemon compares SoundDeviceName with plain names, alike or not.
  EXPECT_EQ(twins, 2);
  // The twins share a name but not an ID, and the ID is the only thing tolvanecfg can tell them
  // apart by.
  EXPECT_NE(IdOf("Twin Sink", 0), IdOf("Twin Sink", 1));
  EXPECT_FALSE(fs::exists(dir.file("tolvane.ini")));  // listing starts nothing

  // An extra argument after --list-devices is a usage error, with status 2.
  auto usage = RunProcess({TOLVANE_BIN, "--list-devices", "extra"}, Env(), 30s);
  EXPECT_EQ(usage.status, 2) << usage.output;
  auto help = RunProcess({TOLVANE_BIN, "--help"}, Env(), 30s);
  EXPECT_NE(help.output.find("--list-devices"), std::string::npos) << help.output;
}

// tolvanecfg lists a duplicated name as "name---" plus DeviceIdText of its ID, while a unique name
// such as Solo Sink stays bare. The selected entry starts with "* " and every other entry with two
// spaces.
TEST_F(Headless, ListsDevicesAsTheWindowDoesWithTheSelectedOneMarked) {
  const std::string twinA = "Twin Sink---" + SettingsFormLogic::DeviceIdText(IdOf("Twin Sink", 0));
  const std::string twinB = "Twin Sink---" + SettingsFormLogic::DeviceIdText(IdOf("Twin Sink", 1));

  auto r = Cfg({"--list-devices"});
  ASSERT_EQ(r.status, 0) << r.output;
  // rfind with position 0 is a starts-with test: the output must begin with the marked default.
  EXPECT_EQ(r.output.rfind("* Default\n", 0), 0u) << r.output;  // empty name: the first entry
  EXPECT_NE(r.output.find("\n  " + twinA + "\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("\n  " + twinB + "\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("\n  Solo Sink\n"), std::string::npos) << r.output;
  // Neither twin may appear without its ID suffix.
  EXPECT_EQ(r.output.find("Twin Sink\n"), std::string::npos) << r.output;

  // Storing the suffixed name selects the second twin, and afterwards exactly one entry carries
  // the marker.
  ASSERT_EQ(Cfg({"--set", "SoundDeviceName=" + twinB}).status, 0);
  r = Cfg({"--list-devices"});
  EXPECT_NE(r.output.find("\n* " + twinB + "\n"), std::string::npos) << r.output;
  EXPECT_EQ(CountOccurrences(r.output, "* "), 1) << r.output;
}

// --show on an empty folder writes tolvane.ini as a side effect. What it prints leaves out the
// "[Main]" header.
TEST_F(Headless, ShowPrintsTheElevenSettingsAsStored) {
  auto r = Cfg({"--show"});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, kFirstStart);  // the file is made as the window makes it
  EXPECT_EQ(Ini(), "[Main]\n" + kFirstStart);
}

// Keys are matched without regard to case, "off" is stored as 0, and a successful --set prints
// nothing.
TEST_F(Headless, SetStoresValidValuesAsApplyDoes) {
  ASSERT_EQ(Cfg({"--show"}).status, 0);
  auto r = Cfg({"--set", "serverip=10.9.8.7", "SERVERPORT=17400", "Buffers=5500", "RealTimeAudio=0",
                "IntercomPort=0", "EnableRTP=off", "RTPPort=65535", "SoundDeviceName=Solo Sink"});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "");
  // The keys come out in first-start order, not in the order given, and keys that were not set
  // keep their first-start values.
  EXPECT_EQ(
      Ini(),
      "[Main]\nSoundDeviceType=1\nSoundDevice=1\nServerIP=10.9.8.7\nServerPort="
      "17400\nRealTimeAudio=0\n"
      "RealTimePort=17347\nIntercomPort=0\nBuffers=5500\nSoundDeviceName=Solo Sink\nEnableRTP=0\n"
      "RTPPort=65535\n");
  // The first entry, or nothing, is the default device: an empty name.
  ASSERT_EQ(Cfg({"--set", "SoundDeviceName=Default"}).status, 0);
  // "Default" names the first entry, so it is stored as an empty name.
  EXPECT_NE(Ini().find("\nSoundDeviceName=\n"), std::string::npos) << Ini();
}

// LiveSources is written only once it is set, as the line after RTPPort. Its key is also matched
// without regard to case.
TEST_F(Headless, LiveSourcesAreSetShownAndLeftOutUntilSet) {
  ASSERT_EQ(Cfg({"--set", "ServerIP=10.0.0.5"}).status, 0);
  EXPECT_EQ(Ini().find("LiveSources"), std::string::npos) << Ini();
  auto r = Cfg({"--set", "LIVESOURCES=server, 10.1.0.0/16"});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(Ini().find("\nRTPPort=9106\nLiveSources=server, 10.1.0.0/16\n"), std::string::npos)
      << Ini();
  auto shown = Cfg({"--show"});
  EXPECT_NE(shown.output.find("\nLiveSources=server, 10.1.0.0/16\n"), std::string::npos)
      << shown.output;
  // Another setting leaves the list as it was.
  ASSERT_EQ(Cfg({"--set", "ServerIP=10.0.0.6"}).status, 0);
  EXPECT_NE(Ini().find("\nLiveSources=server, 10.1.0.0/16\n"), std::string::npos) << Ini();
}

// The settings file holds only two keys. The stored device name is absent from the device list,
// yet --set of another key leaves it as it is.
TEST_F(Headless, SetKeepsAStoredDeviceThatIsNotThereRightNow) {
  WriteSettingsFile(dir.path(), {{"ServerIP", "old"}, {"SoundDeviceName", "USB Speaker"}});
  ASSERT_EQ(Cfg({"--set", "ServerIP=new"}).status, 0);
  EXPECT_NE(Ini().find("\nSoundDeviceName=USB Speaker\n"), std::string::npos) << Ini();
  EXPECT_NE(Ini().find("\nServerIP=new\n"), std::string::npos) << Ini();
}

// Every case also sets ServerIP=must-not-be-saved, so a refusal that still wrote would change
// Ini(). Each case must exit with status 1, print exactly one line, and leave the file
// byte-for-byte unchanged.
TEST_F(Headless, SetRefusesWhatApplyRefusesAndWritesNothing) {
  ASSERT_EQ(Cfg({"--show"}).status, 0);
  const std::string before = Ini();
  struct Case {
    std::vector<std::string> pairs;
    std::string warning;
  };
  // Plain "Twin Sink" is refused because the list shows only the suffixed twin names. The mixed
  // cases check that the buffer size is judged before any port, and the intercom port before the
  // RTP port.
  const Case cases[] = {
      {{"Buffers=abc"}, "Warning: Invalid buffer size"},
      {{"Buffers=5499"}, "Invalid buffer size.  Should be between 8000 and 50000"},
      {{"Buffers=50001"}, "Invalid buffer size.  Should be between 8000 and 50000"},
      {{"RealTimePort=x"}, "Warning: Invalid port"},
      {{"RealTimePort=65536"}, "Warning: Port should be between 1 and 65535"},
      {{"IntercomPort="}, "Warning: Invalid intercom port"},
      {{"IntercomPort=-1"}, "Warning: Intercom port should be between 1 and 65535"},
      {{"RTPPort=0x10"}, "Warning: Invalid RTP port"},
      {{"RTPPort=70000"}, "Warning: RTP port should be between 1 and 65535"},
      // Apply's order: the buffer size before the ports, whatever the order given.
      {{"RealTimePort=x", "Buffers=5000"},
       "Invalid buffer size.  Should be between 8000 and 50000"},
      {{"RTPPort=x", "IntercomPort=x"}, "Warning: Invalid intercom port"},
      {{"SoundDeviceName=Twin Sink"}, "no sound device is listed as \"Twin Sink\""},
      {{"LiveSources=server, 10.1.0.0/33"},
       "Warning: Invalid live audio senders: '10.1.0.0/33' is not a sender"},
      {{"livesources=gateway.example"}, "'gateway.example' is not a sender"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"--set", "ServerIP=must-not-be-saved"};
    args.insert(args.end(), c.pairs.begin(), c.pairs.end());
    auto r = Cfg(args);
    EXPECT_EQ(r.status, 1) << c.pairs[0] << ": " << r.output;
    EXPECT_NE(r.output.find(c.warning), std::string::npos) << c.pairs[0] << ": " << r.output;
    EXPECT_EQ(CountOccurrences(r.output, "\n"), 1)
        << c.pairs[0] << ": only the first warning: " << r.output;
    EXPECT_EQ(Ini(), before) << c.pairs[0];
  }
}

// The usage errors cover: a key without '=', an unknown key, SoundDevice, a value that is not a
// boolean for EnableRTP, an extra argument to --show, and a pair with no mode. Each must exit with
// status 2, print the usage text, and create no tolvane.ini.
TEST_F(Headless, UsageErrorsExitWithTwoAndHelpAndVersionWithZero) {
  const std::vector<std::string> usageErrors[] = {
      {"--set"},
      {"--set", "ServerIP"},
      {"--set", "NoSuchKey=1"},
      {"--set", "SoundDevice=2"},
      {"--set", "EnableRTP=maybe"},
      {"--show", "x"},
      {"--bogus"},
      {"ServerIP=1.2.3.4"},
  };
  for (const auto& args : usageErrors) {
    auto r = Cfg(args);
    EXPECT_EQ(r.status, 2) << args.back() << ": " << r.output;
    EXPECT_NE(r.output.find("Usage: tolvanecfg"), std::string::npos) << r.output;
  }
  EXPECT_FALSE(fs::exists(dir.file("tolvane.ini")));

  auto help = Cfg({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.output.find("--set Key=Value"), std::string::npos) << help.output;
  auto version = Cfg({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_NE(version.output.find("3.1"), std::string::npos) << version.output;
}
}  // namespace
