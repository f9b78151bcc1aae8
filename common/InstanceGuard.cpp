#include "common/InstanceGuard.h"

#include <cstring>
#include <memory>
#include <stdexcept>

#include "platform/system/SingleInstance.h"
#include "platform/system/SystemInfo.h"

bool CheckAppAlreadyRunning(const std::string& title, bool activatePrevious, bool closeMapping) {
  // Held between creation and closing, as the check's mapping handle.
  static std::unique_ptr<NamedSharedMemory> mapping;
  mapping = std::make_unique<NamedSharedMemory>(title, 4096);
  if (!mapping->Valid()) return true;
  const bool found = mapping->AlreadyExisted();
  struct CloseAtEnd {
    bool close;
    ~CloseAtEnd() {
      if (close && mapping) mapping.reset();
    }
  } closer{closeMapping};
  void* view = mapping->MapView();
  if (!view) throw std::runtime_error("CheckAppAlreadyRunning: can't create map view of file.");
  uint32_t stored = 0;
  if (!found) {
    // There is no window to bring forward here; the process id marks the holder.
    stored = CurrentProcessId();
    std::memcpy(view, &stored, sizeof stored);
  } else if (activatePrevious) {
    std::memcpy(&stored, view, sizeof stored);
    // A daemon has no window to restore or bring to the foreground.
  }
  mapping->UnmapView();
  return found;
}
