// The settings window under QTest on the offscreen platform: its controls,
// typing and Apply, the warning and error boxes, the file it writes, and the
// daemon reading what it saved.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <filesystem>
#include <functional>

#include "common/ClientSettings.h"
#include "platform/audio/AudioDevices.h"
#include "platform/system/Registry.h"
#include "settings/SettingsWindow.h"
#include "tests/support/Daemon.h"

namespace fs = std::filesystem;

namespace {
// Two entries share the name "Speakers", so the list has to tell them apart by their ids.
// "Default" comes first and is the entry that an empty stored name selects.
const std::vector<AudioDeviceInfo> kDevices = {
    {"Default", "default", "0"},
    {"Speakers", "hw:0", "4567092316"},
    {"Speakers", "hw:1", "1234455207"},
    {"HDMI Output", "hdmi:0", "77"},
};

// The file written at first start: the [Main] section, then eleven keys in this order, each line
// ended by a bare \n.
const char* kFirstStartFile =
    "[Main]\nSoundDeviceType=1\nSoundDevice=1\nServerIP=\nServerPort=17344\nRealTimeAudio=1\n"
    "RealTimePort=17347\nIntercomPort=3030\nBuffers=8000\nSoundDeviceName=\nEnableRTP=1\nRTPPort="
    "9106\n";

// A message box the window showed, as the test saw it before closing it.
struct BoxSeen {
  bool seen = false;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  QString title, text;
  // The box's top-level position, which the tests compare with the window frame's top-left corner.
  QPoint pos;
};

// Runs `action`, which may open a modal box; the box is read and closed with
// its OK button. Waits up to `wait` for a box that comes later.
BoxSeen CloseBoxDuring(const std::function<void()>& action, int wait = 0,
                       const QString& screenshot = QString()) {
  // Returns seen as false when no message box was shown and closed.
  BoxSeen seen;
  QTimer timer;
  timer.setInterval(10);
  // A modal box runs its own event loop while action() is blocked inside it, and the timer still
  // fires in that loop. The box is therefore recorded and closed from inside that loop, and
  // action() can then return.
  QObject::connect(&timer, &QTimer::timeout, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    // Ignores ticks when no message box is up yet or when the box is not shown yet.
    if (!box || !box->isVisible()) return;
    // Every field is read before the click, because the click closes the box.
    seen = {true, box->icon(), box->windowTitle(), box->text(), box->pos()};
    if (!screenshot.isEmpty()) box->grab().save(screenshot);
    box->button(QMessageBox::Ok)->click();
  });
  timer.start();
  action();
  QElapsedTimer waited;
  waited.start();
  while (!seen.seen && waited.elapsed() < wait) QTest::qWait(20);
  timer.stop();
  return seen;
}

class SettingsWindowTest : public ::testing::Test {
 protected:
  // The folder is given with a trailing slash. The registry file is placed inside the same
  // temporary folder, so the legacy-key tests write and read that file.
  void SetUp() override {
    Settings.AppFolder = dir.path() + "/";
    setenv("ORDWYN_REGISTRY_FILE", dir.file("registry.ini").c_str(), 1);
  }
  // Shows a window built over a copy of the devices and waits until it is exposed, so that
  // geometry, focus and painting are settled before a test reads them. The lambda holds the list
  // by value, so the list outlives this call.
  std::unique_ptr<SettingsWindow> Open(std::vector<AudioDeviceInfo> devices = kDevices) {
    auto window = std::make_unique<SettingsWindow>([devices] { return devices; });
    window->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    return window;
  }
  template <class T>
  static T* Get(SettingsWindow& window, const char* name) {
    // Searches children at any depth by objectName. When none is found it returns null and records
    // a non-fatal failure.
    T* w = window.findChild<T*>(QString::fromUtf8(name));
    EXPECT_NE(w, nullptr) << name;
    return w;
  }
  // Clears the field with select-all and Delete, then types the text key by key, so the edit
  // receives real key events. An empty text leaves the field empty.
  static void Type(QLineEdit* edit, const QString& text) {
    edit->selectAll();
    QTest::keyClick(edit, Qt::Key_Delete);
    QTest::keyClicks(edit, text);
  }
  // Clicks Apply and catches only a box that opens during the click. seen stays false when Apply
  // saves without any message.
  static BoxSeen Apply(SettingsWindow& window, const QString& screenshot = QString()) {
    QPushButton* button = Get<QPushButton>(window, "applyButton");
    return CloseBoxDuring([button] { QTest::mouseClick(button, Qt::LeftButton); }, 0, screenshot);
  }
  std::string ini() const { return ReadTextFile(dir.file("tolvane.ini")); }
  TempDir dir;
};
}  // namespace

