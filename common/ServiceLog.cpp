#include "common/ServiceLog.h"

#include <algorithm>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <exception>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "common/ClientSettings.h"
#include "common/EventSource.h"
#include "common/TerminalEcho.h"
#include "platform/system/LocalTime.h"
#include "platform/system/SystemReport.h"
#include "platform/thread/Thread.h"

namespace fs = std::filesystem;

namespace {
constexpr std::uintmax_t kSizeLimit = 250000;
constexpr std::size_t kFilesKept = 5;
// Lines waiting for the writer: beyond this a flood is counted, not kept.
constexpr std::size_t kQueueLines = 10000;
constexpr std::size_t kQueueBytes = 4 * 1024 * 1024;

constexpr auto kCheckInterval = std::chrono::seconds(1);
constexpr const char* kFileNameFormat = "%Y-%m-%d %H.%M.%S";
constexpr const char* kStampFormat = "%Y-%m-%d %H:%M:%S";
}  // namespace

class ServiceLogWriter::Worker {
 public:
  explicit Worker(std::shared_ptr<const LogClock> clock) : clock_(std::move(clock)) {}
  ~Worker() { Close(); }

  void Start(const std::string& folder) {
    std::unique_lock<std::mutex> lock(mutex_);
    folder_ = folder;
    if (!thread_.joinable()) {
      quit_ = false;
      running_ = true;
      idle_ = false;
      nextCheck_ = clock_->Ticks() + kCheckInterval;
      thread_ = std::thread([this] { Run(); });
    }
    started_ = true;
    ++openRequests_;
    ResumeChecksLocked();
    wake_.notify_all();
  }

  void Queue(bool stamped, std::string text) {
    {
      std::lock_guard<std::mutex> g(mutex_);
      if (!QueueLocked(stamped, std::move(text))) return;
    }
    // Woken once the lock is free: a writer woken while it is held would
    // only wake again to take it, two wake-ups for every line.
    wake_.notify_all();
  }

  void Flush() {
    std::unique_lock<std::mutex> lock(mutex_);
    // The checks due by now run first, as they would without a flush; the
    // worker reads the clock again, which a test may have moved on.
    wake_.notify_all();
    WaitCaughtUpLocked(lock);
    ReportRepeatsLocked();
    ReportDroppedLocked();
    wake_.notify_all();
    WaitCaughtUpLocked(lock);
  }

