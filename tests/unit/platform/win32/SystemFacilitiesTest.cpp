// The Windows system facilities against the real system (run under Wine in
// CI): the registry through its 32-bit view, the single-instance mapping and
// mutex, atomic replacement, file content and stamps, the event-log source.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "common/InstanceGuard.h"
#include "platform/service/ServiceInstall.h"
#include "platform/system/EventLog.h"
#include "platform/system/FileContent.h"
#include "platform/system/Registry.h"
#include "platform/system/ReplacingFile.h"
#include "platform/system/SingleInstance.h"
#include "platform/system/SystemInfo.h"
#include "platform/system/Terminal.h"
#include "platform/system/win32/WideText.h"

namespace fs = std::filesystem;

namespace {
// A unique name per test run, so that runs sharing a Wine prefix never meet.
std::string Unique(const std::string& base) {
  // Process id plus a millisecond tick count: base "Ordwyn Test" in process 4120 at tick 98765
  // gives "Ordwyn Test 4120-98765".
  return base + " " + std::to_string(::GetCurrentProcessId()) + "-" +
         std::to_string(::GetTickCount64());
}

// The registry itself, not the file that tests elsewhere point it at.
class RealRegistry : public ::testing::Test {
 protected:
  // Saves any value the run set, so TearDown can put it back.
  void SetUp() override {
    if (const char* v = std::getenv("ORDWYN_REGISTRY_FILE")) saved_ = v;
    // An empty value removes the variable from the process environment, so Registry goes to the
    // system registry, not a text file.
    _putenv_s("ORDWYN_REGISTRY_FILE", "");
    // Kept under SOFTWARE so the 32-bit view is redirected; the round-trip test strips this
    // 9-character "SOFTWARE\" prefix to build the redirected path.
    key_ = "SOFTWARE\\" + Unique("Ordwyn Test");
  }
  // Deletes the key in both views, whichever one it landed in; a view without the key just fails
  // and is ignored.
  void TearDown() override {
    ::RegDeleteKeyExW(HKEY_LOCAL_MACHINE, WideFromUtf8(key_).c_str(), KEY_WOW64_32KEY, 0);
    ::RegDeleteKeyExW(HKEY_LOCAL_MACHINE, WideFromUtf8(key_).c_str(), KEY_WOW64_64KEY, 0);
    _putenv_s("ORDWYN_REGISTRY_FILE", saved_.c_str());
  }
  // Opens the key in one view with the system's own call.
  bool OpensIn(REGSAM view) const {
    // Returns true only if the key exists in that view and can be read; the handle is closed
    // straight away.
    HKEY h = nullptr;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, WideFromUtf8(key_).c_str(), 0, KEY_READ | view, &h) !=
        ERROR_SUCCESS)
      return false;
    ::RegCloseKey(h);
    return true;
  }
  // Makes the key through the 32-bit view, as a 32-bit program would have; on failure the
  // expectation is recorded and null is returned for the caller to assert on.
  HKEY Create32() const {
    HKEY h = nullptr;
    EXPECT_EQ(::RegCreateKeyExW(HKEY_LOCAL_MACHINE, WideFromUtf8(key_).c_str(), 0, nullptr, 0,
                                KEY_ALL_ACCESS | KEY_WOW64_32KEY, nullptr, &h, nullptr),
              ERROR_SUCCESS);
    return h;
  }

  // Empty when the variable was unset, and then restoring it removes it again.
  std::string saved_;
  std::string key_;
};