TEST_F(SettingsWindowTest, ControlsHaveTheirNamesTextsAndPlaces) {
  auto window = Open();
  EXPECT_EQ(window->windowTitle(), "Ordwyn Service Settings");
  // Every expected rectangle below is given in design units, multiplied by this scale and rounded.
  const double s = window->Scale();
  EXPECT_GE(s, 1.0);
  auto at = [s](int l, int t, int w, int h) {
    auto v = [s](int x) { return static_cast<int>(std::lround(x * s)); };
    return QRect(v(l), v(t), v(w), v(h));
  };
  // Fixed size, no maximise button, a minimise button.
  // 332 high as drawn, and a row beneath the group for the live-audio senders.
  EXPECT_EQ(window->size(), at(0, 0, 321, 380).size());
  // Equal minimum and maximum sizes keep the window from being resized.
  EXPECT_EQ(window->minimumSize(), window->maximumSize());
  EXPECT_FALSE(window->windowFlags() & Qt::WindowMaximizeButtonHint);
  EXPECT_TRUE(window->windowFlags() & Qt::WindowMinimizeButtonHint);

  struct Label {
    const char* name;
    const char* text;
    int left, top;
    bool inGroup;
  };
  // Positions are design units relative to each label's parent. Members of the group count from
  // the group's corner; the rest count from the upper panel, which sits at the window's origin.
  const Label labels[] = {
      {"serverAddressLabel", "Server:", 8, 16, false},
      {"serverPortLabel", "Port:", 8, 48, false},
      {"serverPortDefaultLabel", "(Default 17344)", 144, 56, false},
      {"soundCardLabel", "Sound Card: ", 8, 84, false},
      {"realTimePortLabel", "Port:", 50, 42, true},
      {"realTimePortDefaultLabel", "(Default 17347)", 136, 48, true},
      {"intercomPortLabel", "Intercom Port:", 6, 68, true},
      {"intercomPortDefaultLabel", "(Default 3030)", 136, 72, true},
      {"bufferSizeLabel", "Buffer Size:", 17, 92, true},
      {"bufferSizeRangeLabel", "(5500-50000)", 136, 96, true},
      {"rtpPortLabel", "RTP Port:", 24, 144, true},
  };
  QGroupBox* group = Get<QGroupBox>(*window, "realTimeGroup");
  ASSERT_NE(group, nullptr);
  EXPECT_EQ(group->title(), "Real-Time Audio Support");
  // The group's geometry is checked relative to the upper panel.
  EXPECT_EQ(group->geometry(), at(8, 112, 305, 169));
  for (const Label& l : labels) {
    QLabel* w = Get<QLabel>(*window, l.name);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->text(), l.text) << l.name;
    // Only the top-left corner is compared, using a rectangle of zero size.
    EXPECT_EQ(w->pos(), at(l.left, l.top, 0, 0).topLeft()) << l.name;
    EXPECT_EQ(w->parentWidget() == group, l.inGroup) << l.name;
    // Labels are sized to their text: none is cut off.
    EXPECT_GE(w->width(), w->fontMetrics().horizontalAdvance(w->text())) << l.name;
  }

  struct Field {
    const char* name;
    int left, top, width, height;
    bool inGroup;
  };
  const Field fields[] = {
      {"serverAddressEdit", 72, 16, 193, 21, false}, {"serverPortEdit", 72, 48, 65, 21, false},
      {"soundCardList", 72, 80, 241, 21, false},     {"realTimeCheck", 8, 16, 185, 17, true},
      {"realTimePortEdit", 80, 40, 49, 21, true},    {"intercomPortEdit", 80, 64, 49, 21, true},
      {"bufferSizeEdit", 80, 88, 49, 21, true},      {"rtpCheck", 8, 118, 161, 17, true},
      {"rtpPortEdit", 80, 140, 49, 21, true},
  };
  for (const Field& f : fields) {
    QWidget* w = Get<QWidget>(*window, f.name);
    ASSERT_NE(w, nullptr);
    // Unlike labels, fields and check boxes are checked for their full size.
    EXPECT_EQ(w->geometry(), at(f.left, f.top, f.width, f.height)) << f.name;
    EXPECT_EQ(w->parentWidget() == group, f.inGroup) << f.name;
  }
  // Whatever the font, no label runs into the field beside it and no check
  // box cuts its text off.
  const std::pair<const char*, const char*> beside[] = {{"serverAddressLabel", "serverAddressEdit"},
                                                        {"serverPortLabel", "serverPortEdit"},
                                                        {"soundCardLabel", "soundCardList"},
                                                        {"realTimePortLabel", "realTimePortEdit"},
                                                        {"intercomPortLabel", "intercomPortEdit"},
                                                        {"bufferSizeLabel", "bufferSizeEdit"},
                                                        {"rtpPortLabel", "rtpPortEdit"}};
  for (auto [label, field] : beside) {
    QLabel* l = Get<QLabel>(*window, label);
    // The text is trimmed before it is measured, so the trailing space in "Sound Card: " does not
    // count against the gap to the list.
    const int textEnd = l->x() + l->fontMetrics().horizontalAdvance(l->text().trimmed());
    EXPECT_LE(textEnd, Get<QWidget>(*window, field)->x()) << label;
  }
  for (const char* name : {"realTimeCheck", "rtpCheck"}) {
    QCheckBox* box = Get<QCheckBox>(*window, name);
    // The size hint covers the check box's indicator and its whole caption.
    EXPECT_LE(box->sizeHint().width(), box->width()) << name;
  }
  EXPECT_EQ(Get<QCheckBox>(*window, "realTimeCheck")->text(), "Enable Real-Time Audio Support");
  EXPECT_EQ(Get<QCheckBox>(*window, "rtpCheck")->text(), "Enable RTP Audio (for SIP)");
  // The list is not editable, so only listed devices can be chosen.
  EXPECT_FALSE(Get<QComboBox>(*window, "soundCardList")->isEditable());

  QPushButton* button = Get<QPushButton>(*window, "applyButton");
  EXPECT_EQ(button->text(), "Apply Settings");
  EXPECT_EQ(button->geometry(), at(96, 8, 113, 25));
  // On the bottom panel, 42 high, under an upper panel filling the rest.
  EXPECT_EQ(button->parentWidget()->geometry(), at(0, 338, 321, 42));
  EXPECT_EQ(group->parentWidget()->geometry(), at(0, 0, 321, 338));
  // The senders' field sits beneath the group, inside the upper panel.
  QLineEdit* sources = Get<QLineEdit>(*window, "liveSourcesEdit");
  // QRect::bottom() is the last row inside the rectangle, so the senders' field may start no
  // higher than the group's last row.
  EXPECT_GE(sources->geometry().top(), group->geometry().bottom());
  EXPECT_LE(sources->geometry().bottom(), group->parentWidget()->height());
  QLabel* hint = Get<QLabel>(*window, "liveSourcesHintLabel");
  // The hint must end within the window's width and above the panel's lower edge.
  EXPECT_LE(hint->geometry().right(), window->width());
  EXPECT_LE(hint->geometry().bottom(), group->parentWidget()->height());
}

