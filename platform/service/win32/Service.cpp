#include "platform/service/Service.h"

#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <iostream>
#include <mutex>
#include <thread>

#include "platform/service/ServiceInstall.h"
#include "platform/service/win32/PowerBroadcast.h"
#include "platform/system/EventLog.h"
#include "platform/system/SystemInfo.h"
#include "platform/system/Terminal.h"
#include "platform/system/win32/WideText.h"
#include "platform/thread/Thread.h"

namespace {
// How long the service control manager is told to wait for the next step of
// a start or a stop before it gives up on us.
constexpr DWORD StartWaitHintMs = 30000;
constexpr DWORD StopWaitHintMs = 30000;

// What the service control manager has been told of us. One per process, as
// the process runs one service; untouched (and silent) when run from a console.
class ScmStatus {
 public:
  void Attach(SERVICE_STATUS_HANDLE handle) {
    std::lock_guard<std::mutex> g(mutex_);
    handle_ = handle;
    status_.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  }
  // Reports a state; the pending states count their checkpoint up.
  void Set(DWORD state, DWORD waitHintMs = 0) {
    std::lock_guard<std::mutex> g(mutex_);
    if (!handle_) return;
    // Once stopping, only stopped may follow.
    if (status_.dwCurrentState == SERVICE_STOP_PENDING && state != SERVICE_STOPPED &&
        state != SERVICE_STOP_PENDING)
      return;
    const bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING ||
                         state == SERVICE_PAUSE_PENDING || state == SERVICE_CONTINUE_PENDING;
    status_.dwCheckPoint = pending ? status_.dwCheckPoint + 1 : 0;
    status_.dwCurrentState = state;
    status_.dwWaitHint = waitHintMs;
    status_.dwControlsAccepted =
        state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING || state == SERVICE_STOPPED
            ? 0
            : SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_PAUSE_CONTINUE |
                  SERVICE_ACCEPT_POWEREVENT;
    ::SetServiceStatus(handle_, &status_);
  }
  void Stopped(bool failed) {
    std::lock_guard<std::mutex> g(mutex_);
    if (!handle_) return;
    status_.dwCurrentState = SERVICE_STOPPED;
    status_.dwControlsAccepted = 0;
    status_.dwCheckPoint = 0;
    status_.dwWaitHint = 0;
    status_.dwWin32ExitCode = failed ? ERROR_SERVICE_SPECIFIC_ERROR : NO_ERROR;
    status_.dwServiceSpecificExitCode = failed ? 1 : 0;
    ::SetServiceStatus(handle_, &status_);
    handle_ = nullptr;
  }
  // Interrogate: the last status again.
  void Repeat() {
    std::lock_guard<std::mutex> g(mutex_);
    if (handle_) ::SetServiceStatus(handle_, &status_);
  }

