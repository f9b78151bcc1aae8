// tolvane.ini as any program may leave it: the settings check reads it from
// the file whatever it holds, and no text it takes is longer than the
// settings keep.
#include <cstdint>
#include <fstream>
#include <string>

#include "common/ClientSettings.h"
#include "tests/fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Settings.AppFolder = FuzzFolder();
  {
    std::ofstream out(SettingsFilePath(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  LoadDefaultSettings(ProgramKind::Service);
  FUZZ_CHECK(ReadSettingsIni());
  // The texts of the file are cut as the settings window cuts them.
  FUZZ_CHECK(Settings.ServerIP.get().size() <= 2047 &&
             Settings.SoundDeviceName.get().size() <= 2047);
  return 0;
}