TEST_F(SettingsWindowTest, TabGoesThroughTheFieldsInOrder) {
  auto window = Open();
  // Focus and Tab key events move focus only in an active window, so the test stops if the window
  // never becomes active.
  window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
  Get<QLineEdit>(*window, "serverAddressEdit")->setFocus();
  // The order runs down the fields beside the group and through the group's controls, then back up
  // to the sound card list, then the senders' field and Apply. The final entry checks that Tab
  // wraps from Apply back to the first field.
  const char* order[] = {"serverAddressEdit", "serverPortEdit",   "realTimeCheck",
                         "realTimePortEdit",  "intercomPortEdit", "bufferSizeEdit",
                         "rtpCheck",          "rtpPortEdit",      "soundCardList",
                         "liveSourcesEdit",   "applyButton",      "serverAddressEdit"};
  for (const char* name : order) {
    QWidget* focus = QApplication::focusWidget();
    ASSERT_NE(focus, nullptr);
    EXPECT_EQ(focus->objectName().toStdString(), name);
    // Tab is sent to whichever widget has focus, so the next pass reads where focus moved.
    QTest::keyClick(focus, Qt::Key_Tab);
  }
}

TEST_F(SettingsWindowTest, FirstStartCreatesTheFileAndShowsTheDefaults) {
  auto window = Open();
  // With no file and no legacy key, simply opening the window writes the default file.
  EXPECT_EQ(ini(), kFirstStartFile);
  EXPECT_EQ(Get<QLineEdit>(*window, "serverAddressEdit")->text(), "");
  EXPECT_EQ(Get<QLineEdit>(*window, "serverPortEdit")->text(), "17344");
  EXPECT_TRUE(Get<QCheckBox>(*window, "realTimeCheck")->isChecked());
  EXPECT_EQ(Get<QLineEdit>(*window, "realTimePortEdit")->text(), "17347");
  EXPECT_TRUE(Get<QLineEdit>(*window, "realTimePortEdit")->isEnabled());
  EXPECT_EQ(Get<QLineEdit>(*window, "intercomPortEdit")->text(), "3030");
  EXPECT_EQ(Get<QLineEdit>(*window, "bufferSizeEdit")->text(), "8000");
  EXPECT_TRUE(Get<QCheckBox>(*window, "rtpCheck")->isChecked());
  EXPECT_EQ(Get<QLineEdit>(*window, "rtpPortEdit")->text(), "9106");
  QComboBox* combo = Get<QComboBox>(*window, "soundCardList");
  ASSERT_EQ(combo->count(), 4);
  EXPECT_EQ(combo->currentIndex(), 0);
  // The two Speakers entries get a suffix after "---", while unique names stay bare. The expected
  // suffixes are five characters of each id starting at the fifth, for example 1234455207 gives
  // 45520. The entries keep the order of the device list.
  EXPECT_EQ(combo->itemText(1), "Speakers---09231");
  EXPECT_EQ(combo->itemText(2), "Speakers---45520");
  EXPECT_EQ(combo->itemText(3), "HDMI Output");
}

