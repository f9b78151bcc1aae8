/*
 * Implements the Windows registry key store, which works on one key under HKEY_LOCAL_MACHINE at a
 * time, in the 32-bit view, reading and writing string and DWORD values and turning failures into
 * RegistryError with the system's error text. OpenKey must succeed before the value calls, which
 * otherwise throw. MakeSystemKeyStore hands out a text-file store instead when an environment
 * variable names a file, and StorePath reports that file or an empty string.
 */
#include "platform/system/Registry.h"

#include <windows.h>

#include <cstdlib>
#include <vector>

#include "platform/system/RegistryKeyStore.h"
#include "platform/system/win32/WideText.h"

namespace {
// The legacy key was written by a 32-bit program: on 64-bit Windows it lives
// in the 32-bit view, which is where this store reads and writes. Keys that
// are not redirected (the event log's, under SYSTEM) are the same in both views.
constexpr REGSAM View = KEY_WOW64_32KEY;

// Subkey paths are relative to the root, so leading and trailing backslashes are trimmed:
// "\SYSTEM\Foo\" becomes "SYSTEM\Foo".
std::wstring SubKey(const std::string& key) {
  std::string k = key;
  while (!k.empty() && k.front() == '\\') k.erase(k.begin());
  while (!k.empty() && k.back() == '\\') k.pop_back();
  return WideFromUtf8(k);
}

[[noreturn]] void Fail(const std::string& what, LONG code) {
  throw RegistryError(what + ": " + SystemErrorText(static_cast<uint32_t>(code)));
}

// An open registry key, closed with its owner.
class KeyHandle {
 public:
  KeyHandle() = default;
  explicit KeyHandle(HKEY key) : key_(key) {}
  ~KeyHandle() { Reset(); }
  KeyHandle(const KeyHandle&) = delete;
  KeyHandle& operator=(const KeyHandle&) = delete;
  // Closes any key held before taking the other's and empties the source, so each HKEY is closed
  // once.
  KeyHandle& operator=(KeyHandle&& o) noexcept {
    if (this != &o) {
      Reset();
      key_ = o.key_;
      o.key_ = nullptr;
    }
    return *this;
  }
  HKEY Get() const { return key_; }
  void Reset() {
    if (key_) ::RegCloseKey(key_);
    key_ = nullptr;
  }