 private:
  std::mutex mutex_;
  SERVICE_STATUS_HANDLE handle_ = nullptr;
  SERVICE_STATUS status_{};
};

ScmStatus& Scm() {
  static ScmStatus status;
  return status;
}

// What the dispatcher's ServiceMain needs of Run: the service and its life.
// ServiceMain takes no argument of ours, so Run leaves this where it can find it.
struct Dispatch {
  Service& service;
  std::string eventSource;
  std::function<void()> runService;
  std::atomic<bool>& failed;
};
std::atomic<Dispatch*> dispatching{nullptr};

DWORD WINAPI ControlHandler(DWORD control, DWORD eventType, LPVOID, LPVOID context) {
  auto* d = static_cast<Dispatch*>(context);
  switch (control) {
    case SERVICE_CONTROL_STOP:
      Scm().Set(SERVICE_STOP_PENDING, StopWaitHintMs);
      d->service.PostControl(ControlRequest::Stop);
      return NO_ERROR;
    case SERVICE_CONTROL_SHUTDOWN:
      Scm().Set(SERVICE_STOP_PENDING, StopWaitHintMs);
      d->service.PostControl(ControlRequest::Shutdown);
      return NO_ERROR;
    case SERVICE_CONTROL_PAUSE:
      Scm().Set(SERVICE_PAUSE_PENDING, StartWaitHintMs);
      d->service.PostControl(ControlRequest::Pause);
      return NO_ERROR;
    case SERVICE_CONTROL_CONTINUE:
      Scm().Set(SERVICE_CONTINUE_PENDING, StartWaitHintMs);
      d->service.PostControl(ControlRequest::Continue);
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      Scm().Repeat();
      return NO_ERROR;
    case SERVICE_CONTROL_POWEREVENT:
      // The same path as the window's broadcast and logind's signal: the
      // suspend waits here until the connection is dropped.
      if (eventType == PBT_APMSUSPEND) DeliverPowerEvent(true);
      if (eventType == PBT_APMRESUMESUSPEND || eventType == PBT_APMRESUMEAUTOMATIC)
        DeliverPowerEvent(false);
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void WINAPI ServiceMainEntry(DWORD, LPWSTR*) {
  Dispatch* d = dispatching.load();
  if (!d) return;
  const std::wstring name = WideFromUtf8(d->service.Name());
  SERVICE_STATUS_HANDLE handle = ::RegisterServiceCtrlHandlerExW(name.c_str(), &ControlHandler, d);
  if (!handle) {
    ReportSystemEvent(
        d->eventSource, EventType::Error,
        "Unable to register the service control handler: " + SystemErrorText(::GetLastError()));
    d->failed = true;
    return;
  }
  Scm().Attach(handle);
  SetPowerEventsFromServiceManager(true);
  Scm().Set(SERVICE_START_PENDING, StartWaitHintMs);
  d->runService();
  SetPowerEventsFromServiceManager(false);
  Scm().Stopped(d->failed);
}

// Ctrl+C, Ctrl+Break and closing the console stop a service run from a
// console, as SIGINT and SIGTERM do on Linux.
class ConsoleControl {
 public:
  explicit ConsoleControl(Service& service) {
    current_ = &service;
    ::SetConsoleCtrlHandler(&ConsoleControl::Handler, TRUE);
  }
  ~ConsoleControl() {
    ::SetConsoleCtrlHandler(&ConsoleControl::Handler, FALSE);
    std::lock_guard<std::mutex> g(mutex_);
    current_ = nullptr;
    done_ = true;
    ended_.notify_all();
  }

 private:
  static BOOL WINAPI Handler(DWORD type) {
    std::unique_lock<std::mutex> g(mutex_);
    if (!current_) return FALSE;
    current_->PostControl(ControlRequest::Stop);
    // Windows ends the process when this returns from a close, logoff or
    // shutdown: give the shutdown sequence its few seconds first.
    if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT)
      ended_.wait_for(g, std::chrono::seconds(4), [] { return done_; });
    return TRUE;
  }

  static inline std::mutex mutex_;
  static inline std::condition_variable ended_;
  static inline Service* current_ = nullptr;
  static inline bool done_ = false;
};
}  // namespace

// Windows' service manager shows no status text and keeps no watchdog.
void Service::NotifyStatus(const std::string&) {}
void Service::NotifyWatchdog() {}
std::chrono::microseconds Service::WatchdogPingInterval() {
  return std::chrono::microseconds(0);
}

void Service::ApplyControl(ControlRequest request) {
  switch (request) {
    case ControlRequest::Stop:
    case ControlRequest::Shutdown:
      terminated_ = true;
      paused_ = false;
      Scm().Set(SERVICE_STOP_PENDING, StopWaitHintMs);
      return;
    case ControlRequest::Pause:
      paused_ = true;
      Scm().Set(SERVICE_PAUSED);
      return;
    case ControlRequest::Continue:
      // Outside a pause there is nothing to continue, but the manager waits
      // for an answer all the same.
      paused_ = false;
      Scm().Set(SERVICE_RUNNING);
      return;
    case ControlRequest::Interrogate:
      return;
  }
}

void Service::ReportReady() {
  if (readySent_) return;
  readySent_ = true;
  Scm().Set(SERVICE_RUNNING);
}

void ServiceApplication::Initialize() {
  // Nothing to set up before main goes on: control requests come from the
  // service control manager's dispatcher or the console, not from signals.
}

int ServiceApplication::Run(Service& service) {
  std::atomic<bool> failed{false};
  // The service's life: ServiceExecute on the service thread while the calling
  // thread waits for it, under the service manager and in a console alike.
  auto runService = [&service, &failed] {
    std::thread serviceThread([&service, &failed] {
      if (!Execute(service)) failed = true;
      Scm().Set(SERVICE_STOP_PENDING, StopWaitHintMs);
    });
    serviceThread.join();
  };

  Dispatch dispatch{service, service.eventSource_, runService, failed};
  dispatching = &dispatch;
  std::wstring name = WideFromUtf8(service.Name());
  SERVICE_TABLE_ENTRYW table[] = {{name.data(), &ServiceMainEntry}, {nullptr, nullptr}};
  // Blocks until the service has stopped, when the service manager started
  // us. Asked from a console, Wine's dispatcher waits ten seconds for a
  // service manager that never calls before it gives up, so a process the
  // service manager did not start runs in the console at once.
  bool dispatched = false;
  DWORD err = ERROR_FAILED_SERVICE_CONTROLLER_CONNECT;
  if (StartedByServiceManager()) {
    dispatched = ::StartServiceCtrlDispatcherW(table);
    err = dispatched ? NO_ERROR : ::GetLastError();
  }
  dispatching = nullptr;
  if (dispatched) return failed ? 1 : 0;
  if (err != ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) {
    ReportSystemEvent(service.eventSource_, EventType::Error,
                      "Unable to start the service dispatcher: " + SystemErrorText(err));
    return 1;
  }
  // Started from a console (or by a test): run here for diagnosis.
  ConsoleControl console(service);
  runService();
  return failed ? 1 : 0;
}

std::string ServiceApplication::UnitFolder() {
  // Windows keeps its services in the registry; there is no unit file.
  return {};
}

namespace {
// A service manager handle, closed with its owner.
class ScHandle {
 public:
  explicit ScHandle(SC_HANDLE h = nullptr) : h_(h) {}
  ~ScHandle() {
    if (h_) ::CloseServiceHandle(h_);
  }
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  ScHandle& operator=(ScHandle&& o) noexcept {
    if (this != &o) {
      if (h_) ::CloseServiceHandle(h_);
      h_ = o.h_;
      o.h_ = nullptr;
    }
    return *this;
  }
  explicit operator bool() const { return h_ != nullptr; }
  SC_HANDLE Get() const { return h_; }