TEST_F(SettingsWindowTest, ShowsTheStoredSettingsAndSelectsTheStoredDevice) {
  // Only the keys listed here are written; the test checks these keys and the stored device.
  WriteSettingsFile(dir.path(), {{"ServerIP", "10.1.2.3"},
                                 {"ServerPort", "4000"},
                                 {"RealTimeAudio", "0"},
                                 {"RealTimePort", "5000"},
                                 {"SoundDeviceName", "Speakers---45520"},
                                 {"EnableRTP", "0"}});
  auto window = Open();
  EXPECT_EQ(Get<QLineEdit>(*window, "serverAddressEdit")->text(), "10.1.2.3");
  EXPECT_EQ(Get<QLineEdit>(*window, "serverPortEdit")->text(), "4000");
  EXPECT_FALSE(Get<QCheckBox>(*window, "realTimeCheck")->isChecked());
  // The port field is disabled while its check box is off, yet it still shows the stored 5000.
  EXPECT_FALSE(Get<QLineEdit>(*window, "realTimePortEdit")->isEnabled());
  EXPECT_EQ(Get<QLineEdit>(*window, "realTimePortEdit")->text(), "5000");
  EXPECT_FALSE(Get<QCheckBox>(*window, "rtpCheck")->isChecked());
  // The stored text "Speakers---45520", suffix included, selects index 2, the second Speakers
  // entry.
  EXPECT_EQ(Get<QComboBox>(*window, "soundCardList")->currentIndex(), 2);
}

TEST_F(SettingsWindowTest, TypingAndApplyWritesTheElevenKeys) {
  auto window = Open();
  Type(Get<QLineEdit>(*window, "serverAddressEdit"), "192.168.7.20");
  // An empty server port and a real-time port of 0 are both accepted, and they are saved as typed.
  Type(Get<QLineEdit>(*window, "serverPortEdit"), "");
  Type(Get<QLineEdit>(*window, "realTimePortEdit"), "0");
  Type(Get<QLineEdit>(*window, "intercomPortEdit"), "3031");
  Type(Get<QLineEdit>(*window, "bufferSizeEdit"), "50000");
  Type(Get<QLineEdit>(*window, "rtpPortEdit"), "5004");
  QTest::mouseClick(Get<QCheckBox>(*window, "rtpCheck"), Qt::LeftButton);
  QComboBox* combo = Get<QComboBox>(*window, "soundCardList");
  // From index 0, two Down presses select index 2.
  QTest::keyClick(combo, Qt::Key_Down);
  QTest::keyClick(combo, Qt::Key_Down);
  ASSERT_EQ(combo->currentText(), "Speakers---45520");

  BoxSeen box = Apply(*window);
  // If a box appeared, its text is put into the failure message.
  EXPECT_FALSE(box.seen) << box.text.toStdString();
  EXPECT_TRUE(window->isVisible());
  // The keys keep the first-start order. EnableRTP=0 comes from unticking rtpCheck.
  EXPECT_EQ(ini(),
            "[Main]\nSoundDeviceType=1\nSoundDevice=1\nServerIP=192.168.7.20\nServerPort="
            "\nRealTimeAudio=1\n"
            "RealTimePort=0\nIntercomPort=3031\nBuffers=50000\nSoundDeviceName=Speakers---"
            "45520\nEnableRTP=0\n"
            "RTPPort=5004\n");

  // Back to the first entry: the default device, stored as an empty name.
  QTest::keyClick(combo, Qt::Key_Home);
  // Home selects index 0, the default device, which is stored as an empty SoundDeviceName.
  EXPECT_FALSE(Apply(*window).seen);
  EXPECT_NE(ini().find("\nSoundDeviceName=\n"), std::string::npos);
}

