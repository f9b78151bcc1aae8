/*
 * Registers the daemon's event source against its executable and reports information and error
 * lines to the system event log under that name.
 */
#include "common/EventSource.h"

#include "platform/system/EventLog.h"
#include "platform/system/SystemInfo.h"

void InstallEventSource() {
  RegisterEventLogSource(EventSourceName, ExecutablePath());
}

void EventLogInfo(const std::string& text) {
  ReportSystemEvent(EventSourceName, EventType::Information, text);
}

void EventLogError(const std::string& text) {
  ReportSystemEvent(EventSourceName, EventType::Error, text);
}
