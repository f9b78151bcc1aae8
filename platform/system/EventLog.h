#pragma once
// The system's event log: the systemd journal, syslog where there is none.
// ORDWYN_EVENTLOG_FILE, when set, receives a copy of every entry as a line
// "INFO text" or "ERROR text" (for tests and for a look without journalctl).
// Never throws.
#include <string>

enum class EventType { Information, Error };
void ReportSystemEvent(const std::string& source, EventType type, const std::string& text);