TEST_F(SettingsWindowTest, InvalidEntryShowsItsWarningAtTheWindowsCornerAndSavesNothing) {
  auto window = Open();
  // The file as first written; none of the invalid cases may change it.
  const std::string before = ini();
  struct Case {
    const char* field;
    const char* text;
    const char* warning;
  };
  const Case cases[] = {
      {"bufferSizeEdit", "5499", "Invalid buffer size.  Should be between 8000 and 50000"},
      {"bufferSizeEdit", "abc", "Warning: Invalid buffer size"},
      {"realTimePortEdit", "65536", "Warning: Port should be between 1 and 65535"},
      {"intercomPortEdit", "x", "Warning: Invalid intercom port"},
      {"rtpPortEdit", "65536", "Warning: RTP port should be between 1 and 65535"},
  };
  for (const Case& c : cases) {
    QLineEdit* edit = Get<QLineEdit>(*window, c.field);
    // The valid value is kept and restored after each case, so each case has exactly one bad
    // field.
    const QString good = edit->text();
    Type(edit, c.text);
    // Changing the server address as well shows that a refused Apply saves no field at all, not
    // just the bad one.
    Type(Get<QLineEdit>(*window, "serverAddressEdit"), "typed.example");
    BoxSeen box = Apply(*window);
    ASSERT_TRUE(box.seen) << c.field;
    EXPECT_EQ(box.icon, QMessageBox::Warning);
    EXPECT_EQ(box.text.toStdString(), c.warning);
    // The warning box's position must equal the top-left corner of the window's frame.
    EXPECT_EQ(box.pos, window->frameGeometry().topLeft());
    EXPECT_EQ(ini(), before) << c.field;
    // The user's entries stay as they were typed.
    EXPECT_EQ(edit->text(), c.text);
    EXPECT_EQ(Get<QLineEdit>(*window, "serverAddressEdit")->text(), "typed.example");
    Type(edit, good);
  }
  // The buffer size is checked first.
  Type(Get<QLineEdit>(*window, "bufferSizeEdit"), "5000");
  // Two bad fields at once: a buffer size of 5000 and a port that is not a number.
  Type(Get<QLineEdit>(*window, "realTimePortEdit"), "port");
  EXPECT_EQ(Apply(*window).text, "Invalid buffer size.  Should be between 8000 and 50000");
}

TEST_F(SettingsWindowTest, LiveSourcesAreShownCheckedAndSaved) {
  // The stored LiveSources value is shown in the field unchanged.
  WriteSettingsFile(dir.path(), {{"ServerIP", "10.1.2.3"}, {"LiveSources", "server"}});
  auto window = Open();
  QLineEdit* sources = Get<QLineEdit>(*window, "liveSourcesEdit");
  EXPECT_EQ(sources->text(), "server");
  const std::string before = ini();

  // The list holds one address with an octet above 255. The list is refused, the warning quotes
  // that entry in single quotes, and the file is left as it was.
  Type(sources, "server, 10.1.0.0/16, 10.2.3.400");
  BoxSeen box = Apply(*window);
  ASSERT_TRUE(box.seen);
  EXPECT_EQ(box.icon, QMessageBox::Warning);
  EXPECT_NE(box.text.toStdString().find("'10.2.3.400'"), std::string::npos)
      << box.text.toStdString();
  EXPECT_EQ(ini(), before);

  Type(sources, "server, 10.1.0.0/16");
  EXPECT_FALSE(Apply(*window).seen);
  // The accepted list is stored exactly as typed, including the spaces after the commas.
  EXPECT_NE(ini().find("\nLiveSources=server, 10.1.0.0/16\n"), std::string::npos) << ini();
  // Emptied: every sender again, and the key says so rather than vanishing.
  Type(sources, "");
  EXPECT_FALSE(Apply(*window).seen);
  EXPECT_NE(ini().find("\nLiveSources=\n"), std::string::npos) << ini();
}

