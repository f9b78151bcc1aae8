// The native settings dialog, created hidden under Wine: its controls placed
// and labelled as the layout says, filled from a settings file, typed into
// and applied, its warning and error boxes, and the file Apply writes.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cmath>
#include <functional>

#include "common/ClientSettings.h"
#include "platform/system/win32/WideText.h"
#include "settings/SettingsLayout.h"
#include "settings/win32/SettingsDialog.h"
#include "tests/settings/win32/WindowsTestFolder.h"

namespace {
// Only the name and the ID text are set, and the other fields keep their defaults; the dialog
// builds its entries from these two.
AudioDeviceInfo Device(const std::string& name, const std::string& idText) {
  AudioDeviceInfo d;
  d.name = name;
  d.idText = idText;
  return d;
}

// Two entries share a name, so the dialog must add their ID texts. The last entry's ® checks the
// conversion into the code page and back.
const std::vector<AudioDeviceInfo> kDevices = {
    Device("Primary Sound Driver", "0"),
    Device("Speakers (USB Audio)", "4567092316"),
    Device("Speakers (USB Audio)", "1234455207"),
    // Windows names devices with characters of its own: \u00AE is the
    // registered sign, which the code page holds.
    Device("Lautsprecher (Realtek\u00AE Audio)", "77"),
};

// The exact file that opening the dialog writes when none exists. Apply writes the same file again
// when nothing has been changed.
const char* kFirstStartFile =
    "[Main]\nSoundDeviceType=1\nSoundDevice=1\nServerIP=\nServerPort=17344\nRealTimeAudio=1\n"
    "RealTimePort=17347\nIntercomPort=3030\nBuffers=8000\nSoundDeviceName=\nEnableRTP=1\nRTPPort="
    "9106\n";

std::string TextOf(HWND window) {
  // Length plus one leaves room for the terminator GetWindowTextW writes. The resize then keeps
  // only the characters it reports.
  std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(window)) + 1, L'\0');
  text.resize(static_cast<std::size_t>(GetWindowTextW(window, text.data(), int(text.size()))));
  return Utf8FromWide(text);
}

std::wstring ClassOf(HWND window) {
  wchar_t name[32] = {};
  // A class name longer than 31 characters would be cut, which is enough for the names compared
  // here.
  GetClassNameW(window, name, 32);
  return name;
}

// A control's place in its window's client area.
RECT PlaceIn(HWND window, HWND control) {
  RECT r = {};
  GetWindowRect(control, &r);
  // nullptr maps from screen coordinates. The RECT is passed as its two corner POINTs, so both
  // corners land in client coordinates.
  MapWindowPoints(nullptr, window, reinterpret_cast<POINT*>(&r), 2);
  return r;
}

// A message box the dialog showed, as the test saw it before closing it.
struct BoxSeen {
  bool seen = false;
  std::string title, text;
  // The box's top-left corner in screen coordinates, compared with the dialog's frame.
  POINT corner = {};
};

// Runs `action`, which may open a modal box on this thread; the box's own
// loop runs the test's timer, which reads the box and presses its OK button.
class BoxCloser {
 public:
  BoxSeen During(const std::function<void()>& action) {
    // active_ is set before the timer starts, so the first Tick already finds this closer.
    active_ = this;
    // A thread timer with no window fires through whatever message loop this thread runs,
    // including a modal message box's own loop, every 10 ms.
    const UINT_PTR timer = SetTimer(nullptr, 0, 10, Tick);
    action();
    // The timer is stopped and active_ cleared, so a late tick does nothing; only the first box
    // seen is returned.
    KillTimer(nullptr, timer);
    active_ = nullptr;
    return seen_;
  }

