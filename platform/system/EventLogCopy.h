#pragma once
// The copy of every event-log entry that ORDWYN_EVENTLOG_FILE asks for, as a
// line "INFO text" or "ERROR text": for tests, and for a look at the entries
// where the event log keeps nothing or is out of reach. Never throws.
#include <string>

#include "platform/system/EventLog.h"

void CopyEventToFile(EventType type, const std::string& text);
