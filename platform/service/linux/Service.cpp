/*
 * Linux side of the service framework: signals become control requests, and systemd hears the
 * status line, readiness, stopping and watchdog pings through sd_notify. Initialize blocks the
 * control signals before other threads exist. Run then starts a ControlThread, which reads them
 * through a signalfd and calls PostControl, and a service thread, which runs ServiceExecute. The
 * status line lives in file-level state under one mutex, because NotifyStatus may come from any
 * thread while pause and readiness come from the service thread. InstallService and
 * UninstallService write or remove the unit file and call systemctl unless the unit folder is
 * redirected.
 */
#include "platform/service/Service.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <thread>

#include "platform/service/ServiceInstall.h"
#include "platform/system/EventLog.h"
#include "platform/system/SystemInfo.h"
#include "platform/thread/Thread.h"

namespace {
// The one set both blocked by Initialize and read by the signalfd; a signalfd receives only
// signals that are blocked.
sigset_t controlSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGUSR1);
  sigaddset(&set, SIGUSR2);
  return set;
}

// Takes the control signals and posts them to the service thread. It waits on
// a signalfd and an eventfd, so it ends at once when told to.
class ControlThread {
 public:
  explicit ControlThread(Service& service) : service_(service) {
    sigset_t set = controlSignals();
    sigfd_ = ::signalfd(-1, &set, SFD_CLOEXEC);
    stopfd_ = ::eventfd(0, EFD_CLOEXEC);
    // Started last, so Run sees both descriptors already open.
    thread_ = std::thread([this] { Run(); });
  }
  ~ControlThread() {
    uint64_t one = 1;
    if (::write(stopfd_, &one, sizeof one) < 0) {
      // Only a full counter refuses the write, and that wakes the thread too.
    }
    // Joined before the descriptors close, so the thread never polls a closed descriptor.
    thread_.join();
    ::close(sigfd_);
    ::close(stopfd_);
  }

 private:
  void Run() {
    SetCurrentThreadName("control");
    for (;;) {
      pollfd fds[2] = {{sigfd_, POLLIN, 0}, {stopfd_, POLLIN, 0}};
      // An interrupted poll is retried.
      if (::poll(fds, 2, -1) < 0) continue;
      // Stop is checked before the signals, so a signal still pending at shutdown is never posted.
      if (fds[1].revents) return;
      signalfd_siginfo info{};
      if (::read(sigfd_, &info, sizeof info) != sizeof info) continue;
      // Stop is the default, covering SIGTERM and SIGINT; SIGUSR1 and SIGUSR2 override it.
      ControlRequest request = ControlRequest::Stop;
      if (info.ssi_signo == SIGUSR1) request = ControlRequest::Pause;
      if (info.ssi_signo == SIGUSR2) request = ControlRequest::Continue;
      service_.PostControl(request);
    }
  }

  Service& service_;
  int sigfd_ = -1, stopfd_ = -1;
  std::thread thread_;
};
}  // namespace

namespace {
// The service's own status line; "Running" until it reports one. Pausing
// shows over it and continuing shows it again.
std::mutex statusMutex;
// Shared by NotifyStatus, SetPaused and ReportReady; written and sent only under statusMutex.
std::string statusText = "Running";
bool statusPaused = false;

// Callers hold statusMutex. With statusText "Listening" and a pause applied, this sends
// "STATUS=Paused; Listening".
void SendStatus(const std::string& prefix) {
  sd_notify(0, (prefix + "STATUS=" + (statusPaused ? "Paused; " : "") + statusText).c_str());
}
void SetPaused(bool paused) {
  std::lock_guard<std::mutex> g(statusMutex);
  statusPaused = paused;
  SendStatus("");
}
}  // namespace

void Service::NotifyStatus(const std::string& status) {
  std::lock_guard<std::mutex> g(statusMutex);
  statusText = status;
  SendStatus("");
}

void Service::NotifyWatchdog() {
  sd_notify(0, "WATCHDOG=1");
}

std::chrono::microseconds Service::WatchdogPingInterval() {
  uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) <= 0) return std::chrono::microseconds(0);
  return std::chrono::microseconds(usec / 4);
}

void Service::ApplyControl(ControlRequest request) {
  switch (request) {
    case ControlRequest::Stop:
    case ControlRequest::Shutdown:
      terminated_ = true;
      // Stopping ends any pause, so Paused is false from here on.
      paused_ = false;
      sd_notify(0, "STOPPING=1");
      return;
    case ControlRequest::Pause:
      // Sends a status only on the change, so a repeated pause sends nothing.
      if (!paused_) SetPaused(true);
      paused_ = true;
      return;
    case ControlRequest::Continue:
      // Outside a pause there is nothing to continue.
      if (paused_) SetPaused(false);
      paused_ = false;
      return;
    case ControlRequest::Interrogate:
      // Nothing to apply: systemd does not interrogate, and the status line is already current.
      return;
  }
}