 private:
  SC_HANDLE h_;
};

int Failure(const std::string& what, DWORD err) {
  std::cerr << what << ": " << SystemErrorText(err) << "\n";
  return 1;
}

// Asks a running service to stop and waits until it has, up to `limit`.
bool StopAndWait(SC_HANDLE service, std::chrono::milliseconds limit) {
  SERVICE_STATUS status{};
  if (!::QueryServiceStatus(service, &status)) return false;
  if (status.dwCurrentState == SERVICE_STOPPED) return true;
  if (status.dwCurrentState != SERVICE_STOP_PENDING)
    ::ControlService(service, SERVICE_CONTROL_STOP, &status);
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (!::QueryServiceStatus(service, &status)) return false;
    if (status.dwCurrentState == SERVICE_STOPPED) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}
}  // namespace

std::string ServiceUsageLines(const Service& service) {
  return "Runs the " + service.DisplayName() + " as the Windows service " + service.Name() +
         " when the service control manager starts it,\n"
         "or in this console until Ctrl+C, for diagnosis.\n"
         "  -install     register the service (automatic start) for this program\n"
         "  -uninstall   stop and remove the service\n"
         "  silent       print nothing on success\n";
}

int InstallService(const Service& service, const ServiceUnitOptions& unit, bool silent) {
  if (unit.prepareSystem) {
    try {
      unit.prepareSystem();
    } catch (const std::exception& e) {
      std::cerr << "Unable to install the service: " << e.what() << "\n";
      return 1;
    }
  }
  ScHandle scm(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE));
  if (!scm) return Failure("Unable to install the service", ::GetLastError());
  const std::wstring name = WideFromUtf8(service.Name());
  const std::wstring display = WideFromUtf8(service.DisplayName());
  // Quoted: the program usually sits under "Program Files", and an unquoted
  // path with a space lets Windows try "C:\Program.exe" first.
  const std::wstring image = L"\"" + WideFromUtf8(ExecutablePath()) + L"\"";
  ScHandle svc(::CreateServiceW(scm.Get(), name.c_str(), display.c_str(), SERVICE_CHANGE_CONFIG,
                                SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                image.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
  if (!svc) {
    const DWORD err = ::GetLastError();
    if (err != ERROR_SERVICE_EXISTS) return Failure("Unable to install the service", err);
    // Installed before (an upgrade, or another folder): the registration
    // now names this program, as the site's installer expects.
    svc = ScHandle(::OpenServiceW(scm.Get(), name.c_str(), SERVICE_CHANGE_CONFIG));
    if (!svc) return Failure("Unable to update the service", ::GetLastError());
    if (!::ChangeServiceConfigW(svc.Get(), SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                                SERVICE_ERROR_NORMAL, image.c_str(), nullptr, nullptr, nullptr,
                                nullptr, nullptr, display.c_str()))
      return Failure("Unable to update the service", ::GetLastError());
  }
  if (!silent) std::cout << "Service installed successfully\n";
  return 0;
}

int UninstallService(const Service& service, bool silent) {
  ScHandle scm(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!scm) return Failure("Unable to uninstall the service", ::GetLastError());
  ScHandle svc(::OpenServiceW(scm.Get(), WideFromUtf8(service.Name()).c_str(),
                              SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE));
  if (!svc) return Failure("Unable to uninstall the service", ::GetLastError());
  // Stopped first, as on Linux: a service marked for deletion but still
  // running would hold the program files until the next restart.
  if (!StopAndWait(svc.Get(), std::chrono::milliseconds(StopWaitHintMs)))
    std::cerr << "The service " << service.Name() << " did not stop; it is removed anyway\n";
  if (!::DeleteService(svc.Get()) && ::GetLastError() != ERROR_SERVICE_MARKED_FOR_DELETE)
    return Failure("Unable to uninstall the service", ::GetLastError());
  if (!silent) std::cout << "Service uninstalled successfully\n";
  return 0;
}