// Writes through Registry, reads back through a second instance, then checks with the system's own
// calls where the data really lives.
TEST_F(RealRegistry, RoundTripThroughThe32BitView) {
  Registry reg;
  // A leading backslash names the key from HKEY_LOCAL_MACHINE, the root the system calls below use
  // for the same key_.
  EXPECT_FALSE(reg.KeyExists("\\" + key_));
  // Opening without create must not make the key; only the next call, with create, does.
  EXPECT_FALSE(reg.OpenKey("\\" + key_, false));
  ASSERT_TRUE(reg.OpenKey("\\" + key_, true));
  reg.WriteString("ServerIP", "10.1.2.3");
  // Includes a two-byte UTF-8 sequence, so the text must survive conversion to wide characters and
  // back byte for byte.
  reg.WriteString("Path", "%SystemRoot%\\x \xC3\xA4", RegDataType::ExpandString);
  reg.WriteDWord("RealTimePort", 17347);
  reg.WriteBool("EnableRTP", true);
  reg.CloseKey();

  Registry again;
  ASSERT_TRUE(again.KeyExists("\\" + key_));
  // A trailing backslash on the path still opens the same key.
  ASSERT_TRUE(again.OpenKey("\\" + key_ + "\\", false));
  EXPECT_EQ(again.ReadString("ServerIP"), "10.1.2.3");
  EXPECT_EQ(again.ReadString("Path"), "%SystemRoot%\\x \xC3\xA4");
  EXPECT_EQ(again.ReadInteger("RealTimePort"), 17347);
  EXPECT_TRUE(again.ReadBool("EnableRTP"));
  // Value names match regardless of letter case, as in the registry itself.
  EXPECT_TRUE(again.ValueExists("serverip"));
  EXPECT_FALSE(again.ValueExists("Missing"));
  // A missing string reads empty; a missing dword and crossed types fail.
  EXPECT_EQ(again.ReadString("Missing"), "");
  EXPECT_THROW(again.ReadDWord("Missing"), RegistryError);
  EXPECT_THROW(again.ReadDWord("ServerIP"), RegistryError);
  EXPECT_THROW(again.ReadString("RealTimePort"), RegistryError);
  again.DeleteValue("ServerIP");
  EXPECT_FALSE(again.ValueExists("ServerIP"));

  // Where a 32-bit program finds it: in the 32-bit view.
  EXPECT_TRUE(OpensIn(KEY_WOW64_32KEY));
  HKEY h = nullptr;
  // Through the 64-bit view, 32-bit keys lie under WOW6432Node; finding the value there proves
  // Registry wrote through the 32-bit view.
  const std::wstring redirected = L"SOFTWARE\\WOW6432Node\\" + WideFromUtf8(key_.substr(9));
  ASSERT_EQ(
      ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, redirected.c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &h),
      ERROR_SUCCESS);
  // size goes in as the buffer's byte count and comes back as the bytes stored.
  DWORD value = 0, size = sizeof value, type = 0;
  EXPECT_EQ(::RegQueryValueExW(h, L"RealTimePort", nullptr, &type, reinterpret_cast<BYTE*>(&value),
                               &size),
            ERROR_SUCCESS);
  // Stored as a real dword, not as text.
  EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
  EXPECT_EQ(value, 17347u);
  ::RegCloseKey(h);
}

TEST_F(RealRegistry, ReadsWhatAnOld32BitProgramLeft) {
  // Values are planted with raw calls, bypassing Registry, to read data in shapes Registry itself
  // would not write.
  HKEY h = Create32();
  ASSERT_NE(h, nullptr);
  // A string stored without its terminating zero, another with two, and a
  // value of a type we never write.
  const wchar_t bare[] = {L'1', L'7', L'3', L'4', L'4'};
  ::RegSetValueExW(h, L"ServerPort", 0, REG_SZ, reinterpret_cast<const BYTE*>(bare), sizeof bare);
  // The literal's own terminator plus the explicit one: sizeof counts 6 wide characters, so two
  // zeros are stored.
  const wchar_t doubled[] = L"host\0";
  ::RegSetValueExW(h, L"ServerIP", 0, REG_SZ, reinterpret_cast<const BYTE*>(doubled),
                   sizeof doubled);
  const BYTE blob[] = {1, 2, 3, 4};
  ::RegSetValueExW(h, L"Buffers", 0, REG_BINARY, blob, sizeof blob);
  ::RegCloseKey(h);

  Registry reg;
  ASSERT_TRUE(reg.OpenKey("\\" + key_, false));
  // The reader must stop at the stored length when no terminator is there.
  EXPECT_EQ(reg.ReadString("ServerPort"), "17344");
  // Trailing zeros are dropped, not kept in the string.
  EXPECT_EQ(reg.ReadString("ServerIP"), "host");
  EXPECT_THROW(reg.ReadString("Buffers"), RegistryError);
  EXPECT_THROW(reg.ReadDWord("Buffers"), RegistryError);
}