 private:
  static void CALLBACK Tick(HWND, UINT, UINT_PTR, DWORD) {
    if (active_) EnumThreadWindows(GetCurrentThreadId(), Look, 0);
  }
  static BOOL CALLBACK Look(HWND window, LPARAM) {
    // #32770 is the class of dialog-style windows, which message boxes use. Hidden windows are
    // skipped, and once one box is recorded all further windows are skipped.
    if (ClassOf(window) != L"#32770" || !IsWindowVisible(window) || active_->seen_.seen)
      return TRUE;
    RECT r = {};
    GetWindowRect(window, &r);
    wchar_t text[512] = {};
    GetDlgItemTextW(window, 0xFFFF, text, 512);  // the box's message
    // The window text is the box's title, and the static control with ID 0xFFFF holds its message.
    active_->seen_ = {true, TextOf(window), Utf8FromWide(text), {r.left, r.top}};
    // IDOK closes the box, which ends its modal loop so action() can return; FALSE stops the
    // enumeration.
    SendMessageW(window, WM_COMMAND, IDOK, 0);
    return FALSE;
  }
  // The callbacks carry no pointer to the closer, so it is found through this static. thread_local
  // gives each thread its own closer.
  static thread_local BoxCloser* active_;
  BoxSeen seen_;
};
thread_local BoxCloser* BoxCloser::active_ = nullptr;

class SettingsDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A backslash here, as Windows paths need, where the Linux fixture uses '/'.
    Settings.AppFolder = folder.Path() + "\\";
    _putenv_s("ORDWYN_REGISTRY_FILE", folder.File("registry.ini").c_str());
  }
  std::unique_ptr<SettingsDialog> Open(std::vector<AudioDeviceInfo> devices = kDevices) {
    // The dialog gets its devices from this lambda, which returns a copy of the captured list on
    // each call.
    return std::make_unique<SettingsDialog>([devices] { return devices; });
  }
  static HWND Get(const SettingsDialog& dialog, const char* name) {
    // A missing control is only an EXPECT failure, so the test goes on and reports the control's
    // name.
    const HWND control = dialog.Control(name);
    EXPECT_NE(control, nullptr) << name;
    return control;
  }
  static std::string Text(const SettingsDialog& dialog, const char* name) {
    return TextOf(Get(dialog, name));
  }
  static void Type(const SettingsDialog& dialog, const char* name, const std::string& text) {
    // This sets the text directly rather than as keystrokes, so the field's notifications are
    // whatever SetWindowTextW triggers.
    SetWindowTextW(Get(dialog, name), WideFromUtf8(text).c_str());
  }
  static bool Checked(const SettingsDialog& dialog, const char* name) {
    return SendMessageW(Get(dialog, name), BM_GETCHECK, 0, 0) == BST_CHECKED;
  }
  // A click as the button reports it to its window.
  static void Click(const SettingsDialog& dialog, const char* name) {
    SendMessageW(Get(dialog, name), BM_CLICK, 0, 0);
  }
  static int Selected(const SettingsDialog& dialog) {
    // CB_GETCURSEL gives -1 (CB_ERR) when nothing is selected.
    return static_cast<int>(SendMessageW(Get(dialog, "soundCardList"), CB_GETCURSEL, 0, 0));
  }
  static BoxSeen Apply(const SettingsDialog& dialog) {
    BoxCloser closer;
    // The click runs inside During, so a warning or error box it opens is read and closed instead
    // of blocking the test.
    return closer.During([&] { Click(dialog, "applyButton"); });
  }
  // Reads the file as text, so tests compare it whole.
  std::string Ini() const { return ReadFileText(folder.File("tolvane.ini")); }

  TestFolder folder;
};
}  // namespace

