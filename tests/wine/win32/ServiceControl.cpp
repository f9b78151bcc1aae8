// What `sc` cannot do under Wine: pause and continue a service through
// ControlService, and wait for a state. For the service tests only.
//
//   servicecontrol pause|continue|interrogate|stop NAME   sends the control
//   servicecontrol wait NAME STATE SECONDS                waits for STATE
//   servicecontrol state NAME                             prints the state
//
// Exit 0 on success, 1 with a line on standard error otherwise.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>

namespace {
// These are the names wait accepts and state prints, mapped to the service manager's state codes;
// a name missing here makes wait fail without polling.
const std::map<std::string, DWORD> States = {{"STOPPED", SERVICE_STOPPED},
                                             {"START_PENDING", SERVICE_START_PENDING},
                                             {"STOP_PENDING", SERVICE_STOP_PENDING},
                                             {"RUNNING", SERVICE_RUNNING},
                                             {"CONTINUE_PENDING", SERVICE_CONTINUE_PENDING},
                                             {"PAUSE_PENDING", SERVICE_PAUSE_PENDING},
                                             {"PAUSED", SERVICE_PAUSED}};

// The search is linear by value because the map is keyed by name; a code with no entry comes back
// as its decimal number, so state still prints something.
std::string StateName(DWORD state) {
  for (const auto& [name, value] : States)
    if (value == state) return name;
  return std::to_string(state);
}

// The text is widened byte by byte: each char becomes one wchar_t of the same unsigned value, so a
// name passes through unchanged only when each of its characters is one byte.
std::wstring Wide(const char* text) {
  std::wstring out;
  for (const char* p = text; *p; ++p) out += static_cast<wchar_t>(static_cast<unsigned char>(*p));
  return out;
}

// Reports the last Win32 error of the failed call and yields exit status 1, so callers write
// return Fail(...).
int Fail(const std::string& what) {
  std::fprintf(stderr, "servicecontrol: %s (error %lu)\n", what.c_str(), ::GetLastError());
  return 1;
}

// A service manager handle, closed with its owner.
struct Handle {
  // This is null when the open call failed, and the destructor then skips CloseServiceHandle.
  SC_HANDLE h;
  // Locals are destroyed in reverse order, so in main the service handle closes before the manager
  // handle it was opened from.
  ~Handle() {
    if (h) ::CloseServiceHandle(h);
  }
};
}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: servicecontrol COMMAND NAME [STATE SECONDS]\n");
    return 2;
  }
  const std::string command = argv[1];
  Handle scm{::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT)};
  if (!scm.h) return Fail("OpenSCManager");
  // All four access rights are requested whatever the command, so opening fails for a caller
  // lacking any of them, even for state.
  Handle svc{::OpenServiceW(
      scm.h, Wide(argv[2]).c_str(),
      SERVICE_QUERY_STATUS | SERVICE_PAUSE_CONTINUE | SERVICE_STOP | SERVICE_INTERROGATE)};
  if (!svc.h) return Fail("OpenService");
  SERVICE_STATUS status{};
  if (command == "state") {
    if (!::QueryServiceStatus(svc.h, &status)) return Fail("QueryServiceStatus");
    std::printf("%s %lu\n", StateName(status.dwCurrentState).c_str(), status.dwWin32ExitCode);
    return 0;
  }
  if (command == "wait") {
    if (argc != 5 || !States.count(argv[3])) return Fail("wait NAME STATE SECONDS");
    const DWORD want = States.at(argv[3]);
    // atoi gives 0 for a non-number, which still allows one query because the loop is a do-while.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(argv[4]));
    do {
      if (!::QueryServiceStatus(svc.h, &status)) return Fail("QueryServiceStatus");
      if (status.dwCurrentState == want) return 0;
      // The loop polls every 100 ms until the deadline, so 5 seconds allows about 50 queries; on
      // timeout, the last queried state is printed.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (std::chrono::steady_clock::now() < until);
    std::fprintf(stderr, "servicecontrol: %s is %s, not %s\n", argv[2],
                 StateName(status.dwCurrentState).c_str(), argv[3]);
    return 1;
  }
  const std::map<std::string, DWORD> controls = {{"pause", SERVICE_CONTROL_PAUSE},
                                                 {"continue", SERVICE_CONTROL_CONTINUE},
                                                 {"interrogate", SERVICE_CONTROL_INTERROGATE},
                                                 {"stop", SERVICE_CONTROL_STOP}};
  const auto control = controls.find(command);
  if (control == controls.end()) return Fail("unknown command " + command);
  // Success only means the control was accepted, and the resulting state can be awaited with a
  // later wait; the returned status is not printed.
  if (!::ControlService(svc.h, control->second, &status)) return Fail("ControlService " + command);
  return 0;
}
