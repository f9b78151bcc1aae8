#include "common/EventSource.h"

#include "platform/system/EventLog.h"
#include "platform/system/Registry.h"
#include "platform/system/SystemInfo.h"

void InstallEventSource() {
  Registry reg;
  reg.OpenKey(std::string("\\SYSTEM\\CurrentControlSet\\Services\\Eventlog\\Application\\") +
                  EventSourceName,
              true);
  const std::string exe = ExecutablePath();
  reg.WriteString("CategoryMessageFile", exe);
  reg.WriteString("EventMessageFile", exe);
  reg.WriteDWord("CategoryCount", 2);
  reg.WriteDWord("TypesSupported", 7);
  reg.CloseKey();
}

void EventLogInfo(const std::string& text) {
  ReportSystemEvent(EventSourceName, EventType::Information, text);
}

void EventLogError(const std::string& text) {
  ReportSystemEvent(EventSourceName, EventType::Error, text);
}