  void Close() {
    {
      std::lock_guard<std::mutex> g(mutex_);
      ReportRepeatsLocked();
      ReportDroppedLocked();
      quit_ = true;
      wake_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  struct Entry {
    bool stamped;
    std::string text;
  };

  // Takes a line in; true when the writer has something new to do.
  bool QueueLocked(bool stamped, std::string text) {
    if (!started_) return false;  // nothing is kept from before the log starts
    const uint64_t before = queued_;
    // A run of one line (a flood refused datagram by datagram) is the first
    // line and a count once a second, so it cannot rotate the history away.
    // A run that had no copy by the check that would have ended it is over;
    // an idle log looks only now, when the next line comes.
    if (idle_ && !lastText_.empty() && clock_->Ticks() >= lastTextExpires_) lastText_.clear();
    if (stamped && text == lastText_) {
      ++repeats_;
      if (idle_) {
        // The count is owed at the check the line's run would have had.
        idle_ = false;
        nextCheck_ = lastTextExpires_;
        return true;
      }
      return false;
    }
    ReportRepeatsLocked();
    if (queue_.size() >= kQueueLines || queuedBytes_ + text.size() > kQueueBytes) {
      // A count of copies must follow the line it counts: none for a line not kept.
      lastText_.clear();
      ++dropped_;
      return queued_ != before;
    }
    ReportDroppedLocked();
    lastText_ = stamped ? text : std::string();
    PushLocked(stamped, std::move(text));
    return true;
  }

  // Every line queued to an idle log starts the once-a-second checks again.
  void ResumeChecksLocked() {
    if (!idle_) return;
    idle_ = false;
    nextCheck_ = clock_->Ticks() + kCheckInterval;
  }

  void WaitCaughtUpLocked(std::unique_lock<std::mutex>& lock) {
    const uint64_t target = queued_;
    done_.wait(lock, [&] {
      return !running_ || (openDone_ == openRequests_ && written_ >= target && !CheckDueLocked());
    });
  }

  void PushLocked(bool stamped, std::string text) {
    ResumeChecksLocked();
    queuedBytes_ += text.size();
    queue_.push_back({stamped, std::move(text)});
    ++queued_;  // the caller wakes the writer
  }

  void ReportRepeatsLocked() {
    if (repeats_ == 0) return;
    PushLocked(true, "... repeated " + std::to_string(repeats_) + " times");
    repeats_ = 0;
  }

  void ReportDroppedLocked() {
    if (dropped_ == 0) return;
    PushLocked(true, "... " + std::to_string(dropped_) + " lines dropped");
    dropped_ = 0;
  }

  bool CheckDueLocked() const { return !idle_ && clock_->Ticks() >= nextCheck_; }

  std::string LocalText(const char* format) const {
    const std::tm local = LocalTime(clock_->WallTime());
    char text[64];
    std::strftime(text, sizeof text, format, &local);
    return text;
  }

  void Run() {
    SetCurrentThreadName("log");
    try {
      WriteUntilQuit();
    } catch (const std::exception& e) {
      // Out of memory for a line or a name: the service plays on without its log.
      EventLogError(std::string("The service log stopped: ") + e.what());
    }
    std::lock_guard<std::mutex> g(mutex_);
    file_.close();
    running_ = false;
    done_.notify_all();
  }

  void WriteUntilQuit() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      if (openDone_ != openRequests_) {
        uint64_t request = openRequests_;
        lock.unlock();
        OpenNew();
        lock.lock();
        openDone_ = request;
      }
      WriteQueuedLocked(lock);
      if (!idle_ && !OwedLocked()) {
        // Nothing for a check to do: the next line (or its copy) looks
        // instead, so a line now and then costs no wake-up a second later.
        idle_ = true;
        lastTextExpires_ = nextCheck_;
      }
      done_.notify_all();
      if (quit_) break;
      if (idle_) {
        wake_.wait(lock, [this] { return quit_ || !idle_; });
        continue;
      }
      if (CheckDueLocked()) {
        RunCheckLocked(lock);
        continue;
      }
      wake_.wait_for(lock, nextCheck_ - clock_->Ticks());
    }
  }

  // What only a timed check settles: a count of copies or dropped lines, a
  // file that cannot be written, a file over its size that could not be
  // replaced yet (a new name needs a new second), a new file whose older
  // ones are still to be pruned.
  bool OwedLocked() const {
    return !queue_.empty() || repeats_ > 0 || dropped_ > 0 || writeFailed_ || oversize_ ||
           pruneOwed_;
  }

  void WriteQueuedLocked(std::unique_lock<std::mutex>& lock) {
    while (!queue_.empty()) {
      Entry e = std::move(queue_.front());
      queue_.pop_front();
      queuedBytes_ -= e.text.size();
      lock.unlock();
      Write(e);
      lock.lock();
      ++written_;
    }
  }

  void RunCheckLocked(std::unique_lock<std::mutex>& lock) {
    // A run that had no copy this second is over: a line that recurs
    // slowly (the keep-alive) keeps its own stamped lines.
    if (repeats_ == 0) lastText_.clear();
    ReportRepeatsLocked();
    ReportDroppedLocked();
    lock.unlock();
    CheckFiles();
    lock.lock();
    nextCheck_ = clock_->Ticks() + kCheckInterval;
    // A check that leaves nothing owed (no run of repeats, no drop count, no
    // failed file) ends the checks until the next line: an idle log costs no
    // wake-ups.
    idle_ = !OwedLocked() && lastText_.empty();
  }

