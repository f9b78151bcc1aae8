#pragma once
// The system's event log: the Windows event log (Application), or on Linux
// the systemd journal, syslog where there is none.
// ORDWYN_EVENTLOG_FILE, when set, receives a copy of every entry as a line
// "INFO text" or "ERROR text" (for tests and for a look without journalctl).
// Never throws.
#include <string>

enum class EventType { Information, Error };
void ReportSystemEvent(const std::string& source, EventType type, const std::string& text);

// Makes `source` known to the event log, with the program whose messages its
// entries use. The journal takes any identifier, so on Linux there is nothing
// to register; Windows keeps it in the registry (Services\Eventlog\Application),
// and a failure to write it throws std::runtime_error.
void RegisterEventLogSource(const std::string& source, const std::string& messageFile);
