#pragma once
// Suspend and resume announcements of the machine. On Windows the service
// control manager's power events (PBT_APMSUSPEND, the resume ones), or the
// WM_POWERBROADCAST of a hidden window when run from a console; the handler
// runs on the object's own window thread, and the machine waits for it up to
// the system's limit. On Linux logind's PrepareForSleep
// signal on the system bus (DBUS_SYSTEM_BUS_ADDRESS chooses another bus),
// with a delay inhibitor held while we run so that the machine waits for our
// answer before it sleeps.
//
// On a suspend announcement the handler runs first and the inhibitor is
// released only when it has returned; after the resume the handler runs and
// the inhibitor is taken again. A bus without logind (Inhibit fails) keeps the
// subscription: the announcements still arrive, the machine just does not wait.
//
// Threads: the constructor and destructor on the owner's thread. The handler
// and the diagnostic callback run on the object's own bus thread, one call at a
// time; the handler may block (it delays the suspend, up to logind's limit).
// A std::exception escaping the handler is reported through onProblem.
// The constructor throws PowerEventsUnavailableError when there is no bus to
// subscribe to; nothing else throws. The destructor stops and joins the bus
// thread; a handler still running is waited for.
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

class PowerEventsUnavailableError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class PowerEvents {
 public:
  struct Options {
    // The "who" and "why" logind shows for our inhibitor.
    std::string who;
    std::string why;
    // suspending: true before the machine sleeps, false after it woke.
    std::function<void(bool suspending)> onSleep;
    // One line about something that went wrong on the bus (Inhibit refused...).
    std::function<void(const std::string& text)> onProblem;
  };

  explicit PowerEvents(Options options);
  ~PowerEvents();
  PowerEvents(const PowerEvents&) = delete;
  PowerEvents& operator=(const PowerEvents&) = delete;

  // True while a delay inhibitor is held (for tests and diagnostics).
  bool InhibitorHeld() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