TEST_F(SettingsDialogTest, ControlsHaveTheLayoutsKindsTextsAndPlaces) {
  auto dialog = Open();
  const HWND window = dialog->Window();
  EXPECT_EQ(TextOf(window), "Ordwyn Service Settings");
  // Design units are multiplied by this scale, which is never below 1.
  const double s = dialog->Scale();
  EXPECT_GE(s, 1.0);
  // lround rounds halves away from zero: at scale 1.25, a design value of 10 gives 12.5 and
  // becomes 13.
  auto v = [s](int x) { return static_cast<int>(std::lround(x * s)); };

  // A fixed single border with the system menu and a minimise box only.
  const LONG_PTR style = GetWindowLongPtrW(window, GWL_STYLE);
  EXPECT_TRUE(style & WS_SYSMENU);
  EXPECT_TRUE(style & WS_MINIMIZEBOX);
  EXPECT_FALSE(style & WS_MAXIMIZEBOX);
  EXPECT_FALSE(style & WS_THICKFRAME);
  RECT client = {}, frame = {};
  GetClientRect(window, &client);
  GetWindowRect(window, &frame);
  EXPECT_EQ(client.right, v(SettingsLayout::DesignWidth));
  EXPECT_EQ(client.bottom, v(SettingsLayout::DesignHeight));
  // The window's position on screen is compared unscaled, unlike its client size.
  EXPECT_EQ(frame.left, SettingsLayout::WindowLeft);
  EXPECT_EQ(frame.top, SettingsLayout::WindowTop);

  const HDC dc = GetDC(window);
  // The label's font goes into the DC, so text extents are measured as the label draws them.
  SelectObject(dc, reinterpret_cast<HGDIOBJ>(
                       SendMessageW(Get(*dialog, "serverAddressLabel"), WM_GETFONT, 0, 0)));
  for (const ControlPlace& c : SettingsLayout::Controls()) {
    const std::string name(c.name);
    const HWND control = Get(*dialog, name.c_str());
    ASSERT_NE(control, nullptr);
    const RECT r = PlaceIn(window, control);
    // Each control's place is its parent's offset plus its own, in design units, scaled and
    // rounded once.
    EXPECT_EQ(r.left, v(SettingsLayout::ParentLeft(c.parent) + c.left)) << name;
    EXPECT_EQ(r.top, v(SettingsLayout::ParentTop(c.parent) + c.top)) << name;
    const LONG_PTR controlStyle = GetWindowLongPtrW(control, GWL_STYLE);
    switch (c.kind) {
      case ControlKind::Label: {
        EXPECT_EQ(ClassOf(control), L"Static") << name;
        // Sized to its text: none is cut off.
        const std::wstring text = WideFromUtf8(std::string(c.text));
        SIZE extent = {};
        GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &extent);
        // A label passes if it is at least as wide as its text, so its width is not compared
        // exactly.
        EXPECT_GE(r.right - r.left, extent.cx) << name;
        break;
      }
      case ControlKind::Edit:
        EXPECT_EQ(ClassOf(control), L"Edit") << name;
        break;
      case ControlKind::DropDownList:
        EXPECT_EQ(ClassOf(control), L"ComboBox") << name;
        // The low two bits of a combo box's style hold its type; CBS_DROPDOWNLIST shows no
        // editable text field.
        EXPECT_EQ(controlStyle & 3, CBS_DROPDOWNLIST) << name << ": no free text";
        break;
      case ControlKind::GroupBox:
        EXPECT_EQ(controlStyle & BS_TYPEMASK, BS_GROUPBOX) << name;
        break;
      case ControlKind::CheckBox:
        EXPECT_EQ(controlStyle & BS_TYPEMASK, BS_AUTOCHECKBOX) << name;
        break;
      case ControlKind::Button:
        EXPECT_EQ(controlStyle & BS_TYPEMASK, BS_PUSHBUTTON) << name;
        break;
    }
    // Labels are skipped here because their size follows their text.
    if (c.kind != ControlKind::Label) {
      EXPECT_EQ(r.right - r.left, v(c.width)) << name;
      EXPECT_EQ(r.bottom - r.top, v(c.height)) << name;
    }
    // Edit and drop-down texts are skipped: they come from the settings, not from the layout.
    if (c.kind != ControlKind::Edit && c.kind != ControlKind::DropDownList) {
      EXPECT_EQ(TextOf(control), c.text) << name;
    }
  }
  ReleaseDC(window, dc);
}

TEST_F(SettingsDialogTest, GroupBoxLiesUnderWhatItHoldsAndTheWindowPaintsItsFace) {
  auto dialog = Open();
  // A group box paints its frame only: above its controls it would hide
  // them, and a window that clipped it out would leave its face unpainted.
  EXPECT_FALSE(GetWindowLongPtrW(dialog->Window(), GWL_STYLE) & WS_CLIPCHILDREN);
  const HWND group = Get(*dialog, "realTimeGroup");
  std::vector<HWND> above;
  // GW_HWNDPREV walks towards the top of the Z-order, so this collects every window above the
  // group box. Each control the group holds must be among them.
  for (HWND w = GetWindow(group, GW_HWNDPREV); w; w = GetWindow(w, GW_HWNDPREV)) above.push_back(w);
  for (const ControlPlace& c : SettingsLayout::Controls()) {
    if (c.parent != ControlParent::RealTimeGroup) continue;
    const HWND control = Get(*dialog, std::string(c.name).c_str());
    EXPECT_NE(std::find(above.begin(), above.end(), control), above.end()) << c.name;
  }
}

