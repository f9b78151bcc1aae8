/*
 * Appends each entry as one line to the file ORDWYN_EVENTLOG_FILE names, reopening it on every
 * call.
 */
#include "platform/system/EventLogCopy.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

void CopyEventToFile(EventType type, const std::string& text) {
  const char* copy = std::getenv("ORDWYN_EVENTLOG_FILE");
  if (!copy || !*copy) return;
  // Keeps this process's threads from interleaving lines.
  static std::mutex m;
  std::lock_guard<std::mutex> g(m);
  if (FILE* f = std::fopen(copy, "a")) {
    std::fprintf(f, "%s %s\n", type == EventType::Error ? "ERROR" : "INFO", text.c_str());
    std::fclose(f);
  }
}
