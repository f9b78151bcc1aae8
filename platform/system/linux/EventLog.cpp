#include "platform/system/EventLog.h"

#include <syslog.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>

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
    if (const char* copy = std::getenv("ORDWYN_EVENTLOG_FILE"); copy && *copy) {
      static std::mutex fm;
      std::lock_guard<std::mutex> g(fm);
      if (FILE* f = std::fopen(copy, "a")) {
        std::fprintf(f, "%s %s\n", type == EventType::Error ? "ERROR" : "INFO", text.c_str());
        std::fclose(f);
      }
    }
  } catch (const std::exception&) {
    // Out of memory while reporting: the event log must never take its
    // caller down, and there is nowhere left to report to.
  }
}