TEST_F(SettingsDialogTest, TabGoesThroughTheFieldsInOrder) {
  auto dialog = Open();
  // The last name wraps back to the first, so the cycle is closed.
  const char* order[] = {"serverAddressEdit", "serverPortEdit",   "realTimeCheck",
                         "realTimePortEdit",  "intercomPortEdit", "bufferSizeEdit",
                         "rtpCheck",          "rtpPortEdit",      "soundCardList",
                         "liveSourcesEdit",   "applyButton",      "serverAddressEdit"};
  // The Tab key as the message loop hands it over, from the focused field on.
  dialog->Show();
  SetForegroundWindow(dialog->Window());
  SetFocus(Get(*dialog, order[0]));
  for (const char* name : order) {
    const HWND focus = GetFocus();
    EXPECT_EQ(focus, Get(*dialog, name)) << "expected " << name << ", at " << GetDlgCtrlID(focus);
    // The Tab key is built by hand and handed to IsDialogMessageW, which moves the focus as a
    // dialog's message loop would.
    MSG tab = {focus, WM_KEYDOWN, VK_TAB, 0, 0, {}};
    EXPECT_TRUE(IsDialogMessageW(dialog->Window(), &tab));
  }
}

TEST_F(SettingsDialogTest, FirstStartCreatesTheFileAndShowsTheDefaults) {
  auto dialog = Open();
  // With no file present, opening the dialog writes kFirstStartFile before any Apply.
  EXPECT_EQ(Ini(), kFirstStartFile);
  EXPECT_EQ(Text(*dialog, "serverAddressEdit"), "");
  EXPECT_EQ(Text(*dialog, "serverPortEdit"), "17344");
  EXPECT_TRUE(Checked(*dialog, "realTimeCheck"));
  EXPECT_EQ(Text(*dialog, "realTimePortEdit"), "17347");
  EXPECT_TRUE(IsWindowEnabled(Get(*dialog, "realTimePortEdit")));
  EXPECT_EQ(Text(*dialog, "intercomPortEdit"), "3030");
  EXPECT_EQ(Text(*dialog, "bufferSizeEdit"), "8000");
  EXPECT_TRUE(Checked(*dialog, "rtpCheck"));
  EXPECT_EQ(Text(*dialog, "rtpPortEdit"), "9106");
  // The empty stored device name selects entry 0, the default.
  EXPECT_EQ(Selected(*dialog), 0);
}

TEST_F(SettingsDialogTest, ShowsTheStoredSettingsAndListsTheDevicesAsWindowsNamesThem) {
  WriteFileText(folder.File("tolvane.ini"),
                "[Main]\nServerIP=10.1.2.3\nServerPort=17400\nRealTimeAudio=0\nRealTimePort=17350\n"
                "IntercomPort=3031\nBuffers=9000\nEnableRTP=0\nRTPPort=9200\n"
                "SoundDeviceName=Lautsprecher (Realtek\u00AE Audio)\n");
  auto dialog = Open();
  EXPECT_EQ(Text(*dialog, "serverAddressEdit"), "10.1.2.3");
  EXPECT_EQ(Text(*dialog, "serverPortEdit"), "17400");
  EXPECT_FALSE(Checked(*dialog, "realTimeCheck"));
  // With real-time audio off, its port field is disabled but still shows its value.
  EXPECT_FALSE(IsWindowEnabled(Get(*dialog, "realTimePortEdit")));
  EXPECT_EQ(Text(*dialog, "realTimePortEdit"), "17350");
  EXPECT_EQ(Text(*dialog, "intercomPortEdit"), "3031");
  EXPECT_EQ(Text(*dialog, "bufferSizeEdit"), "9000");
  EXPECT_FALSE(Checked(*dialog, "rtpCheck"));
  EXPECT_EQ(Text(*dialog, "rtpPortEdit"), "9200");

  const HWND list = Get(*dialog, "soundCardList");
  std::vector<std::wstring> entries;
  // Each entry's length is asked first so the string can be sized to hold it.
  for (int i = 0; i < SendMessageW(list, CB_GETCOUNT, 0, 0); ++i) {
    std::wstring entry(static_cast<std::size_t>(SendMessageW(list, CB_GETLBTEXTLEN, i, 0)), L'\0');
    SendMessageW(list, CB_GETLBTEXT, i, reinterpret_cast<LPARAM>(entry.data()));
    entries.push_back(entry);
  }
  const std::vector<std::wstring> expected = {
      L"Primary Sound Driver", L"Speakers (USB Audio)---09231", L"Speakers (USB Audio)---45520",
      L"Lautsprecher (Realtek\u00AE Audio)"};
  EXPECT_EQ(entries, expected);
  // Selected by exact match of the stored name, ® included.
  EXPECT_EQ(Selected(*dialog), 3);
}