// With ORDWYN_REGISTRY_FILE set, Registry keeps its keys in that file instead.
TEST_F(RealRegistry, TheTextFileStandsInWhenNamed) {
  const fs::path file = fs::temp_directory_path() / (Unique("ordwyn-registry") + ".ini");
  _putenv_s("ORDWYN_REGISTRY_FILE", file.string().c_str());
  {
    // The scope ends this Registry before the file is read.
    Registry reg;
    EXPECT_EQ(Registry::StorePath(), file.string());
    ASSERT_TRUE(reg.OpenKey("\\" + key_, true));
    reg.WriteDWord("Buffers", 8000);
  }
  // Neither view has the key, so nothing reached the system registry.
  EXPECT_FALSE(OpensIn(KEY_WOW64_32KEY));
  EXPECT_FALSE(OpensIn(KEY_WOW64_64KEY));
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  // The dword is written as decimal 8000, not as hex; the file's text is printed if it is missing.
  EXPECT_NE(text.str().find("Buffers=dword:8000"), std::string::npos) << text.str();
  in.close();
  fs::remove(file);
}

// Registration writes under the Eventlog Application key, outside key_, so this test deletes it
// itself.
TEST_F(RealRegistry, EventSourceRegistrationHasItsFourValues) {
  const std::string source = Unique("Ordwyn Test Source");
  RegisterEventLogSource(source, "C:\\Program Files\\Ordwyn Client\\tolvane.exe");
  const std::wstring key =
      L"SYSTEM\\CurrentControlSet\\Services\\Eventlog\\Application\\" + WideFromUtf8(source);
  HKEY h = nullptr;
  ASSERT_EQ(::RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &h), ERROR_SUCCESS);
  wchar_t text[MAX_PATH] = {};
  DWORD size = sizeof text, type = 0;
  EXPECT_EQ(::RegQueryValueExW(h, L"EventMessageFile", nullptr, &type,
                               reinterpret_cast<BYTE*>(text), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(Utf8FromWide(text), "C:\\Program Files\\Ordwyn Client\\tolvane.exe");
  // The previous query overwrote size with its byte count; each query needs the full buffer size
  // again.
  size = sizeof text;
  EXPECT_EQ(::RegQueryValueExW(h, L"CategoryMessageFile", nullptr, &type,
                               reinterpret_cast<BYTE*>(text), &size),
            ERROR_SUCCESS);
  DWORD count = 0, types = 0;
  size = sizeof count;
  EXPECT_EQ(::RegQueryValueExW(h, L"CategoryCount", nullptr, &type, reinterpret_cast<BYTE*>(&count),
                               &size),
            ERROR_SUCCESS);
  size = sizeof types;
  EXPECT_EQ(::RegQueryValueExW(h, L"TypesSupported", nullptr, &type,
                               reinterpret_cast<BYTE*>(&types), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(count, 2u);
  // 7 is the error, warning and information flags (1, 2, 4) together.
  EXPECT_EQ(types, 7u);
  ::RegCloseKey(h);
  ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, key.c_str());
}

TEST_F(RealRegistry, ACurrentRegistrationIsNotWrittenAgain) {
  // The text-file store, held open against replacement, stands for a key we
  // may read but not write.
  const fs::path file = fs::temp_directory_path() / (Unique("ordwyn-registry") + ".ini");
  _putenv_s("ORDWYN_REGISTRY_FILE", file.string().c_str());
  // The first registration writes the text file, which must exist for the next call to open it.
  RegisterEventLogSource("Ordwyn Client Service", "C:\\Ordwyn\\tolvane.exe");
  // Opened without delete sharing, so the store cannot be replaced while this handle is open.
  HANDLE holder =
      ::CreateFileW(file.wstring().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  // The same path again: nothing needs writing, so the held file does not matter.
  EXPECT_NO_THROW(RegisterEventLogSource("Ordwyn Client Service", "C:\\Ordwyn\\tolvane.exe"));
  // Moved elsewhere: the registration must change, and here it cannot.
  EXPECT_THROW(RegisterEventLogSource("Ordwyn Client Service", "D:\\Other\\tolvane.exe"),
               std::runtime_error);
  ::CloseHandle(holder);
  fs::remove(file);
}

// ORDWYN_EVENTLOG_FILE copies each reported event to that file as a line, prefixed with its type
// in capitals.
TEST(EventLog, EntriesAreCopiedToTheNamedFile) {
  const fs::path file = fs::temp_directory_path() / (Unique("ordwyn-events") + ".log");
  _putenv_s("ORDWYN_EVENTLOG_FILE", file.string().c_str());
  ReportSystemEvent("Ordwyn Client Service", EventType::Information, "Starting Ordwyn Client");
  ReportSystemEvent("Ordwyn Client Service", EventType::Error, "Service failed on execute: x");
  // Cleared before reading so later tests do not append to this file.
  _putenv_s("ORDWYN_EVENTLOG_FILE", "");
  std::ifstream in(file);
  std::string a, b;
  std::getline(in, a);
  std::getline(in, b);
  EXPECT_EQ(a, "INFO Starting Ordwyn Client");
  EXPECT_EQ(b, "ERROR Service failed on execute: x");
  in.close();
  fs::remove(file);
}

// A second mapping of the same name opens the first one rather than making a new one.
TEST(SingleInstance, TheSecondCreateFindsTheMapping) {
  const std::string name = Unique("Ordwyn Audio Client");
  NamedSharedMemory first(name, 4096);
  ASSERT_TRUE(first.Valid());
  EXPECT_FALSE(first.AlreadyExisted());
  {
    NamedSharedMemory second(name, 4096);
    ASSERT_TRUE(second.Valid());
    EXPECT_TRUE(second.AlreadyExisted());
    // Both views show the same memory.
    auto* a = static_cast<uint32_t*>(first.MapView());
    auto* b = static_cast<uint32_t*>(second.MapView());
    ASSERT_TRUE(a && b);
    *a = 0x12345678u;
    EXPECT_EQ(*b, 0x12345678u);
  }
  // second ended with its scope and first is closed here, so no handle keeps the mapping alive.
  first.Close();
  NamedSharedMemory later(name, 4096);
  // With every handle gone the name is free, and a new mapping is made afresh.
  EXPECT_FALSE(later.AlreadyExisted());
}

TEST(SingleInstance, TheCheckRefusesOnlyWhileAnotherCopyIsInside) {
  const std::string name = Unique("Ordwyn Audio Client");
  // Nothing of this name exists, so the check lets this copy run.
  EXPECT_FALSE(CheckAppAlreadyRunning(name, true, true));
  // The check closed its mapping: the mutex of the same name can be made now.
  NamedLock lock(name);
  EXPECT_TRUE(lock.Owned());
  // Mappings and mutexes share one namespace: while a copy holds its mutex,
  // a mapping of that name cannot be made, and a second copy's check
  // refuses, as the old program's did on Windows.
  EXPECT_FALSE(NamedSharedMemory(name, 4096).Valid());
  // The held mutex keeps the check's mapping from being made, which the check takes as another
  // copy running.
  EXPECT_TRUE(CheckAppAlreadyRunning(name, true, true));
  const std::string other = Unique("Ordwyn Other");
  // A mapping that does exist under the name also makes the check refuse.
  NamedSharedMemory inside(other, 4096);
  ASSERT_TRUE(inside.Valid());
  EXPECT_TRUE(CheckAppAlreadyRunning(other, true, true));
}

TEST(SingleInstance, TheMutexIsHeldAgainstOthersUntilReleased) {
  const std::string name = Unique("Ordwyn Audio Client Lock");
  // Held by pointer so it can be released mid-test with reset.
  auto first = std::make_unique<NamedLock>(name);
  ASSERT_TRUE(first->Owned());
  // Ownership of a mutex is a thread's: another thread stands for another copy.
  std::atomic<int> seen{-1};
  std::thread([&] { seen = NamedLock(name).Owned() ? 1 : 0; }).join();
  EXPECT_EQ(seen, 0);
  // Releases the mutex, so the next thread can own it.
  first.reset();
  std::thread([&] { seen = NamedLock(name).Owned() ? 1 : 0; }).join();
  EXPECT_EQ(seen, 1);
}

class TempFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / Unique("ordwyn-files");
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // The folder with a trailing backslash, the form ReplacingFile::Create takes.
  std::string Folder() const { return dir_.string() + "\\"; }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  void Put(const std::string& name, const std::string& content) const {
    std::ofstream(dir_ / name, std::ios::binary) << content;
  }
  // Counts everything in the folder, so a temporary file left behind shows up.
  std::size_t Count() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_), {}));
  }
  fs::path dir_;
};

