/*
 * Chooses the registry's text file: ORDWYN_REGISTRY_FILE when it is set and non-empty, otherwise a
 * fixed default path.
 */
#include "platform/system/Registry.h"

#include <cstdlib>

#include "platform/system/RegistryKeyStore.h"

std::string Registry::StorePath() {
  if (const char* env = std::getenv("ORDWYN_REGISTRY_FILE"); env && *env) return env;
  return "/var/lib/ordwyn-client/registry.ini";
}

std::unique_ptr<RegistryKeyStore> MakeSystemKeyStore() {
  return MakeTextFileKeyStore(Registry::StorePath());
}