TEST_F(SettingsDialogTest, ApplyWritesWhatWasTypedAndChosen) {
  auto dialog = Open();
  Type(*dialog, "serverAddressEdit", "paging.example\u00E9.local");
  Type(*dialog, "serverPortEdit", "");
  // A click on the check box disables only the real-time port; the intercom port and buffer fields
  // stay enabled.
  Click(*dialog, "realTimeCheck");
  EXPECT_FALSE(Checked(*dialog, "realTimeCheck"));
  EXPECT_FALSE(IsWindowEnabled(Get(*dialog, "realTimePortEdit")));
  EXPECT_TRUE(IsWindowEnabled(Get(*dialog, "intercomPortEdit")));
  EXPECT_TRUE(IsWindowEnabled(Get(*dialog, "bufferSizeEdit")));
  Type(*dialog, "realTimePortEdit", "0");  // still checked and saved while disabled
  Type(*dialog, "intercomPortEdit", "65535");
  Type(*dialog, "bufferSizeEdit", "50000");
  Click(*dialog, "rtpCheck");
  // The blanks around the number are trimmed on saving, as the expected "RTPPort=9300" shows.
  Type(*dialog, "rtpPortEdit", " 9300 ");
  SendMessageW(Get(*dialog, "soundCardList"), CB_SETCURSEL, 2, 0);

  const BoxSeen box = Apply(*dialog);
  EXPECT_FALSE(box.seen) << box.text;
  EXPECT_EQ(Ini(),
            "[Main]\nSoundDeviceType=1\nSoundDevice=1\nServerIP=paging.example\u00E9.local\n"
            "ServerPort=\nRealTimeAudio=0\nRealTimePort=0\nIntercomPort=65535\nBuffers=50000\n"
            "SoundDeviceName=Speakers (USB Audio)---45520\nEnableRTP=0\nRTPPort=9300\n");

  // The first entry is the default device: an empty name.
  SendMessageW(Get(*dialog, "soundCardList"), CB_SETCURSEL, 0, 0);
  // Switching back to entry 0 and applying again writes an empty name.
  EXPECT_FALSE(Apply(*dialog).seen);
  EXPECT_NE(Ini().find("\nSoundDeviceName=\n"), std::string::npos) << Ini();
}

TEST_F(SettingsDialogTest, InvalidEntryShowsItsWarningAtTheWindowsCornerAndSavesNothing) {
  auto dialog = Open();
  const std::string before = Ini();
  struct Case {
    const char* field;
    const char* text;
    const char* warning;
  };
  // Every field the dialog checks gets one bad-format text and one out-of-range text.
  const Case cases[] = {
      {"bufferSizeEdit", "abc", "Warning: Invalid buffer size"},
      {"bufferSizeEdit", "5499", "Invalid buffer size.  Should be between 8000 and 50000"},
      {"realTimePortEdit", "x", "Warning: Invalid port"},
      {"realTimePortEdit", "65536", "Warning: Port should be between 1 and 65535"},
      {"intercomPortEdit", "", "Warning: Invalid intercom port"},
      {"intercomPortEdit", "-1", "Warning: Intercom port should be between 1 and 65535"},
      {"rtpPortEdit", "0x10", "Warning: Invalid RTP port"},
      {"rtpPortEdit", "70000", "Warning: RTP port should be between 1 and 65535"},
  };
  RECT frame = {};
  // The frame is read once; the box is expected at its top-left corner in every case.
  GetWindowRect(dialog->Window(), &frame);
  for (const Case& c : cases) {
    // Changed each time so a saved file would show it: the check fails if anything at all is
    // written.
    Type(*dialog, "serverAddressEdit", "must-not-be-saved");
    const std::string kept = Text(*dialog, c.field);
    Type(*dialog, c.field, c.text);
    const BoxSeen box = Apply(*dialog);
    ASSERT_TRUE(box.seen) << c.field << "=" << c.text;
    EXPECT_EQ(box.title, "Warning");
    EXPECT_EQ(box.text, c.warning);
    EXPECT_EQ(box.corner.x, frame.left) << c.warning;
    EXPECT_EQ(box.corner.y, frame.top) << c.warning;
    EXPECT_EQ(Ini(), before) << c.warning;
    // The entries stay as the user left them.
    EXPECT_EQ(Text(*dialog, c.field), c.text);
    // The old value goes back, so the next case fails only on its own field.
    Type(*dialog, c.field, kept);
  }
  // The buffer size is checked before the ports.
  Type(*dialog, "bufferSizeEdit", "5000");
  Type(*dialog, "realTimePortEdit", "x");
  // Both fields are bad, but only the buffer's warning appears.
  EXPECT_EQ(Apply(*dialog).text, "Invalid buffer size.  Should be between 8000 and 50000");
}