// Sharing includes delete, so whether a replacement may go through while this handle is open is
// left to the system.
HANDLE OpenToRead(const std::string& path) {
  return ::CreateFileW(WideFromUtf8(path).c_str(), GENERIC_READ,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, 0, nullptr);
}

TEST_F(TempFolder, ReplacementIsAllOrNothing) {
  Put("bell.mp3", "old");
  // A content of 100000 bytes, unlike the 3-byte old one, so a partial copy would show in the
  // size.
  const std::string fresh(100000, 'n');
  ReplacingFile file;
  ASSERT_TRUE(file.Create(Folder(), "bell.mp3.")) << file.Error();
  ASSERT_TRUE(file.Write(fresh));
  // Until the commit, readers see the old file.
  EXPECT_EQ(ReadRegularFile(Path("bell.mp3"), 1 << 20), "old");
  // The old file plus the temporary one being written.
  EXPECT_EQ(Count(), 2u);
  // A reader of the old file (the service reading its settings) holds it a
  // moment: the replacement waits for it instead of failing.
  HANDLE reader = OpenToRead(Path("bell.mp3"));
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  // Closes the reader after 300 ms, while Commit is already running.
  std::thread letGo([reader] {
    ::Sleep(300);
    ::CloseHandle(reader);
  });
  const bool committed = file.Commit(Path("bell.mp3"));
  letGo.join();
  EXPECT_TRUE(committed) << file.Error();
  const auto content = ReadRegularFile(Path("bell.mp3"), 1 << 20);
  ASSERT_TRUE(content);
  EXPECT_EQ(content->size(), fresh.size());
  EXPECT_TRUE(*content == fresh);
  // The temporary file is gone: it became bell.mp3.
  EXPECT_EQ(Count(), 1u);
}

