// tolvane.ini as any program may leave it: the settings check reads it from
// the file, whatever it holds, and keeps every number in range of its field.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "common/clientsettings.h"
#include "tests/fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string folder = [] {
    char tmpl[] = "/tmp/ordwyn-fuzz-ini-XXXXXX";
    const char* made = ::mkdtemp(tmpl);
    if (!made) std::abort();
    return std::string(made) + "/";
  }();
  Settings.AppFolder = folder;
  {
    std::ofstream out(SettingsFilePath(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  LoadDefaultSettings(TSettingsProgram::Service);
  FUZZ_CHECK(ReadSettingsIni());
  // The texts of the file are cut as the settings window cuts them.
  FUZZ_CHECK(Settings.ServerIP.get().size() <= 2047 && Settings.SoundDeviceName.get().size() <= 2047);
  return 0;
}
