#include "tests/support/Daemon.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

pid_t SpawnProcess(const std::vector<std::string>& argv,
                   const std::map<std::string, std::string>& env, const std::string& outputPath) {
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  // Child: own process group so a kill reaches what it starts.
  ::setpgid(0, 0);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  int fd = ::open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd >= 0) {
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::close(fd);
  }
  int devnull = ::open("/dev/null", O_RDONLY);
  if (devnull >= 0) ::dup2(devnull, 0);
  for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  ::execv(args[0], args.data());
  ::_exit(127);
}

namespace {

// ORDWYN_DAEMON_COMMAND runs another build of the daemon in its place, its
// words separated by spaces: the Windows edition under Wine, as
// "cmake/wine-run.sh --prefix DIR build-windows/service/tolvane.exe".
std::vector<std::string> DaemonCommand() {
  const char* command = std::getenv("ORDWYN_DAEMON_COMMAND");
  if (!command || !*command) return {TOLVANE_BIN};
  std::vector<std::string> words;
  std::istringstream in(command);
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

bool IsWindowsProgram(const std::vector<std::string>& command) {
  if (command.empty() || command.back().size() < 4) return false;
  std::string tail = command.back().substr(command.back().size() - 4);
  std::transform(tail.begin(), tail.end(), tail.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  return tail == ".exe";
}

int decode(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
}  // namespace

std::vector<std::string> SanitizerReports(const std::string& output) {
  std::vector<std::string> reports;
  std::istringstream lines(output);
  // UBSan, going on after a finding, writes no summary: its own line stands for it.
  for (std::string line; std::getline(lines, line);)
    if ((line.rfind("SUMMARY: ", 0) == 0 && line.find("Sanitizer") != std::string::npos) ||
        line.find(": runtime error: ") != std::string::npos)
      reports.push_back(line);
  return reports;
}

void ExpectNoSanitizerReport(const std::string& who, const std::string& output) {
  const std::vector<std::string> reports = SanitizerReports(output);
  if (reports.empty()) return;
  // The whole output: the report's stacks are what a reader needs.
  ADD_FAILURE() << who << " reported " << reports.size()
                << " sanitizer finding(s), first: " << reports.front() << "\n"
                << output;
}

ProcessResult RunProcess(const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& env,
                         std::chrono::milliseconds timeout, const std::function<bool()>& enough) {
  char outPath[] = "/tmp/ordwyn-proc-XXXXXX";
  int fd = ::mkstemp(outPath);
  if (fd >= 0) ::close(fd);
  pid_t pid = SpawnProcess(argv, env, outPath);
  ProcessResult r;
  int status = 0;
  bool exited = false;
  WaitUntil(
      [&] {
        exited = exited || ::waitpid(pid, &status, WNOHANG) == pid;
        return exited || (enough && enough());
      },
      timeout);
  if (!exited) {
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  r.status = decode(status);
  r.output = ReadTextFile(outPath);
  ::unlink(outPath);
  ExpectNoSanitizerReport(argv.empty() ? std::string("a child process") : argv[0], r.output);
  return r;
}

Daemon::Daemon(std::string appFolder, std::map<std::string, std::string> env,
               std::vector<std::string> args)
    : appFolder_(std::move(appFolder)), args_(std::move(args)) {
  if (appFolder_.back() != '/') appFolder_ += '/';
  env_["ORDWYN_APPFOLDER"] = appFolder_;
  env_["ORDWYN_REGISTRY_FILE"] = appFolder_ + "registry.ini";
  env_["ORDWYN_EVENTLOG_FILE"] = appFolder_ + "events.log";
  env_["ORDWYN_AUDIO_SINK"] = "memory";
  // Never the host's system bus: a test that wants suspend announcements
  // brings a bus of its own.
  env_["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=" + appFolder_ + "no-system-bus";
  // Daemons of tests that run in parallel must not meet in the single-instance check.
  env_["ORDWYN_INSTANCE_NAME"] = "Ordwyn Audio Client " + appFolder_;
  for (auto& [k, v] : env) env_[k] = v;
}

Daemon::~Daemon() {
  if (pid_ > 0 && !status_) {
    ::kill(-pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
  if (pid_ > 0) ExpectNoSanitizerReport("The daemon", Output());
}

void Daemon::Start() {
  // A restart begins a new output file: what the last run reported counts now.
  if (pid_ > 0) ExpectNoSanitizerReport("The daemon", Output());
  std::vector<std::string> argv = DaemonCommand();
  argv.insert(argv.end(), args_.begin(), args_.end());
  status_.reset();
  pid_ = SpawnProcess(argv, env_, appFolder_ + "daemon-output.txt");
}

bool Daemon::Running() {
  if (pid_ <= 0 || status_) return false;
  int st;
  if (::waitpid(pid_, &st, WNOHANG) == pid_) {
    status_ = decode(st);
    return false;
  }
  return true;
}

void Daemon::Signal(int sig) {
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

std::optional<int> Daemon::WaitExit(std::chrono::milliseconds timeout) {
  WaitUntil([&] { return !Running(); }, timeout);
  return status_;
}

std::optional<int> Daemon::Stop(std::chrono::milliseconds timeout) {
  // Wine hands a console program SIGINT as Ctrl+C, which the Windows edition
  // answers with an orderly stop; SIGTERM would end it unasked.
  Signal(IsWindowsProgram(DaemonCommand()) ? SIGINT : SIGTERM);
  return WaitExit(timeout);
}

std::string Daemon::LogText() const {
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(appFolder_ + "logs", ec))
    if (e.path().extension() == ".log") files.push_back(e.path());
  std::sort(files.begin(), files.end());
  std::string text;
  for (const auto& f : files) text += ReadTextFile(f.string());
  return text;
}

std::string Daemon::EventLogText() const {
  return ReadTextFile(appFolder_ + "events.log");
}

std::string Daemon::Output() const {
  return ReadTextFile(appFolder_ + "daemon-output.txt");
}

bool Daemon::WaitForLog(const std::string& text, std::chrono::milliseconds timeout,
                        int count) const {
  return WaitUntil([&] { return CountInLogText(LogText(), text) >= count; }, timeout);
}

bool Daemon::WaitForEvent(const std::string& text, std::chrono::milliseconds timeout) const {
  return WaitUntil([&] { return EventLogText().find(text) != std::string::npos; }, timeout);
}

int Daemon::CountInLog(const std::string& text) const {
  return CountInLogText(LogText(), text);
}
