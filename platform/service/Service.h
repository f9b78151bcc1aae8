#pragma once
// The service framework: a service thread that runs ServiceExecute, control
// requests handed to it, and installation with the system's service manager.
//
// On Linux a control thread turns signals into control requests (SIGTERM and
// SIGINT give Stop, SIGUSR1 Pause, SIGUSR2 Continue), systemd hears of us
// through sd_notify, and -install writes a systemd unit. On Windows the
// service control manager's handler gives stop, shutdown, pause, continue and
// interrogate (Ctrl+C gives Stop when run from a console), power events go
// to PowerEvents, and -install registers the service. Either way the control
// requests reach PostControl, and the service acts on them when its main
// loop takes them, through ApplyControl.
//
// Threads: ServiceApplication on the main thread. ServiceExecute, Terminated,
// ReportReady, ApplyControl on the service thread. PostControl from the
// control thread. NotifyStatus/NotifyWatchdog from any thread. ServiceExecute
// may throw: the failure goes to the event log as
// "Service failed on execute: <message>" and the process ends with status 1.
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

enum class ControlRequest { Stop, Pause, Continue, Interrogate, Shutdown };

class Service {
 public:
  Service(std::string name, std::string displayName, std::string eventSource);
  virtual ~Service() = default;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  const std::string& Name() const { return name_; }
  const std::string& DisplayName() const { return displayName_; }

  // Set once a stop or shutdown request has been applied.
  bool Terminated() const { return terminated_.load(); }
  // True between an applied pause and the continue (or stop) that ends it.
  bool Paused() const { return paused_; }

  // Hands a control request to the service thread; it must not block, as the
  // control thread has further signals to take.
  virtual void PostControl(ControlRequest request) = 0;

  static void NotifyStatus(const std::string& status);
  static void NotifyWatchdog();
  // How often the service manager wants to hear from the watchdog: a quarter
  // of its WatchdogSec; zero when it keeps no watchdog (then every call of a
  // caller's loop may notify, as tests counting its passes expect).
  static std::chrono::microseconds WatchdogPingInterval();

 protected:
  // The service's whole life, on the service thread: start-up, the main loop
  // (which takes its requests, applies the control requests among them and
  // ends once Terminated), shutdown. Blocks until then; an exception ends the
  // process with status 1.
  virtual void ServiceExecute() = 0;

  // Tells the service manager that the start-up is behind us; only the first
  // call does anything.
  void ReportReady();
  // The framework's part of a control request: stop and shutdown mark the
  // service terminated; pause and continue show in the status line. While
  // Paused the caller's main loop stands still, taking only what must not
  // wait (a control request, a suspend announcement) until a continue or stop.
  void ApplyControl(ControlRequest request);

 private:
  friend class ServiceApplication;

  std::string name_, displayName_, eventSource_;
  std::atomic<bool> terminated_{false};
  bool paused_ = false;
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
  // Runs the service on a thread of its own until ServiceExecute returns; the
  // calling (main) thread waits for it. Returns the process exit status.
  static int Run(Service& service);
  // Folder the unit file goes to: ORDWYN_UNIT_DIR, else /etc/systemd/system.
  static std::string UnitFolder();
  static std::string UnitText(const Service& service, const std::string& execStart,
                              const ServiceUnitOptions& unit);

 private:
  // ServiceExecute on the calling thread, named "service"; a failure goes to
  // the event log as "Service failed on execute: <message>". False then.
  static bool Execute(Service& service);
};