TEST_F(TempFolder, AReaderThatNeverLetsGoFailsTheReplacementCleanly) {
  Put("tolvane.ini", "old");
  HANDLE reader = OpenToRead(Path("tolvane.ini"));
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  ReplacingFile file;
  ASSERT_TRUE(file.Create(Folder(), "tolvane.ini."));
  ASSERT_TRUE(file.Write("new"));
  // The reader is closed only after Commit returns, so any waiting inside Commit ends without it
  // letting go.
  const bool committed = file.Commit(Path("tolvane.ini"));
  ::CloseHandle(reader);
  if (committed) {
    // Windows 10 and later may replace a file open with delete sharing.
    EXPECT_EQ(ReadRegularFile(Path("tolvane.ini"), 100), "new");
  } else {
    EXPECT_NE(file.Error().find("Unable to store"), std::string::npos) << file.Error();
    EXPECT_EQ(ReadRegularFile(Path("tolvane.ini"), 100), "old");
  }
  // Either way the temporary file is gone.
  EXPECT_EQ(Count(), 1u);
}

TEST_F(TempFolder, AnUncommittedFileLeavesNothingBehind) {
  {
    // Dropped uncommitted at the end of the scope; its temporary file must go with it.
    ReplacingFile file;
    ASSERT_TRUE(file.Create(Folder(), "a."));
    ASSERT_TRUE(file.Write("partial"));
    EXPECT_EQ(Count(), 1u);
  }
  EXPECT_EQ(Count(), 0u);
  ReplacingFile file;
  ASSERT_TRUE(file.Create(Folder(), "a."));
  // Discard removes the temporary file now, without waiting for the object to end.
  file.Discard();
  EXPECT_FALSE(file.Open());
  EXPECT_EQ(Count(), 0u);
}

