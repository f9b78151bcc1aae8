#include "platform/system/EventLog.h"

#include <windows.h>

#include <exception>

#include "platform/system/EventLogCopy.h"
#include "platform/system/Registry.h"
#include "platform/system/win32/WideText.h"

namespace {
constexpr const char* SourceKeyPrefix =
    "\\SYSTEM\\CurrentControlSet\\Services\\Eventlog\\Application\\";
// The error, warning and information types.
constexpr uint32_t SupportedTypes = 7;
constexpr uint32_t Categories = 2;
}  // namespace

namespace {
// The registration as it should be is left alone: a copy run from a console
// without the right to write the key still starts once it is installed.
bool AlreadyRegistered(const std::string& key, const std::string& messageFile) {
  try {
    Registry reg;
    return reg.OpenKey(key, false) && reg.ValueExists("CategoryMessageFile") &&
           reg.ReadString("CategoryMessageFile") == messageFile &&
           reg.ReadString("EventMessageFile") == messageFile &&
           reg.ReadDWord("CategoryCount") == Categories &&
           reg.ReadDWord("TypesSupported") == SupportedTypes;
  } catch (const RegistryError&) {
    // Missing or of another type: written again below.
    return false;
  }
}
}  // namespace

void RegisterEventLogSource(const std::string& source, const std::string& messageFile) {
  if (AlreadyRegistered(SourceKeyPrefix + source, messageFile)) return;
  // Registry throws RegistryError, a std::runtime_error, when the key cannot be written.
  Registry key;
  key.OpenKey(SourceKeyPrefix + source, true);
  key.WriteString("CategoryMessageFile", messageFile);
  key.WriteString("EventMessageFile", messageFile);
  key.WriteDWord("CategoryCount", Categories);
  key.WriteDWord("TypesSupported", SupportedTypes);
  key.CloseKey();
}

void ReportSystemEvent(const std::string& source, EventType type, const std::string& text) {
  try {
    const std::wstring wideSource = WideFromUtf8(source);
    const std::wstring wideText = WideFromUtf8(text);
    if (HANDLE log = ::RegisterEventSourceW(nullptr, wideSource.c_str())) {
      const wchar_t* strings[] = {wideText.c_str()};
      // The program carries no message table: the entry's text is its one string.
      ::ReportEventW(log,
                     type == EventType::Error ? EVENTLOG_ERROR_TYPE : EVENTLOG_INFORMATION_TYPE, 1,
                     0, nullptr, 1, 0, strings, nullptr);
      ::DeregisterEventSource(log);
    }
    CopyEventToFile(type, text);
  } catch (const std::exception&) {
    // Out of memory while reporting: the event log must never take its
    // caller down, and there is nowhere left to report to.
  }
}
