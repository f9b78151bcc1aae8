// The daemon started by hand on a terminal shows its log lines there; under
// the service manager it does not. The terminal is a pseudo-terminal of the
// test's own, read from its master side.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <thread>

#include "tests/support/Daemon.h"
#include "tests/support/FakeServer.h"

namespace {
// The daemon with a terminal as its standard output and error.
class TerminalDaemon {
 public:
  TerminalDaemon(const std::string& appFolder, std::map<std::string, std::string> extraEnv = {}) {
    Daemon settingsOf(appFolder, std::move(extraEnv));  // the environment every daemon test uses
    // Made before the fork: the child of a threaded process only execs.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      const std::string key = entry.substr(0, entry.find('='));
      if (key != "NOTIFY_SOCKET" && key != "INVOCATION_ID" && !settingsOf.env().count(key))
        env.push_back(entry);
    }
    for (const auto& [k, v] : settingsOf.env()) env.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(TOLVANE_BIN), nullptr};
    int slave = -1;
    if (::openpty(&master_, &slave, nullptr, nullptr, nullptr) != 0)
      throw std::runtime_error("openpty");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setsid();
      ::dup2(slave, STDOUT_FILENO);
      ::dup2(slave, STDERR_FILENO);
      ::close(master_);
      ::close(slave);
      ::execve(TOLVANE_BIN, argv, envp.data());
      ::_exit(127);
    }
    ::close(slave);
    ::fcntl(master_, F_SETFL, O_NONBLOCK);
  }
  ~TerminalDaemon() {
    if (!status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(master_);
  }
  // What the terminal has shown so far.
  const std::string& Screen() {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) break;
      screen_.append(buf, static_cast<std::size_t>(n));
    }
    return screen_;
  }
  bool WaitForScreen(const std::string& text, std::chrono::milliseconds timeout) {
    return WaitUntil([&] { return Screen().find(text) != std::string::npos; }, timeout);
  }
  std::optional<int> Stop() {
    ::kill(pid_, SIGTERM);
    WaitUntil(
        [&] {
          Screen();  // keeps the terminal from filling up
          int st = 0;
          if (::waitpid(pid_, &st, WNOHANG) != pid_) return false;
          status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
          return true;
        },
        15s);
    return status_;
  }

 private:
  int master_ = -1;
  pid_t pid_ = -1;
  std::string screen_;
  std::optional<int> status_;
};

TEST(Terminal, ShowsEveryLogLineAsTheLogHasIt) {
  TempDir dir;
  FakeServer server;
  WriteSettingsFile(dir.path(), {{"ServerIP", "127.0.0.1"},
                                 {"ServerPort", std::to_string(server.Port())},
                                 {"RealTimeAudio", "0"},
                                 {"EnableRTP", "0"}});
  TerminalDaemon d(dir.path());
  ASSERT_TRUE(server.WaitConnections(1, 10s));
  ASSERT_TRUE(d.WaitForScreen("Creating thread for connection", 10s)) << d.Screen();
  // A text from the server with a terminal escape in it is shown harmlessly.
  server.Send("<DATA STATUS=\"AUDIOFILE\" FILENAME=\"evil\x1b]0;pwned\x07.mp3\" FILESIZE=\"1\">");
  ASSERT_TRUE(d.WaitForScreen("Refused file name: ", 10s)) << d.Screen();
  EXPECT_EQ(d.Stop(), std::optional<int>(0));
  const std::string screen = d.Screen();
  EXPECT_EQ(screen.find('\x1b'), std::string::npos) << screen;

  // Every stamped line of the log, in order, and no server hint: one is set.
  Daemon files(dir.path());
  const std::string log = files.LogText();
  std::size_t at = 0;
  int lines = 0;
  for (std::size_t start = 0, end; (end = log.find("\r\n", start)) != std::string::npos;
       start = end + 2) {
    std::string line = log.substr(start, end - start);
    if (line.size() < 20 || line[4] != '-' || line[13] != ':') continue;  // stamped lines only
    for (char& c : line)
      if (static_cast<unsigned char>(c) < 0x20) c = '?';
    const auto found = screen.find(line, at);
    ASSERT_NE(found, std::string::npos) << "not on the terminal: " << line << "\n" << screen;
    at = found + line.size();
    ++lines;
  }
  EXPECT_GE(lines, 4);
  EXPECT_NE(screen.find("Exiting service"), std::string::npos);
  EXPECT_EQ(screen.find("no server is set"), std::string::npos);
}

TEST(Terminal, WithoutAServerItSaysOnceHowToSetOne) {
  TempDir dir;
  TerminalDaemon d(dir.path());
  ASSERT_TRUE(d.WaitForScreen("Starting Ordwyn Client", 10s)) << d.Screen();
  std::this_thread::sleep_for(3s);  // the monitor tries and fails meanwhile
  EXPECT_EQ(d.Stop(), std::optional<int>(0));
  const std::string screen = d.Screen();
  EXPECT_EQ(CountOccurrences(screen, "no server is set"), 1) << screen;
  EXPECT_NE(screen.find("tolvanecfg --set ServerIP=ADDRESS"), std::string::npos) << screen;
  EXPECT_NE(screen.find("ORDWYN_APPFOLDER=" + dir.path() + "/"), std::string::npos) << screen;
  EXPECT_NE(screen.find("tolvanesim"), std::string::npos) << screen;
}

TEST(Terminal, UnderTheServiceManagerNothingIsEchoed) {
  TempDir dir;
  TerminalDaemon d(dir.path(), {{"INVOCATION_ID", "0123456789abcdef0123456789abcdef"}});
  Daemon files(dir.path());
  ASSERT_TRUE(files.WaitForLog("Starting Ordwyn Client", 10s));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(d.Stop(), std::optional<int>(0));
  EXPECT_TRUE(files.WaitForLog("Exiting service", 2s));
  EXPECT_EQ(d.Screen().find("Starting Ordwyn Client"), std::string::npos) << d.Screen();
  EXPECT_EQ(d.Screen().find("no server is set"), std::string::npos) << d.Screen();
}
}  // namespace
