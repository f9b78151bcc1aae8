#pragma once
// The service log: time-stamped lines queued to a writer thread, files named
// by their start time in AppFolder/logs, a new file at 250000 bytes, at most
// five files kept.
//
// Threads: LogLine and LogDetail from any thread; they only queue the line and
// never throw. Start/Stop/WriteLogHeader/LogSettings from the service thread.
#include <string>
#include <string_view>

void StartServiceLog();
void WriteLogHeader();
void LogSettings();
void LogLine(const std::string& text);
// A text that came from the network or from a file, fit to go into a line:
// control characters shown escaped (no forged lines), cut after
// LogTextLimit characters with a mark that says how long it was.
constexpr std::size_t LogTextLimit = 200;
std::string LogSafe(std::string_view text);
void LogDetail(const std::string& text);
void StopServiceLog();

// Waits until every line queued so far is in the file (tests, shutdown).
void FlushServiceLog();
// Program end: writes what is queued, closes the file, ends the writer.
void CloseServiceLog();
