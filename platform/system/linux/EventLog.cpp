#include "platform/system/EventLog.h"

#include <syslog.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <exception>
#include <mutex>

#include "platform/system/EventLogCopy.h"

void RegisterEventLogSource(const std::string&, const std::string&) {}

void ReportSystemEvent(const std::string& source, EventType type, const std::string& text) {
  try {
    int priority = type == EventType::Error ? LOG_ERR : LOG_INFO;
    if (::access("/run/systemd/journal/socket", W_OK) == 0) {
      sd_journal_send("MESSAGE=%s", text.c_str(), "PRIORITY=%d", priority, "SYSLOG_IDENTIFIER=%s",
                      source.c_str(), nullptr);
    } else {
      static std::mutex m;
      std::lock_guard<std::mutex> g(m);
      ::openlog(source.c_str(), LOG_PID, LOG_DAEMON);
      ::syslog(priority, "%s", text.c_str());
      ::closelog();
    }
    CopyEventToFile(type, text);
  } catch (const std::exception&) {
    // Out of memory while reporting: the event log must never take its
    // caller down, and there is nowhere left to report to.
  }
}
