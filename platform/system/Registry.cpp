/*
 * Forwards each Registry call unchanged to the key store made at construction, so the open key,
 * the values read and every write live in that store; Registry adds no checks or state of its own.
 */
#include "platform/system/Registry.h"

#include "platform/system/RegistryKeyStore.h"

// On Linux, MakeSystemKeyStore gives the text-file store at StorePath.
Registry::Registry() : store_(MakeSystemKeyStore()) {}
Registry::~Registry() = default;

bool Registry::OpenKey(const std::string& key, bool canCreate) {
  return store_->OpenKey(key, canCreate);
}
bool Registry::KeyExists(const std::string& key) {
  return store_->KeyExists(key);
}
void Registry::CloseKey() {
  store_->CloseKey();
}
bool Registry::ValueExists(const std::string& name) const {
  return store_->ValueExists(name);
}
std::string Registry::ReadString(const std::string& name) const {
  return store_->ReadString(name);
}
uint32_t Registry::ReadDWord(const std::string& name) const {
  return store_->ReadDWord(name);
}
void Registry::WriteString(const std::string& name, const std::string& value, RegDataType type) {
  store_->WriteString(name, value, type);
}
void Registry::WriteDWord(const std::string& name, uint32_t value) {
  store_->WriteDWord(name, value);
}
void Registry::DeleteValue(const std::string& name) {
  store_->DeleteValue(name);
}
