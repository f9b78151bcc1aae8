#pragma once
// What Registry asks of a store of keys: the text file that stands in for the
// registry, or the system's own. One open key at a time; the contract of each
// call is Registry's.
#include <cstdint>
#include <memory>
#include <string>

#include "platform/system/Registry.h"

class RegistryKeyStore {
 public:
  virtual ~RegistryKeyStore() = default;
  virtual bool OpenKey(const std::string& key, bool canCreate) = 0;
  virtual bool KeyExists(const std::string& key) = 0;
  virtual void CloseKey() = 0;
  virtual bool ValueExists(const std::string& name) const = 0;
  virtual std::string ReadString(const std::string& name) const = 0;
  virtual uint32_t ReadDWord(const std::string& name) const = 0;
  virtual void WriteString(const std::string& name, const std::string& value, RegDataType type) = 0;
  virtual void WriteDWord(const std::string& name, uint32_t value) = 0;
  virtual void DeleteValue(const std::string& name) = 0;
};

// The store kept in the text file at `path`.
std::unique_ptr<RegistryKeyStore> MakeTextFileKeyStore(const std::string& path);
// The store this system's Registry uses (system code).
std::unique_ptr<RegistryKeyStore> MakeSystemKeyStore();