TEST_F(SettingsWindowTest, UncheckingRealTimeDisablesOnlyItsPortWhichIsStillCheckedAndSaved) {
  auto window = Open();
  QCheckBox* realTime = Get<QCheckBox>(*window, "realTimeCheck");
  QTest::mouseClick(realTime, Qt::LeftButton);
  EXPECT_FALSE(realTime->isChecked());
  // Only the real-time port follows the real-time check box; every other edit and the RTP box stay
  // enabled.
  EXPECT_FALSE(Get<QLineEdit>(*window, "realTimePortEdit")->isEnabled());
  for (const char* name :
       {"intercomPortEdit", "bufferSizeEdit", "rtpPortEdit", "serverAddressEdit", "serverPortEdit"})
    EXPECT_TRUE(Get<QLineEdit>(*window, name)->isEnabled()) << name;
  EXPECT_TRUE(Get<QCheckBox>(*window, "rtpCheck")->isEnabled());

  // Disabled, yet validated: the text is set as a program would, not typed.
  Get<QLineEdit>(*window, "realTimePortEdit")->setText("70000");
  EXPECT_EQ(Apply(*window).text, "Warning: Port should be between 1 and 65535");
  Get<QLineEdit>(*window, "realTimePortEdit")->setText("17400");
  EXPECT_FALSE(Apply(*window).seen);
  // The port is saved right after RealTimeAudio=0, so it is kept while real-time audio is off.
  EXPECT_NE(ini().find("\nRealTimeAudio=0\nRealTimePort=17400\n"), std::string::npos) << ini();

  // Ticking the box again enables the port field once more.
  QTest::mouseClick(realTime, Qt::LeftButton);
  EXPECT_TRUE(Get<QLineEdit>(*window, "realTimePortEdit")->isEnabled());
}

TEST_F(SettingsWindowTest, FileThatCannotBeWrittenOnApplyIsAnErrorAndTheWindowStays) {
  auto window = Open();
  // A folder at the file's path makes the write fail without any change to permissions.
  fs::remove(dir.file("tolvane.ini"));
  fs::create_directory(dir.file("tolvane.ini"));  // in the file's way
  BoxSeen box = Apply(*window);
  ASSERT_TRUE(box.seen);
  EXPECT_EQ(box.icon, QMessageBox::Critical);
  // The error names the full path: the folder followed by /tolvane.ini.
  EXPECT_EQ(box.text.toStdString(), "Unable to write to " + dir.path() + "/tolvane.ini");
  EXPECT_TRUE(window->isVisible());

  fs::remove(dir.file("tolvane.ini"));  // fixed: Apply now saves
  EXPECT_FALSE(Apply(*window).seen);
  // Nothing was edited, so once the folder is gone Apply writes the complete first-start file.
  EXPECT_EQ(ini(), kFirstStartFile);
}

TEST_F(SettingsWindowTest, FileThatCannotBeCreatedOnOpeningIsReportedAndTheDefaultsShown) {
  fs::create_directory(dir.file("tolvane.ini"));
  std::unique_ptr<SettingsWindow> window;
  // The error box may open during or after opening, so up to 5 seconds are allowed for it. window
  // is assigned inside the action, so the test can still use it after the box is closed.
  BoxSeen box = CloseBoxDuring([&] { window = Open(); }, 5000);
  ASSERT_TRUE(box.seen);
  EXPECT_EQ(box.icon, QMessageBox::Critical);
  EXPECT_EQ(box.text.toStdString(), "Unable to write to " + dir.path() + "/tolvane.ini");
  // The error box is placed at the window's corner, like the warnings.
  EXPECT_EQ(box.pos, window->frameGeometry().topLeft());
  EXPECT_TRUE(window->isVisible());
  // The defaults are shown even though nothing could be saved.
  EXPECT_EQ(Get<QLineEdit>(*window, "bufferSizeEdit")->text(), "8000");
  EXPECT_EQ(Get<QLineEdit>(*window, "serverPortEdit")->text(), "17344");
  EXPECT_EQ(Get<QComboBox>(*window, "soundCardList")->currentIndex(), 0);

  fs::remove(dir.file("tolvane.ini"));
  // Once the folder in the way is removed, Apply writes the complete first-start file.
  EXPECT_FALSE(Apply(*window).seen);
  EXPECT_EQ(ini(), kFirstStartFile);
}

