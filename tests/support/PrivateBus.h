#pragma once
// A D-Bus of the test's own (a dbus-daemon in a temporary folder) and a
// stand-in for logind on it: owns org.freedesktop.login1, hands out delay
// inhibitors (pipes whose far end it watches) and announces suspend/resume
// with PrepareForSleep. Point DBUS_SYSTEM_BUS_ADDRESS at Address().
//
// Threads: everything from the test's thread; FakeLogind serves the bus on a
// thread of its own, joined by its destructor.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

class PrivateBus {
 public:
  explicit PrivateBus(const std::string& folder);  // throws when dbus-daemon does not start
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  const std::string& Address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

class FakeLogind {
 public:
  // implementInhibit false: the Inhibit call fails like on a bus without logind.
  FakeLogind(const std::string& address, bool implementInhibit = true);
  ~FakeLogind();
  FakeLogind(const FakeLogind&) = delete;

  // Emits PrepareForSleep(suspending) from the name's owner.
  void PrepareForSleep(bool suspending);
  // Inhibitors handed out whose descriptor the client still holds open.
  int InhibitorsHeld() const;
  int InhibitCalls() const;
  bool WaitForInhibitors(int count, std::chrono::milliseconds timeout) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Emits PrepareForSleep from a connection that does not own logind's name.
void EmitForeignPrepareForSleep(const std::string& address, bool suspending);
