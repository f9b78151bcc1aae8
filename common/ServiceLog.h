#pragma once
// The service log: time-stamped lines queued to a writer thread, files named
// by their start time in AppFolder/logs, a new file at 250000 bytes, at most
// five files kept.
//
// Threads: LogLine and LogDetail from any thread; they only queue the line and
// never throw. Start/Stop/WriteLogHeader/LogSettings from the service thread.
#include <chrono>
#include <ctime>
#include <memory>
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

// Time as the log reads it: the wall clock names the files and stamps the
// lines; a monotonic clock paces the once-a-second checks (run counts, the
// size limit, the files kept), so that setting the wall clock back stops none.
// Tests pass a clock they move themselves instead of waiting for the real one.
//
// Threads: called by the writer's thread and by whoever flushes; an
// implementation is safe to call from both. Neither call throws.
class LogClock {
 public:
  virtual ~LogClock() = default;
  virtual std::time_t WallTime() const = 0;
  virtual std::chrono::steady_clock::time_point Ticks() const = 0;
};

// The machine's clocks.
class SystemLogClock final : public LogClock {
 public:
  std::time_t WallTime() const override { return std::time(nullptr); }
  std::chrono::steady_clock::time_point Ticks() const override {
    return std::chrono::steady_clock::now();
  }
};

// The writer behind the functions above: lines are queued by any thread and
// stamped, written and rotated by its own thread ("log"), so a caller never
// waits for the disk. The functions use one writer on the machine's clocks.
//
// Threads: Queue from any thread, never blocking on the disk; Start, Flush and
// Close from one controlling thread. Queue may throw std::bad_alloc (LogLine and
// LogDetail catch it); the others throw nothing.
class ServiceLogWriter {
 public:
  explicit ServiceLogWriter(
      std::shared_ptr<const LogClock> clock = std::make_shared<SystemLogClock>());
  ~ServiceLogWriter();
  ServiceLogWriter(const ServiceLogWriter&) = delete;
  ServiceLogWriter& operator=(const ServiceLogWriter&) = delete;

  // Opens a new file in folder, named by the clock's time;
  // starts the thread when it is not running.
  void Start(const std::string& folder);
  // A stamped line gets the clock's time in front; any line gets CR LF at its
  // end unless it ends in a line break already. Nothing is kept before Start.
  void Queue(bool stamped, std::string text);
  // Returns once every line queued so far is in the file and every check due
  // by the clock's present time has run.
  void Flush();
  // Writes what is queued, closes the file and joins the thread.
  void Close();

 private:
  class Worker;  // the queue, the file and the thread
  std::unique_ptr<Worker> worker_;
};
