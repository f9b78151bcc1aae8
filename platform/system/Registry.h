#pragma once
// Keys under HKEY_LOCAL_MACHINE by path ("\SOFTWARE\..."); values are strings,
// expandable strings or dwords. On Windows the real registry, through its
// 32-bit view (the legacy key was written by a 32-bit program). Elsewhere, and
// on Windows too when ORDWYN_REGISTRY_FILE names one, a small text file stands
// in for it (on Linux /var/lib/ordwyn-client/registry.ini by default); every
// change is written through at once (temporary file and rename).
//
// Threads: one Registry per thread; the file is re-read by OpenKey.
// Errors: RegistryError for a missing key opened without create, a value of
// another type, a missing value read as dword, or a file that cannot be written.
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

class RegistryError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class RegDataType { String, ExpandString, DWord };

class RegistryKeyStore;

class Registry {
 public:
  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // The text file standing in for the registry; empty where the real one is used.
  static std::string StorePath();

  // False (or RegistryError when it cannot be stored) when canCreate is false
  // and the key does not exist.
  bool OpenKey(const std::string& key, bool canCreate);
  bool KeyExists(const std::string& key);
  void CloseKey();

  bool ValueExists(const std::string& name) const;
  // A missing value reads as empty text; a dword value is an error.
  std::string ReadString(const std::string& name) const;
  // A missing value or one of another type is an error.
  uint32_t ReadDWord(const std::string& name) const;
  int32_t ReadInteger(const std::string& name) const {
    return static_cast<int32_t>(ReadDWord(name));
  }
  bool ReadBool(const std::string& name) const { return ReadDWord(name) != 0; }

  void WriteString(const std::string& name, const std::string& value,
                   RegDataType type = RegDataType::String);
  void WriteDWord(const std::string& name, uint32_t value);
  void WriteInteger(const std::string& name, int32_t value) {
    WriteDWord(name, static_cast<uint32_t>(value));
  }
  void WriteBool(const std::string& name, bool value) { WriteDWord(name, value ? 1 : 0); }
  void DeleteValue(const std::string& name);

 private:
  std::unique_ptr<RegistryKeyStore> store_;
};