void Service::ReportReady() {
  // The flag is set without the mutex; only the service thread reads or writes it.
  if (readySent_) return;
  readySent_ = true;
  std::lock_guard<std::mutex> g(statusMutex);
  // READY=1 and the current status line go to systemd in one message.
  SendStatus("READY=1\n");
}

void ServiceApplication::Initialize() {
  sigset_t set = controlSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int ServiceApplication::Run(Service& service) {
  // The ControlThread lives until Run returns, so signals reach PostControl for the service's
  // whole life and the control thread stops only after the service thread has ended.
  ControlThread control(service);
  std::atomic<int> status{0};
  std::thread serviceThread([&] {
    if (!Execute(service)) status = 1;
    // Sent even after a failed ServiceExecute, so systemd sees the stop before the process exits.
    sd_notify(0, "STOPPING=1");
  });
  serviceThread.join();
  return status;
}

std::string ServiceApplication::UnitFolder() {
  // An unset or empty ORDWYN_UNIT_DIR falls back to the system folder.
  if (const char* env = std::getenv("ORDWYN_UNIT_DIR"); env && *env) return env;
  return "/etc/systemd/system";
}

std::string ServiceUsageLines(const Service& service) {
  return "Runs the " + service.DisplayName() +
         " in the foreground (as systemd starts it).\n"
         "  -install     write and enable the systemd unit " +
         service.Name() +
         ".service\n"
         "  -uninstall   disable and remove that unit\n"
         "  silent       print nothing on success\n";
}

namespace {
// systemctl, when the unit goes where systemd looks and systemctl is there;
// a redirected unit (tests, packaging) is only written or removed.
class Systemctl {
 public:
  // Without an executable /bin/systemctl, or with a redirected unit, every call does nothing and
  // returns 0, which the callers take as success.
  explicit Systemctl(bool redirected)
      : present_(!redirected && ::access("/bin/systemctl", X_OK) == 0) {}
  int operator()(const std::string& args) const {
    if (!present_) return 0;
    // Returns std::system's status; callers only test it against zero.
    return std::system(("systemctl " + args + " >/dev/null 2>&1").c_str());
  }

 private:
  bool present_;
};

}  // namespace

int InstallService(const Service& service, const ServiceUnitOptions& unit, bool silent) {
  namespace fs = std::filesystem;
  // Set whenever ORDWYN_UNIT_DIR exists in the environment; it skips prepareSystem and systemctl.
  const bool redirected = std::getenv("ORDWYN_UNIT_DIR") != nullptr;
  const fs::path unitPath =
      fs::path(ServiceApplication::UnitFolder()) / (service.Name() + ".service");
  const Systemctl systemctl(redirected);
  if (!redirected && unit.prepareSystem) {
    try {
      unit.prepareSystem();
    } catch (const std::exception& e) {
      std::cerr << "Unable to install the service: " << e.what() << "\n";
      return 1;
    }
  }
  // The error is ignored on purpose; the write check below reports the outcome.
  std::error_code ec;
  // A folder we cannot make shows as the write failing just below.
  fs::create_directories(unitPath.parent_path(), ec);
  std::ofstream out(unitPath, std::ios::trunc);
  out << ServiceApplication::UnitText(service, ExecutablePath(), unit);
  out.close();
  // Tested after close, so an open failure, a write failure or a flush failure all land here.
  if (!out) {
    std::cerr << "Unable to install the service: cannot write " << unitPath.string() << "\n";
    return 1;
  }
  // Reload first so that systemd knows the new unit before enabling it; the reload's own status is
  // not checked.
  systemctl("daemon-reload");
  // A failed enable leaves the written unit in place and gives status 1.
  if (systemctl("enable " + service.Name() + ".service") != 0) {
    std::cerr << "The unit " << unitPath.string()
              << " was written, but systemctl could not enable it\n";
    return 1;
  }
  if (!silent) std::cout << "Service installed successfully (" << unitPath.string() << ")\n";
  return 0;
}

int UninstallService(const Service& service, bool silent) {
  namespace fs = std::filesystem;
  const bool redirected = std::getenv("ORDWYN_UNIT_DIR") != nullptr;
  const fs::path unitPath =
      fs::path(ServiceApplication::UnitFolder()) / (service.Name() + ".service");
  const Systemctl systemctl(redirected);
  // Stops a running service before its unit goes; the result is not checked, so a unit that is not
  // loaded does not block removal.
  systemctl("disable --now " + service.Name() + ".service");
  std::error_code ec;
  // remove gives false without an error when the file was absent, hence "does not exist"; a real
  // failure sets ec, and its message is shown.
  if (!fs::remove(unitPath, ec) || ec) {
    std::cerr << "Unable to uninstall the service: " << unitPath.string()
              << (ec ? ": " + ec.message() : std::string(" does not exist")) << "\n";
    return 1;
  }
  systemctl("daemon-reload");
  if (!silent) std::cout << "Service uninstalled successfully\n";
  return 0;
}