TEST_F(TempFolder, AFailedCommitSaysWhyAndKeepsTheOldFile) {
  fs::create_directories(dir_ / "taken");
  ReplacingFile file;
  ASSERT_TRUE(file.Create(Folder(), "t."));
  ASSERT_TRUE(file.Write("new"));
  // The target is a folder, so the temporary file cannot take its name.
  EXPECT_FALSE(file.Commit(Path("taken")));
  EXPECT_NE(file.Error().find("Unable to store"), std::string::npos) << file.Error();
  EXPECT_TRUE(fs::is_directory(dir_ / "taken"));
  // Only the folder remains: the temporary file was removed after the failure.
  EXPECT_EQ(Count(), 1u);
  ReplacingFile nowhere;
  // Create fails when the folder does not exist, and the error says so.
  EXPECT_FALSE(nowhere.Create(Folder() + "missing\\", "x."));
  EXPECT_NE(nowhere.Error().find("Unable to create"), std::string::npos);
}

TEST_F(TempFolder, FileContentAndStamps) {
  Put("tolvane.ini", "[Main]\r\n");
  EXPECT_EQ(ReadRegularFile(Path("tolvane.ini"), 100), "[Main]\r\n");
  // A file over the limit yields nothing, not a truncated read: the file's 8 bytes exceed 3.
  EXPECT_EQ(ReadRegularFile(Path("tolvane.ini"), 3), std::nullopt);
  // A folder is not a regular file.
  EXPECT_EQ(ReadRegularFile(Folder(), 100), std::nullopt);
  EXPECT_EQ(ReadRegularFile(Path("missing"), 100), std::nullopt);

  auto before = StampOfFile(Path("tolvane.ini"));
  ASSERT_TRUE(before);
  EXPECT_TRUE(before->regular);
  // "[Main]" is 6 bytes and "\r\n" adds 2.
  EXPECT_EQ(before->size, 8);
  // Looking twice at an unchanged file gives equal stamps.
  EXPECT_EQ(StampOfFile(Path("tolvane.ini")), before);
  // Replaced whole by another file: a new identity, whatever the times say.
  {
    ReplacingFile f;
    ASSERT_TRUE(f.Create(Folder(), "tolvane.ini."));
    ASSERT_TRUE(f.Write("[Main]\r\n"));
    ASSERT_TRUE(f.Commit(Path("tolvane.ini")));
  }
  auto after = StampOfFile(Path("tolvane.ini"));
  ASSERT_TRUE(after);
  // Same content and size, yet the replaced file's stamp differs.
  EXPECT_NE(after, before);
  auto folder = StampOfFile(Folder());
  ASSERT_TRUE(folder);
  EXPECT_FALSE(folder->regular);
  EXPECT_EQ(StampOfFile(Path("missing")), std::nullopt);
}

TEST(SystemInfo, NamesFromWindows) {
  const std::string exe = ExecutablePath();
  ASSERT_GT(exe.size(), 4u);
  EXPECT_EQ(LowerCaseAscii(exe.substr(exe.size() - 4)), ".exe");
  // With the override cleared, the folder comes from the executable's path.
  _putenv_s("ORDWYN_APPFOLDER", "");
  const std::string folder = ApplicationFolder();
  EXPECT_EQ(folder.back(), '\\');
  // The folder is a prefix of the executable's path.
  EXPECT_EQ(exe.rfind(folder, 0), 0u) << exe << " / " << folder;
  // No backslash after the folder: the executable sits directly in it.
  EXPECT_EQ(exe.find('\\', folder.size()), std::string::npos);
  _putenv_s("ORDWYN_APPFOLDER", "C:\\sites\\a");
  // A trailing backslash is added to the override.
  EXPECT_EQ(ApplicationFolder(), "C:\\sites\\a\\");
  _putenv_s("ORDWYN_APPFOLDER", "");

  wchar_t name[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
  ASSERT_TRUE(::GetComputerNameW(name, &size));
  EXPECT_EQ(NetBiosComputerName(), Utf8FromWide(name));
  EXPECT_FALSE(NetBiosComputerName().empty());
  // NetBIOS names are at most MAX_COMPUTERNAME_LENGTH, 15, characters.
  EXPECT_LE(NetBiosComputerName().size(), 15u);
  EXPECT_EQ(CurrentProcessId(), ::GetCurrentProcessId());
  // A test is not a service.
  EXPECT_FALSE(StartedByServiceManager());
}
}  // namespace