  void OpenNew() {
    file_.close();
    std::string name = LocalText(kFileNameFormat) + ".log";
    currentName_ = name;
    file_.open(fs::path(folder_) / name, std::ios::binary | std::ios::trunc);
    fileBytes_ = 0;
    oversize_ = false;
    pruneOwed_ = true;
    // A file that cannot be created is tried again each second like a failed write.
    writeFailed_ = !file_;
    if (!file_ && !reportedFailure_) {
      reportedFailure_ = true;
      EventLogError("Unable to create log file " + (fs::path(folder_) / name).string() +
                    "; the service runs without its log");
    }
  }

  void Write(const Entry& e) {
    std::string line = e.stamped ? LocalText(kStampFormat) + " " + e.text : e.text;
    if (line.empty() || (line.back() != '\n' && line.back() != '\r')) line += "\r\n";
    EchoLogLine(line);
    if (!file_.is_open() || writeFailed_) {
      ++lost_;
      return;
    }
    file_.write(line.data(), static_cast<std::streamsize>(line.size()));
    file_.flush();
    fileBytes_ += line.size();
    if (file_ && fileBytes_ >= kSizeLimit && !oversize_) {
      oversize_ = true;
      CheckFiles();
    }
    if (file_) return;
    // A full disk: the service plays on; the file check tries again each second.
    writeFailed_ = true;
    ++lost_;
    EventLogError("Unable to write to log file " + CurrentPath() +
                  "; the service runs without its log until it can");
  }

  // Reopens the file after a failed write; says so once a line has gone in.
  void Recover() {
    file_.close();
    file_.clear();
    file_.open(CurrentPath(), std::ios::binary | std::ios::app);
    const std::string note = LocalText(kStampFormat) + " ... " + std::to_string(lost_) +
                             " lines lost while the log could not be written\r\n";
    if (file_) {
      file_.write(note.data(), static_cast<std::streamsize>(note.size()));
      file_.flush();
    }
    if (!file_) {
      file_.close();
      return;
    }
    writeFailed_ = false;
    lost_ = 0;
    EventLogInfo("Log file " + CurrentPath() + " is written again");
  }

  std::string CurrentPath() const { return (fs::path(folder_) / currentName_).string(); }

  void CheckFiles() {
    std::error_code ec;
    if (writeFailed_) Recover();
    if (file_ && fs::file_size(fs::path(folder_) / currentName_, ec) >= kSizeLimit && !ec) {
      // A new file must not take the current file's name (same second).
      if (LocalText(kFileNameFormat) + ".log" != currentName_) OpenNew();
    }
    PruneFiles();
  }

  // The newest kFilesKept logs stay.
  void PruneFiles() {
    pruneOwed_ = false;
    std::error_code ec;
    std::vector<fs::path> logs;
    for (const auto& entry : fs::directory_iterator(folder_, ec))
      if (entry.path().extension() == ".log") logs.push_back(entry.path());
    std::sort(logs.begin(), logs.end(), [](const fs::path& a, const fs::path& b) {
      return a.filename().string() < b.filename().string();
    });
    for (std::size_t i = 0; logs.size() - i > kFilesKept; ++i) fs::remove(logs[i], ec);
  }

  const std::shared_ptr<const LogClock> clock_;
  std::mutex mutex_;
  std::condition_variable wake_, done_;
  std::deque<Entry> queue_;
  std::size_t queuedBytes_ = 0;
  uint64_t queued_ = 0, written_ = 0;
  std::string lastText_;                           // the last stamped line queued
  uint64_t repeats_ = 0, dropped_ = 0, lost_ = 0;  // lost_: writer thread only
  bool writeFailed_ = false;                       // writer thread only
  uint64_t openRequests_ = 0, openDone_ = 0;
  bool started_ = false, quit_ = false, reportedFailure_ = false;
  bool running_ = false;  // the thread runs its loop
  // Checks are paused until the next line (idle_) or due at nextCheck_.
  bool idle_ = false;
  std::chrono::steady_clock::time_point nextCheck_;
  // Until when the last line's run lasts while the log is idle.
  std::chrono::steady_clock::time_point lastTextExpires_;
  // Writer thread: bytes in the current file, and whether they passed the limit.
  std::uintmax_t fileBytes_ = 0;
  bool oversize_ = false;
  bool pruneOwed_ = false;  // writer thread: a file was opened since the last prune
  std::string folder_, currentName_;
  std::ofstream file_;
  std::thread thread_;
};

