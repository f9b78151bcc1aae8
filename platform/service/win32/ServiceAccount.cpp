#include "platform/service/ServiceAccount.h"

#include <filesystem>
#include <stdexcept>

#include "platform/system/win32/WideText.h"

void PrepareServiceAccount(const ServiceAccountSetup& setup) {
  // The service runs as LocalSystem, which may write anywhere: there is no
  // account to make, only the folders it keeps its files in.
  namespace fs = std::filesystem;
  const fs::path folder(WideFromUtf8(setup.folder));
  for (const auto& sub : setup.ownedFolders) {
    std::error_code ec;
    fs::create_directories(folder / WideFromUtf8(sub), ec);
    if (ec) throw std::runtime_error("cannot create " + setup.folder + sub + ": " + ec.message());
  }
}
