#pragma once
// Test helpers for running the real programs: a temporary application folder,
// the daemon as a child process with its environment pointed at that folder,
// its log and event-log copy, and plain child processes.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/TestFiles.h"

struct ProcessResult {
  int status = -1;     // exit status, or 128 + signal
  std::string output;  // stdout and stderr together
};
// The lines that stand for sanitizer reports in a program's output: a build
// with AddressSanitizer or ThreadSanitizer writes a summary for each finding
// ("SUMMARY: ThreadSanitizer: data race ..."), UndefinedBehaviorSanitizer a
// line "file:line:col: runtime error: ...".
std::vector<std::string> SanitizerReports(const std::string& output);
// A test failure, with the output, when it holds a sanitizer report: a fault
// the child survived (UBSan and TSan go on by default) or met as it was
// killed still fails the test that ran it. RunProcess and Daemon check
// their child's output with it.
void ExpectNoSanitizerReport(const std::string& who, const std::string& output);

// Starts a program in a process group of its own, stdout and stderr into
// `outputPath` (a file, or a FIFO someone reads), `env` added to the test's.
pid_t SpawnProcess(const std::vector<std::string>& argv,
                   const std::map<std::string, std::string>& env, const std::string& outputPath);
// Runs a program to its end (killed after `timeout`, or as soon as `enough`
// holds, for a program that runs until a user closes it).
ProcessResult RunProcess(const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& env = {},
                         std::chrono::milliseconds timeout = 30s,
                         const std::function<bool()>& enough = {});

// The daemon in an application folder of its own. Its environment:
// ORDWYN_APPFOLDER, ORDWYN_REGISTRY_FILE, ORDWYN_EVENTLOG_FILE point into the
// folder, ORDWYN_AUDIO_SINK=memory, ORDWYN_INSTANCE_NAME names a
// single-instance guard of the folder's own, DBUS_SYSTEM_BUS_ADDRESS a socket
// that does not exist; `env` adds to or replaces these. ORDWYN_DAEMON_COMMAND
// in the test's environment runs another build in its place (Daemon.cpp).
class Daemon {
 public:
  explicit Daemon(std::string appFolder, std::map<std::string, std::string> env = {},
                  std::vector<std::string> args = {});
  ~Daemon();  // kills a daemon still running
  Daemon(const Daemon&) = delete;

  void Start();
  pid_t pid() const { return pid_; }
  bool Running();
  void Signal(int sig);
  // Exit status once it has ended within `timeout` (128 + signal when killed by one).
  std::optional<int> WaitExit(std::chrono::milliseconds timeout);
  // SIGTERM (SIGINT to a Windows daemon under Wine) and the exit status
  // (nullopt if it did not end in time).
  std::optional<int> Stop(std::chrono::milliseconds timeout = 10s);

  // Every log file of logs/, oldest name first, joined.
  std::string LogText() const;
  std::string EventLogText() const;
  std::string Output() const;  // what the daemon printed
  // Waits until the log holds `text` (count times at least).
  bool WaitForLog(const std::string& text, std::chrono::milliseconds timeout, int count = 1) const;
  bool WaitForEvent(const std::string& text, std::chrono::milliseconds timeout) const;
  // How often `text` occurs in the log (collapsed repeats counted).
  int CountInLog(const std::string& text) const;

  const std::string& appFolder() const { return appFolder_; }
  std::map<std::string, std::string>& env() { return env_; }

 private:
  std::string appFolder_;
  std::map<std::string, std::string> env_;
  std::vector<std::string> args_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};
