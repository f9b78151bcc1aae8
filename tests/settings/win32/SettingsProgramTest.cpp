// tolvanecfg.exe as Windows starts it: the command-line modes with their
// output on pipes and their exit statuses, arguments Windows hands over as
// UTF-16, and the window of the real program opened, used and closed.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <thread>

#include "platform/system/win32/WideText.h"
#include "tests/settings/win32/WindowsTestFolder.h"

namespace {
const std::string kFirstStart =
    "SoundDeviceType=1\nSoundDevice=1\nServerIP=\nServerPort=17344\nRealTimeAudio=1\nRealTimePort="
    "17347\nIntercomPort=3030\nBuffers=8000\nSoundDeviceName=\nEnableRTP=1\nRTPPort=9106\n";

// What the program prints ends its lines as Windows' text files do; the
// settings file keeps the daemon's plain line ends.
std::string WindowsLines(const std::string& text) {
  std::string lines;
  for (char c : text) lines += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return lines;
}

std::wstring ProgramPath() {
  std::wstring self(MAX_PATH, L'\0');
  self.resize(GetModuleFileNameW(nullptr, self.data(), MAX_PATH));
  return self.substr(0, self.find_last_of(L"\\/") + 1) + WideFromUtf8(TOLVANECFG_RELATIVE);
}

struct HandleOwner {
  HANDLE handle = nullptr;
  ~HandleOwner() {
    if (handle) CloseHandle(handle);
  }
};

// Collects what a pipe delivers until its writers are gone.
class PipeReader {
 public:
  PipeReader() {
    SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
    CreatePipe(&read_.handle, &write_.handle, &inherit, 0);
    SetHandleInformation(read_.handle, HANDLE_FLAG_INHERIT, 0);
  }
  HANDLE WriteEnd() const { return write_.handle; }
  // After the child has it: our copy of the write end would keep the pipe open.
  void Start() {
    CloseHandle(write_.handle);
    write_.handle = nullptr;
    thread_ = std::thread([this] {
      char buffer[4096];
      DWORD got = 0;
      while (ReadFile(read_.handle, buffer, sizeof buffer, &got, nullptr) && got > 0)
        text_.append(buffer, got);
    });
  }
  std::string Finish() {
    if (thread_.joinable()) thread_.join();
    return text_;
  }
  ~PipeReader() { Finish(); }

 private:
  HandleOwner read_, write_;
  std::thread thread_;
  std::string text_;
};

struct Child {
  HandleOwner process;
  DWORD id = 0;
};

Child Start(const std::vector<std::wstring>& args, HANDLE out, HANDLE err) {
  std::wstring line = L"\"" + ProgramPath() + L"\"";
  for (const std::wstring& a : args) line += L" \"" + a + L"\"";
  STARTUPINFOW start = {};
  start.cb = sizeof(start);
  start.dwFlags = STARTF_USESTDHANDLES;
  start.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  start.hStdOutput = out;
  start.hStdError = err;
  PROCESS_INFORMATION info = {};
  Child child;
  if (CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &start,
                     &info)) {
    CloseHandle(info.hThread);
    child.process.handle = info.hProcess;
    child.id = info.dwProcessId;
  }
  return child;
}

struct Result {
  DWORD status = 0xFFFFFFFF;
  std::string out, err;
};

Result RunCfg(const std::vector<std::wstring>& args) {
  PipeReader out, err;
  Child child = Start(args, out.WriteEnd(), err.WriteEnd());
  out.Start();
  err.Start();
  Result r;
  if (!child.process.handle) return r;
  if (WaitForSingleObject(child.process.handle, 60000) != WAIT_OBJECT_0)
    TerminateProcess(child.process.handle, 99);
  GetExitCodeProcess(child.process.handle, &r.status);
  r.out = out.Finish();
  r.err = err.Finish();
  return r;
}

// The program's top-level window of that title, once it is shown.
HWND WaitForWindow(DWORD processId, const wchar_t* title) {
  struct Search {
    DWORD processId;
    const wchar_t* title;
    HWND found;
  } search = {processId, title, nullptr};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!search.found && std::chrono::steady_clock::now() < deadline) {
    EnumWindows(
        [](HWND window, LPARAM data) -> BOOL {
          auto* s = reinterpret_cast<Search*>(data);
          DWORD owner = 0;
          GetWindowThreadProcessId(window, &owner);
          wchar_t text[64] = {};
          GetWindowTextW(window, text, 64);
          // Shown once it is filled from the file.
          if (owner != s->processId || std::wstring_view(text) != s->title ||
              !IsWindowVisible(window))
            return TRUE;
          s->found = window;
          return FALSE;
        },
        reinterpret_cast<LPARAM>(&search));
    if (!search.found) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return search.found;
}

std::string TextOf(HWND window) {
  wchar_t text[256] = {};
  SendMessageW(window, WM_GETTEXT, 256, reinterpret_cast<LPARAM>(text));
  return Utf8FromWide(text);
}

class SettingsProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The child inherits them: its folder, and no legacy key of the machine's.
    SetEnvironmentVariableW(L"ORDWYN_APPFOLDER", WideFromUtf8(folder.Path()).c_str());
    SetEnvironmentVariableW(L"ORDWYN_REGISTRY_FILE",
                            WideFromUtf8(folder.File("registry.ini")).c_str());
  }
  void TearDown() override {
    SetEnvironmentVariableW(L"ORDWYN_APPFOLDER", nullptr);
    SetEnvironmentVariableW(L"ORDWYN_REGISTRY_FILE", nullptr);
  }
  std::string Ini() const { return ReadFileText(folder.File("tolvane.ini")); }
  TestFolder folder;
};
}  // namespace

TEST_F(SettingsProgramTest, ShowAndListDevicesPrintToAPipe) {
  Result r = RunCfg({L"--show"});
  ASSERT_EQ(r.status, 0u) << r.err;
  EXPECT_EQ(r.out, WindowsLines(kFirstStart));  // the file is made as the window makes it
  EXPECT_EQ(Ini(), "[Main]\n" + kFirstStart);

  r = RunCfg({L"--list-devices"});
  ASSERT_EQ(r.status, 0u) << r.err;
  // Wine lists at least the default entry, which an empty name selects.
  EXPECT_EQ(r.out.rfind("* Primary Sound Driver\r\n", 0), 0u) << r.out;
}

TEST_F(SettingsProgramTest, SetStoresWhatApplyWouldAndRefusesWhatItWouldNot) {
  ASSERT_EQ(RunCfg({L"--show"}).status, 0u);
  Result r = RunCfg({L"--set", L"serverip=paging-\u00E9\u4E2D.example", L"Buffers=5500",
                     L"EnableRTP=off", L"SoundDeviceName=Primary Sound Driver"});
  ASSERT_EQ(r.status, 0u) << r.err;
  EXPECT_EQ(r.out, "");
  // Typed in any script, stored as UTF-8 whole, not as the ANSI code page's '?'.
  EXPECT_NE(Ini().find("\nServerIP=paging-\u00E9\u4E2D.example\n"), std::string::npos) << Ini();
  EXPECT_NE(Ini().find("\nBuffers=5500\n"), std::string::npos) << Ini();
  EXPECT_NE(Ini().find("\nEnableRTP=0\n"), std::string::npos) << Ini();
  EXPECT_NE(Ini().find("\nSoundDeviceName=\n"), std::string::npos) << Ini();

  const std::string before = Ini();
  r = RunCfg({L"--set", L"ServerIP=must-not-be-saved", L"RTPPort=65536"});
  EXPECT_EQ(r.status, 1u);
  EXPECT_NE(r.err.find("Warning: RTP port should be between 1 and 65535\r\n"), std::string::npos)
      << r.err;
  r = RunCfg({L"--set", L"ServerIP=must-not-be-saved", L"SoundDeviceName=No Such Card"});
  EXPECT_EQ(r.status, 1u);
  EXPECT_NE(r.err.find("no sound device is listed as \"No Such Card\""), std::string::npos)
      << r.err;
  EXPECT_EQ(Ini(), before);

  for (const std::vector<std::wstring>& args :
       {std::vector<std::wstring>{L"--set"}, {L"--set", L"Nothing=1"}, {L"--bogus"}}) {
    r = RunCfg(args);
    EXPECT_EQ(r.status, 2u) << Utf8FromWide(args.back());
    EXPECT_NE(r.err.find("Usage: tolvanecfg"), std::string::npos) << r.err;
  }
  r = RunCfg({L"--version"});
  EXPECT_EQ(r.status, 0u);
  EXPECT_EQ(r.out.rfind("tolvanecfg (Ordwyn Client Settings) ", 0), 0u) << r.out;
}

TEST_F(SettingsProgramTest, WindowOpensOnTheFileSavesOnApplyAndEndsWhenClosed) {
  PipeReader out, err;
  Child child = Start({}, out.WriteEnd(), err.WriteEnd());
  out.Start();
  err.Start();
  ASSERT_NE(child.process.handle, nullptr);
  const HWND window = WaitForWindow(child.id, L"Ordwyn Service Settings");
  ASSERT_NE(window, nullptr) << "no window; " << err.Finish();
  EXPECT_EQ(Ini(), "[Main]\n" + kFirstStart);  // merely opening makes the file

  // Typed into the server field, then Apply pressed, as a user would.
  HWND server = nullptr;
  HWND apply = nullptr;
  for (HWND c = GetWindow(window, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) {
    if (TextOf(c) == "Apply Settings") apply = c;
    wchar_t cls[16] = {};
    GetClassNameW(c, cls, 16);
    if (!server && std::wstring_view(cls) == L"Edit") server = c;  // first in tab order
  }
  ASSERT_TRUE(server && apply);
  SendMessageW(server, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(L"10.20.30.40"));
  SendMessageW(apply, BM_CLICK, 0, 0);
  EXPECT_NE(Ini().find("\nServerIP=10.20.30.40\n"), std::string::npos) << Ini();

  PostMessageW(window, WM_CLOSE, 0, 0);
  ASSERT_EQ(WaitForSingleObject(child.process.handle, 30000), WAIT_OBJECT_0);
  DWORD status = 1;
  GetExitCodeProcess(child.process.handle, &status);
  EXPECT_EQ(status, 0u);
}