TEST_F(SettingsDialogTest, FileThatCannotBeWrittenOnApplyIsAnErrorAndTheWindowStays) {
  auto dialog = Open();
  // A folder where the file should be: nothing can replace it.
  const std::wstring path = WideFromUtf8(folder.File("tolvane.ini"));
  // The dialog created the file on opening, so it can be deleted here.
  ASSERT_TRUE(DeleteFileW(path.c_str()));
  ASSERT_TRUE(CreateDirectoryW(path.c_str(), nullptr));
  const BoxSeen box = Apply(*dialog);
  ASSERT_TRUE(box.seen);
  EXPECT_EQ(box.title, "Error");
  EXPECT_EQ(box.text, "Unable to write to " + folder.File("tolvane.ini"));
  EXPECT_TRUE(IsWindow(dialog->Window()));

  ASSERT_TRUE(RemoveDirectoryW(path.c_str()));  // fixed: Apply now saves
  EXPECT_FALSE(Apply(*dialog).seen);
  // Nothing was typed, so the file holds the first-start values.
  EXPECT_EQ(Ini(), kFirstStartFile);
}

TEST_F(SettingsDialogTest, FileThatCannotBeCreatedOnOpeningIsToldOnceTheWindowIsUp) {
  const std::wstring path = WideFromUtf8(folder.File("tolvane.ini"));
  ASSERT_TRUE(CreateDirectoryW(path.c_str(), nullptr));  // in the file's way
  auto dialog = Open();
  // A failed create on opening still leaves the defaults shown.
  EXPECT_EQ(Text(*dialog, "serverPortEdit"), "17344");  // the defaults all the same
  EXPECT_EQ(Text(*dialog, "bufferSizeEdit"), "8000");
  EXPECT_EQ(Selected(*dialog), 0);
  BoxCloser closer;
  const BoxSeen box = closer.During([&] {
    // The error box appears only once the window is shown and its messages run, so it is opened
    // inside During.
    dialog->Show();
    // Its messages, until the box has come and gone.
    MSG message;
    // The loop stops at the first empty queue or after 500 messages. While the box is up, its own
    // loop runs the timer that closes it.
    for (int i = 0; i < 500 && PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE); ++i) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
  });
  ASSERT_TRUE(box.seen);
  EXPECT_EQ(box.title, "Error");
  EXPECT_EQ(box.text, "Unable to write to " + folder.File("tolvane.ini"));
  RECT frame = {};
  GetWindowRect(dialog->Window(), &frame);
  // Like the warnings, the error box opens at the window's top-left corner.
  EXPECT_EQ(box.corner.x, frame.left);
  EXPECT_EQ(box.corner.y, frame.top);

  ASSERT_TRUE(RemoveDirectoryW(path.c_str()));
  EXPECT_FALSE(Apply(*dialog).seen);
  EXPECT_EQ(Ini(), kFirstStartFile);
}

TEST_F(SettingsDialogTest, ClosingTheWindowEndsItsMessageLoop) {
  auto dialog = Open();
  dialog->Show();
  // Posted before the loop starts, so RunMessages finds WM_CLOSE first. The loop then returns 0,
  // and Window() gives nullptr once the window is gone.
  PostMessageW(dialog->Window(), WM_CLOSE, 0, 0);
  EXPECT_EQ(dialog->RunMessages(), 0);
  EXPECT_EQ(dialog->Window(), nullptr);
}