TEST_F(SettingsWindowTest, LegacyKeyIsImportedIntoTheNewFileWhenOpening) {
  {
    // The inner block ends the Registry object before the window opens and reads the key.
    Registry reg;
    reg.OpenKey(LegacyRegistryKey, true);
    reg.WriteString("ServerIP", "legacy-host");
    reg.WriteString("ServerPort", "18000");
    // Buffers is written as a DWORD, and the window shows it as the text 20000.
    reg.WriteDWord("Buffers", 20000);
    reg.WriteString("SoundDeviceName", "HDMI Output");
    reg.CloseKey();
  }
  auto window = Open();
  EXPECT_EQ(Get<QLineEdit>(*window, "serverAddressEdit")->text(), "legacy-host");
  EXPECT_EQ(Get<QLineEdit>(*window, "bufferSizeEdit")->text(), "20000");
  // The legacy name "HDMI Output" selects index 3; it matches the unique entry, which has no
  // suffix.
  EXPECT_EQ(Get<QComboBox>(*window, "soundCardList")->currentIndex(), 3);
  // The imported values are written into the new file as soon as the window opens.
  EXPECT_NE(ini().find("\nServerIP=legacy-host\nServerPort=18000\n"), std::string::npos) << ini();
}

TEST_F(SettingsWindowTest, RendersAScreenshot) {
  auto window = Open();
  // Screenshots are written to a screenshots folder under ORDWYN_BINARY_DIR.
  const QString folder = QString::fromUtf8(ORDWYN_BINARY_DIR) + "/screenshots";
  ASSERT_TRUE(QDir().mkpath(folder));
  QImage shot = window->grab().toImage();
  ASSERT_TRUE(shot.save(folder + "/tolvanecfg.png"));
  // The grabbed image is in device pixels: the window's logical size times its device pixel ratio.
  EXPECT_EQ(shot.size(), window->size() * window->devicePixelRatioF());
  // Text is drawn: the label "Server:" holds dark pixels on a light ground.
  QLabel* label = Get<QLabel>(*window, "serverAddressLabel");
  const QRect r(label->mapTo(window.get(), QPoint(0, 0)), label->size());
  int dark = 0;
  for (int y = r.top(); y <= r.bottom(); ++y)
    for (int x = r.left(); x <= r.right(); ++x) dark += qGray(shot.pixel(x, y)) < 100;
  EXPECT_GT(dark, 10);

  // A buffer size of 1 is refused, so Apply opens a warning. CloseBoxDuring saves that box to a
  // second file before closing it.
  Type(Get<QLineEdit>(*window, "bufferSizeEdit"), "1");
  EXPECT_TRUE(Apply(*window, folder + "/tolvanecfg-warning.png").seen);
  EXPECT_TRUE(QImage(folder + "/tolvanecfg-warning.png").width() > 0);
}

TEST_F(SettingsWindowTest, DaemonReadsWhatTheWindowSaved) {
  // Settings that keep the daemon off the network: no server, no listeners.
  WriteSettingsFile(
      dir.path(),
      {{"ServerIP", "127.0.0.1"}, {"ServerPort", "1"}, {"RealTimeAudio", "0"}, {"EnableRTP", "0"}});
  Daemon daemon(dir.path());
  daemon.Start();
  // The daemon has logged its intercom port from the settings dump, which means it has read the
  // file and is running.
  ASSERT_TRUE(daemon.WaitForLog("IntercomPort: 3030", 10s)) << daemon.Output() << daemon.LogText();

  auto window = Open();
  EXPECT_EQ(Get<QLineEdit>(*window, "serverPortEdit")->text(), "1");
  Type(Get<QLineEdit>(*window, "serverPortEdit"), "2");
  Type(Get<QLineEdit>(*window, "intercomPortEdit"), "3999");
  // End selects the last entry, HDMI Output.
  QTest::keyClick(Get<QComboBox>(*window, "soundCardList"), Qt::Key_End);
  ASSERT_FALSE(Apply(*window).seen);
  // The window is destroyed here, so from this point only the daemon acts on the saved file.
  window.reset();

  // The running daemon picks the change up by itself.
  EXPECT_TRUE(daemon.WaitForLog("Sound device changed to: HDMI Output\r\n", 5s))
      << daemon.LogText();

  // And a new start reads the file the window wrote, as its settings dump shows.
  ASSERT_TRUE(daemon.Stop(10s).has_value());
  Daemon again(dir.path());
  again.Start();
  // Waiting for the new intercom port, 3999, shows that the restarted daemon has dumped the file
  // the window wrote.
  ASSERT_TRUE(again.WaitForLog("IntercomPort: 3999", 10s)) << again.Output() << again.LogText();
  const std::string log = again.LogText();
  EXPECT_NE(log.find("Sound Device Name: HDMI Output\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Server Port: 2\r\n"), std::string::npos) << log;
  // RealTimeAudio=0 from the file appears in the dump as False.
  EXPECT_NE(log.find("RealTimeAudio: False\r\n"), std::string::npos) << log;
  again.Stop(10s);
}

