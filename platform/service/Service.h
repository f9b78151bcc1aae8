#pragma once
// The service framework: a service thread that runs ServiceExecute, a control
// thread that turns signals into control requests for it, the request pump the
// main loop calls, systemd notification, and installation as a systemd unit.
//
// Control requests reach the service thread as thread messages
// CM_SERVICE_REQUEST (WM_USER + 1) with the control code in wParam:
// SIGTERM/SIGINT give STOP, SIGUSR1 PAUSE, SIGUSR2 CONTINUE. They are acted on
// only when the service thread runs ProcessRequests.
//
// Threads: ServiceApplication on the main thread. ServiceExecute, Terminated,
// ProcessRequests on the service thread. NotifyStatus/NotifyWatchdog from any
// thread. ServiceExecute may throw: the failure goes to the event log as
// "Service failed on execute: <message>" and the process ends with status 1.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/thread/MessageQueue.h"

constexpr uint32_t CM_SERVICE_REQUEST = WM_USER + 1;
constexpr uintptr_t SERVICE_CONTROL_STOP = 1;
constexpr uintptr_t SERVICE_CONTROL_PAUSE = 2;
constexpr uintptr_t SERVICE_CONTROL_CONTINUE = 3;
constexpr uintptr_t SERVICE_CONTROL_INTERROGATE = 4;
constexpr uintptr_t SERVICE_CONTROL_SHUTDOWN = 5;

class Service {
 public:
  Service(std::string name, std::string displayName, std::string eventSource);
  virtual ~Service() = default;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  const std::string& Name() const { return name_; }
  const std::string& DisplayName() const { return displayName_; }

  // Set by a stop or shutdown request handled in ProcessRequests.
  bool Terminated() const { return terminated_.load(); }
  // The request pump: acts on pending control requests and dispatches pending
  // window messages, without waiting. A pause request blocks inside the pump
  // until continue (or stop) arrives; the watchdog stays fed and window
  // messages are dispatched meanwhile.
  void ProcessRequests();
  uint32_t ServiceThreadId() const { return serviceThreadId_.load(); }
  bool ServiceThreadExists() const { return serviceThreadId_.load() != 0; }

  static void NotifyStatus(const std::string& status);
  static void NotifyWatchdog();
  // How often the service manager wants to hear from the watchdog: a quarter
  // of its WatchdogSec; zero when it keeps no watchdog (then every call of a
  // caller's loop may notify, as tests counting its passes expect).
  static std::chrono::microseconds WatchdogPingInterval();

 protected:
  // The service's whole life, on the service thread: start-up, the main loop
  // (which must call ProcessRequests often and end once Terminated), shutdown.
  // Blocks until then; an exception ends the process with status 1.
  virtual void ServiceExecute() = 0;

 private:
  friend class ServiceApplication;
  bool HandleControl(uintptr_t code);
  void DispatchWindowMessages();

  std::string name_, displayName_, eventSource_;
  std::atomic<bool> terminated_{false};
  std::atomic<uint32_t> serviceThreadId_{0};
  bool readySent_ = false;
};

struct ServiceUnitOptions {
  std::string extraServiceLines;  // further [Service] lines (user, sandboxing...)
  std::string wantedBy = "multi-user.target";
  std::string documentation;  // the unit's Documentation= ("man:..."), none when empty
  // Runs before a real -install (not one redirected by ORDWYN_UNIT_DIR) writes
  // the unit: accounts and folders the unit relies on. An exception stops
  // the installation with its message.
  std::function<void()> prepareSystem;
};

// A command-line option of the program's own that does its job and ends the
// program with the status `run` returns.
struct ServiceCommand {
  std::string option;  // "--list-devices"
  std::string help;    // one line for the usage text
  std::function<int()> run;
};

class ServiceApplication {
 public:
  // Blocks the control signals in the calling thread, so every thread made
  // afterwards inherits the mask and only the control thread takes them.
  // Call first thing in main.
  static void Initialize();
  // -install / -uninstall (or /install, any case, optional silent), --help,
  // --version and the program's own commands. Returns the exit status when
  // the arguments were handled, or nothing when the service is to run.
  static std::optional<int> HandleCommandLine(int argc, char** argv, const Service& service,
                                              const std::string& versionText,
                                              const ServiceUnitOptions& unit = {},
                                              const std::vector<ServiceCommand>& commands = {});
  // Runs the service until ServiceExecute returns; the calling (main) thread
  // runs the main event loop meanwhile. Returns the process exit status.
  static int Run(Service& service);
  // Folder the unit file goes to: ORDWYN_UNIT_DIR, else /etc/systemd/system.
  static std::string UnitFolder();
  static std::string UnitText(const Service& service, const std::string& execStart,
                              const ServiceUnitOptions& unit);
};