 private:
  HKEY key_ = nullptr;
};

class SystemKeyStore : public RegistryKeyStore {
 public:
  bool OpenKey(const std::string& key, bool canCreate) override {
    // The previous key is closed first, so a failed open leaves no key open.
    CloseKey();
    const std::wstring sub = SubKey(key);
    HKEY h = nullptr;
    LONG r = ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, sub.c_str(), 0,
                             KEY_QUERY_VALUE | KEY_SET_VALUE | View, &h);
    // Without the right to write (not an administrator) the key is still read.
    if (r == ERROR_ACCESS_DENIED)
      r = ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, sub.c_str(), 0, KEY_QUERY_VALUE | View, &h);
    // Only a missing key is created, and only when asked; the new key gets read and write access.
    if (r == ERROR_FILE_NOT_FOUND && canCreate) {
      r = ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, sub.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                            KEY_QUERY_VALUE | KEY_SET_VALUE | View, nullptr, &h, nullptr);
      if (r != ERROR_SUCCESS) Fail("Unable to create the key " + key, r);
    }
    // A key that is missing and not created gives false rather than an error; other failures
    // throw.
    if (r == ERROR_FILE_NOT_FOUND) return false;
    if (r != ERROR_SUCCESS) Fail("Unable to open the key " + key, r);
    key_ = KeyHandle(h);
    name_ = key;
    return true;
  }

  bool KeyExists(const std::string& key) override {
    HKEY h = nullptr;
    const LONG r =
        ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, SubKey(key).c_str(), 0, KEY_QUERY_VALUE | View, &h);
    if (r == ERROR_SUCCESS) ::RegCloseKey(h);
    // A key that exists but refuses reading still counts as existing.
    return r == ERROR_SUCCESS || r == ERROR_ACCESS_DENIED;
  }

  void CloseKey() override {
    key_.Reset();
    name_.clear();
  }

  bool ValueExists(const std::string& name) const override {
    // Unlike the other value calls, this answers false instead of throwing when no key is open.
    if (!key_.Get()) return false;
    return ::RegQueryValueExW(key_.Get(), WideFromUtf8(name).c_str(), nullptr, nullptr, nullptr,
                              nullptr) == ERROR_SUCCESS;
  }

  std::string ReadString(const std::string& name) const override {
    const std::wstring wname = WideFromUtf8(name);
    DWORD type = 0, bytes = 0;
    // This first query, with no buffer, learns only the type and byte size; a missing value reads
    // as an empty string.
    LONG r = ::RegQueryValueExW(Open(), wname.c_str(), nullptr, &type, nullptr, &bytes);
    if (r == ERROR_FILE_NOT_FOUND) return {};
    if (r != ERROR_SUCCESS) Fail("Unable to read '" + name + "'", r);
    if (type != REG_SZ && type != REG_EXPAND_SZ)
      throw RegistryError("Invalid data type for '" + name + "'");
    // The value may grow between the two calls; ask again until it fits.
    std::vector<wchar_t> buffer;
    for (;;) {
      // One extra wchar_t leaves room for a terminating zero: 10 reported bytes give 6 characters,
      // offering 12 bytes.
      buffer.assign(bytes / sizeof(wchar_t) + 1, L'\0');
      DWORD size = static_cast<DWORD>(buffer.size() * sizeof(wchar_t));
      r = ::RegQueryValueExW(Open(), wname.c_str(), nullptr, &type,
                             reinterpret_cast<BYTE*>(buffer.data()), &size);
      // On ERROR_MORE_DATA, size holds the bytes now needed, and the next round allocates that
      // much.
      if (r == ERROR_MORE_DATA) {
        bytes = size;
        continue;
      }
      if (r != ERROR_SUCCESS) Fail("Unable to read '" + name + "'", r);
      // The type is checked again, since the value may have been rewritten between the two
      // queries.
      if (type != REG_SZ && type != REG_EXPAND_SZ)
        throw RegistryError("Invalid data type for '" + name + "'");
      // Stored strings need not end in a zero, and may end in several.
      std::size_t length = size / sizeof(wchar_t);
      while (length > 0 && buffer[length - 1] == L'\0') --length;
      return Utf8FromWide(buffer.data(), length);
    }
  }

  uint32_t ReadDWord(const std::string& name) const override {
    DWORD type = 0, value = 0, size = sizeof value;
    const LONG r = ::RegQueryValueExW(Open(), WideFromUtf8(name).c_str(), nullptr, &type,
                                      reinterpret_cast<BYTE*>(&value), &size);
    // A missing value, one larger than four bytes (ERROR_MORE_DATA), or any type other than
    // REG_DWORD throws as an invalid type rather than a read failure.
    if (r != ERROR_SUCCESS && r != ERROR_FILE_NOT_FOUND && r != ERROR_MORE_DATA)
      Fail("Unable to read '" + name + "'", r);
    if (r != ERROR_SUCCESS || type != REG_DWORD || size != sizeof value)
      throw RegistryError("Invalid data type for '" + name + "'");
    return value;
  }

  // The byte count includes the terminating zero, so "abc" is stored as 8 bytes.
  void WriteString(const std::string& name, const std::string& value, RegDataType type) override {
    const std::wstring wide = WideFromUtf8(value);
    const LONG r = ::RegSetValueExW(Open(), WideFromUtf8(name).c_str(), 0,
                                    type == RegDataType::ExpandString ? REG_EXPAND_SZ : REG_SZ,
                                    reinterpret_cast<const BYTE*>(wide.c_str()),
                                    static_cast<DWORD>((wide.size() + 1) * sizeof(wchar_t)));
    if (r != ERROR_SUCCESS) Fail("Unable to write '" + name + "'", r);
  }

  void WriteDWord(const std::string& name, uint32_t value) override {
    const DWORD v = value;
    const LONG r = ::RegSetValueExW(Open(), WideFromUtf8(name).c_str(), 0, REG_DWORD,
                                    reinterpret_cast<const BYTE*>(&v), sizeof v);
    if (r != ERROR_SUCCESS) Fail("Unable to write '" + name + "'", r);
  }

  void DeleteValue(const std::string& name) override {
    const LONG r = ::RegDeleteValueW(Open(), WideFromUtf8(name).c_str());
    // Deleting a value that is not there is not an error.
    if (r != ERROR_SUCCESS && r != ERROR_FILE_NOT_FOUND) Fail("Unable to delete '" + name + "'", r);
  }

 private:
  HKEY Open() const {
    // Every value read and write goes through here, so calling one before a successful OpenKey
    // throws instead of passing a null key.
    if (!key_.Get()) throw RegistryError("No registry key is open");
    return key_.Get();
  }

  KeyHandle key_;
  std::string name_;
};

const char* TextFilePath() {
  const char* env = std::getenv("ORDWYN_REGISTRY_FILE");
  // An empty variable counts as unset.
  return env && *env ? env : nullptr;
}
}  // namespace

std::string Registry::StorePath() {
  const char* path = TextFilePath();
  return path ? path : "";
}

std::unique_ptr<RegistryKeyStore> MakeSystemKeyStore() {
  // Tests and tools point the store at a file of their own, as on Linux.
  if (const char* path = TextFilePath()) return MakeTextFileKeyStore(path);
  return std::make_unique<SystemKeyStore>();
}