TEST_F(SettingsWindowTest, ProgramCreatesTheSettingsFileWhenItOpens) {
  {
    Registry reg;
    reg.OpenKey(LegacyRegistryKey, true);
    reg.WriteString("ServerIP", "from-registry");
    reg.WriteString("ServerPort", "17345");
    reg.CloseKey();
  }
  // The program runs until its window is closed; it is ended once the file is whole.
  auto written = [this] { return ini().find("RTPPort=") != std::string::npos; };
  // QT_QPA_PLATFORM=offscreen lets the real program open its window without a display. The other
  // two variables point it at this test's folder and registry file.
  ProcessResult run = RunProcess({TOLVANECFG_BIN},
                                 {{"QT_QPA_PLATFORM", "offscreen"},
                                  {"ORDWYN_APPFOLDER", dir.path()},
                                  {"ORDWYN_REGISTRY_FILE", dir.file("registry.ini")}},
                                 30s, written);
  ASSERT_TRUE(written()) << run.output;
  std::string expected = kFirstStartFile;
  // The 26 characters replaced are exactly "ServerIP=\nServerPort=17344", that is 9 + 1 + 16. With
  // the registry values put in their place, the rest must equal the first-start file.
  expected.replace(expected.find("ServerIP=\nServerPort=17344"), 26,
                   "ServerIP=from-registry\nServerPort=17345");
  EXPECT_EQ(ini(), expected);
}

TEST_F(SettingsWindowTest, RealDevicesNamedAlikeAreListedWithTheirIdTexts) {
  // ALSA reads this configuration at its first use in the process, which is here.
  fs::create_directories(dir.file("alsa"));
  // Each entry defines a null PCM that ALSA's device hints list under the given description; twinA
  // and twinB share one description.
  auto pcm = [](const char* name, const char* desc) {
    return std::string("pcm.") + name + " { type null; hint { show on; description \"" + desc +
           "|IOIDOutput\" } }\n";
  };
  WriteTextFile(dir.file("alsa/asoundrc"),
                pcm("twinA", "Twin Sink") + pcm("twinB", "Twin Sink") + pcm("solo", "Solo Sink"));
  // Points the XDG configuration folder at the test folder, so dir/alsa/asoundrc is the
  // configuration read.
  setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);

  std::map<std::string, std::string> idOf;
  // Maps each PCM name to its id text, so the expected suffixes come from the same enumeration the
  // window uses.
  for (const AudioDeviceInfo& d : EnumerateAudioDevices()) idOf[d.pcmName] = d.idText;
  ASSERT_TRUE(idOf.count("twinA") && idOf.count("twinB") && idOf.count("solo"));
  const QString twinB =
      "Twin Sink---" + QString::fromStdString(SettingsFormLogic::DeviceIdText(idOf["twinB"]));

  // The window is given the real enumerator rather than a fixed list.
  auto window = std::make_unique<SettingsWindow>(EnumerateAudioDevices);
  QComboBox* combo = Get<QComboBox>(*window, "soundCardList");
  EXPECT_EQ(combo->itemText(0), "Default");
  EXPECT_EQ(combo->currentIndex(), 0);
  EXPECT_GE(combo->findText("Twin Sink---" +
                            QString::fromStdString(SettingsFormLogic::DeviceIdText(idOf["twinA"]))),
            1);
  EXPECT_GE(combo->findText("Solo Sink"), 1);
  // No entry shows the shared name bare; both twins carry a suffix, while Solo Sink, being unique,
  // does not.
  EXPECT_EQ(combo->findText("Twin Sink"), -1);

  // Selecting the second twin saves its full text, suffix included, as SoundDeviceName.
  combo->setCurrentIndex(combo->findText(twinB));
  ASSERT_FALSE(Apply(*window).seen);
  EXPECT_NE(ini().find("\nSoundDeviceName=" + twinB.toStdString() + "\n"), std::string::npos)
      << ini();
}