ServiceLogWriter::ServiceLogWriter(std::shared_ptr<const LogClock> clock)
    : worker_(std::make_unique<Worker>(std::move(clock))) {}
ServiceLogWriter::~ServiceLogWriter() = default;
void ServiceLogWriter::Start(const std::string& folder) {
  worker_->Start(folder);
}
void ServiceLogWriter::Queue(bool stamped, std::string text) {
  worker_->Queue(stamped, std::move(text));
}
void ServiceLogWriter::Flush() {
  worker_->Flush();
}
void ServiceLogWriter::Close() {
  worker_->Close();
}

namespace {
ServiceLogWriter& logger() {
  static ServiceLogWriter l;
  return l;
}

void queueBlock(const std::vector<std::string>& lines) {
  for (const auto& l : lines) logger().Queue(false, l);
}
}  // namespace

void StartServiceLog() {
  std::error_code ec;
  fs::path folder = fs::path(Settings.AppFolder.get()) / "logs";
  fs::create_directory(folder, ec);
  logger().Start(folder.string() + "/");
}

void WriteLogHeader() {
  queueBlock(DescribeOperatingSystem());
  queueBlock(DescribeProcessor());
  queueBlock(DescribeMemory(Settings.AppFolder.get()));
}

void LogSettings() {
  queueBlock({"Ordwyn Service Client Version: " + Settings.VersionText.get(),
              "Sound Device: " + std::to_string(Settings.SoundDevice.load()),
              "Sound Device Name: " + LogSafe(Settings.SoundDeviceName.get()),
              "Server IP: " + LogSafe(Settings.ServerIP.get()),
              "Server Port: " + LogSafe(Settings.ServerPort.get()),
              std::string("RealTimeAudio: ") + (Settings.RealTimeAudio ? "True" : "False"),
              "RealTimePort: " + std::to_string(Settings.RealTimePort.load()),
              "IntercomPort: " + std::to_string(Settings.IntercomPort.load())});
}

namespace {
// Callers log from anywhere, thread entry points and error paths included, so
// queueing never throws to them.
void QueueStamped(const std::string& text) {
  try {
    logger().Queue(true, text);
  } catch (const std::exception&) {
    // Swallowed: a line that cannot be queued (no memory for it) is lost, and
    // the log itself is where that would be said.
  }
}
}  // namespace

void LogLine(const std::string& text) {
  if (Settings.LoggingEnabled) QueueStamped(text);
}

std::string LogSafe(std::string_view text) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  std::size_t characters = 0, used = 0;
  for (; used < text.size(); ++used) {
    const unsigned char c = static_cast<unsigned char>(text[used]);
    // A character starts at any byte that is not a UTF-8 continuation byte.
    if ((c & 0xC0) != 0x80 && ++characters > LogTextLimit) break;
    if (c == '\r')
      out += "\\r";
    else if (c == '\n')
      out += "\\n";
    else if (c == '\t')
      out += "\\t";
    else if (c < 0x20 || c == 0x7f)
      out += std::string("\\x") + hex[c >> 4] + hex[c & 15];
    else
      out += static_cast<char>(c);
  }
  if (used < text.size()) out += "... (cut, " + std::to_string(text.size()) + " bytes)";
  return out;
}

void LogDetail(const std::string& text) {
  if (Settings.LoggingEnabled && Settings.DetailLogging) QueueStamped(text);
}

void StopServiceLog() {
  if (Settings.LoggingEnabled && Settings.DetailLogging) LogLine(" logging shutting down");
  Settings.LoggingEnabled = false;
  Settings.DetailLogging = false;
}

void FlushServiceLog() {
  logger().Flush();
}

void CloseServiceLog() {
  logger().Close();
}
