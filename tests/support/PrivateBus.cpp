/*
 * Starts a private dbus-daemon from a generated config file and reads its address from the
 * daemon's stdout. FakeLogind owns the login1 name on that bus and serves it on one thread. There,
 * Inhibit replies and queued PrepareForSleep signals go through a single sd-bus connection. The
 * test thread only queues signals and inspects the inhibitor pipes under Impl's mutex. A stop pipe
 * ends the serving thread before the destructor closes the bus.
 */
#include "tests/support/PrivateBus.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tests/support/Daemon.h"

namespace {
constexpr const char* kLogin = "org.freedesktop.login1";
constexpr const char* kLoginPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";

// sd-bus reports errors as negative errno values, hence strerror(-r). The half-built bus is
// released before throwing.
sd_bus* connect(const std::string& address) {
  sd_bus* bus = nullptr;
  if (sd_bus_new(&bus) < 0) throw std::runtime_error("sd_bus_new");
  sd_bus_set_address(bus, address.c_str());
  sd_bus_set_bus_client(bus, 1);
  int r = sd_bus_start(bus);
  if (r < 0) {
    sd_bus_unref(bus);
    throw std::runtime_error(std::string("cannot connect to the test bus: ") + std::strerror(-r));
  }
  return bus;
}

void emit(sd_bus* bus, bool suspending) {
  sd_bus_emit_signal(bus, kLoginPath, kManager, "PrepareForSleep", "b", suspending ? 1 : 0);
  // The flush writes the signal before returning. EmitForeignPrepareForSleep needs this because it
  // closes its connection at once.
  sd_bus_flush(bus);
}
}  // namespace

PrivateBus::PrivateBus(const std::string& folder) {
  const std::string config = folder + "/bus.conf";
  // The policy lets any user own any name and send to or receive from anyone, so FakeLogind can
  // claim logind's system name on this session-type bus.
  std::ofstream(config)
      << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig>\n  <type>session</type>\n  <listen>unix:path="
      << folder << "/bus.socket</listen>\n  <auth>EXTERNAL</auth>\n"
      << "  <policy context=\"default\">\n    <allow user=\"*\"/>\n    <allow own=\"*\"/>\n"
         "    <allow send_destination=\"*\"/>\n    <allow receive_sender=\"*\"/>\n"
         "  </policy>\n</busconfig>\n";
  // The pipe carries the daemon's stdout, where --print-address=1 writes the bus address.
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(out[1], 1);
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(devnull, 2);
    sigset_t none;
    // The signal mask is inherited across fork and exec. Clearing it lets the destructor's SIGTERM
    // reach the daemon even if this thread blocks signals.
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execlp("dbus-daemon", "dbus-daemon", "--nofork", "--print-address=1",
             ("--config-file=" + config).c_str(), nullptr);
    ::_exit(127);
  }
  ::close(out[1]);
  std::string line;
  char c;
  pollfd p{out[0], POLLIN, 0};
  while (::poll(&p, 1, 10000) > 0 && ::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(out[0]);
  // With no address the daemon is killed and reaped before the throw, so no child is left behind.
  if (line.empty()) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    throw std::runtime_error("dbus-daemon did not start");
  }
  address_ = line;
}

PrivateBus::~PrivateBus() {
  ::kill(pid_, SIGTERM);
  int st;
  ::waitpid(pid_, &st, 0);
}

// Holds the bus and state shared by the test thread and the serving thread. mutex guards
// pendingSignals, inhibitorEnds and inhibitCalls, and only the serving thread uses bus after
// construction.
struct FakeLogind::Impl {
  sd_bus* bus = nullptr;
  sd_bus_slot* vtableSlot = nullptr;
  bool implementInhibit = true;
  int stopFd[2] = {-1, -1};
  mutable std::mutex mutex;
  std::deque<bool> pendingSignals;
  std::vector<int> inhibitorEnds;  // read ends; a hang-up means released
  int inhibitCalls = 0;
  std::thread thread;

  // Only a "sleep" lock in "delay" mode is accepted; anything else gets InvalidArgs. The reply
  // carries the write end of a new pipe as a Unix fd. After the local copy is closed, the write
  // end is held only by the client that received it. That is why a hang-up on the kept read end
  // means the lock was released.
  static int onInhibit(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    auto* self = static_cast<Impl*>(userdata);
    const char *what, *who, *why, *mode;
    if (sd_bus_message_read(m, "ssss", &what, &who, &why, &mode) < 0 ||
        std::strcmp(what, "sleep") != 0 || std::strcmp(mode, "delay") != 0)
      return sd_bus_error_set(error, SD_BUS_ERROR_INVALID_ARGS, "expected a sleep delay lock");
    int p[2];
    // A negative errno return makes sd-bus send an error reply for this call.
    if (::pipe2(p, O_CLOEXEC) != 0) return -errno;
    {
      std::lock_guard<std::mutex> g(self->mutex);
      self->inhibitorEnds.push_back(p[0]);
      ++self->inhibitCalls;
    }
    int r = sd_bus_reply_method_return(m, "h", p[1]);
    ::close(p[1]);
    return r;
  }

  void run() {
    for (;;) {
      // sd_bus_process returns a positive value while it handled something, so the loop drains all
      // pending incoming messages first.
      while (sd_bus_process(bus, nullptr) > 0) {
      }
      std::deque<bool> todo;
      {
        std::lock_guard<std::mutex> g(mutex);
        // Swapping takes the queue under the lock but emits without holding it, so PrepareForSleep
        // never waits on bus writes.
        todo.swap(pendingSignals);
      }
      for (bool s : todo) emit(bus, s);
      pollfd fds[2] = {{sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0},
                       {stopFd[0], POLLIN, 0}};
      ::poll(fds, 2, 20);
      if (fds[1].revents) return;
    }
  }
};

FakeLogind::FakeLogind(const std::string& address, bool implementInhibit)
    : impl_(std::make_unique<Impl>()) {
  impl_->implementInhibit = implementInhibit;
  // The vtables are static because sd-bus keeps using the vtable pointer while the object is
  // registered. Without the Inhibit entry, a call to it gets sd-bus's unknown-method error.
  static const sd_bus_vtable kLogindVtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("Inhibit", "ssss", "h", &Impl::onInhibit, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_SIGNAL("PrepareForSleep", "b", 0), SD_BUS_VTABLE_END};
  static const sd_bus_vtable kSignalOnlyVtable[] = {
      SD_BUS_VTABLE_START(0), SD_BUS_SIGNAL("PrepareForSleep", "b", 0), SD_BUS_VTABLE_END};
  impl_->bus = connect(address);
  // impl_.get() is the userdata that onInhibit receives as self.
  sd_bus_add_object_vtable(impl_->bus, &impl_->vtableSlot, kLoginPath, kManager,
                           implementInhibit ? kLogindVtable : kSignalOnlyVtable, impl_.get());
  // With flags 0, the request fails if another connection already owns the name.
  int r = sd_bus_request_name(impl_->bus, kLogin, 0);
  if (r < 0)
    throw std::runtime_error(std::string("cannot own logind's name: ") + std::strerror(-r));
  if (::pipe2(impl_->stopFd, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  // The thread starts only after the bus, object and name are ready, because run uses all three.
  impl_->thread = std::thread([this] { impl_->run(); });
}

FakeLogind::~FakeLogind() {
  // One byte wakes the serving thread's poll so it returns.
  if (::write(impl_->stopFd[1], "x", 1) < 0) {
  }
  impl_->thread.join();
  // The read ends are closed only after the join, because the serving thread may still add to the
  // list until then.
  for (int fd : impl_->inhibitorEnds) ::close(fd);
  ::close(impl_->stopFd[0]);
  ::close(impl_->stopFd[1]);
  // The object slot is released before the bus. sd_bus_flush_close_unref writes any queued
  // messages before closing.
  sd_bus_slot_unref(impl_->vtableSlot);
  sd_bus_flush_close_unref(impl_->bus);
}

void FakeLogind::PrepareForSleep(bool suspending) {
  std::lock_guard<std::mutex> g(impl_->mutex);
  // The signal is queued rather than sent, because only the serving thread uses the bus. It goes
  // out within one 20 ms poll cycle.
  impl_->pendingSignals.push_back(suspending);
}

int FakeLogind::InhibitorsHeld() const {
  std::lock_guard<std::mutex> g(impl_->mutex);
  int held = 0;
  for (int fd : impl_->inhibitorEnds) {
    pollfd p{fd, POLLIN, 0};
    // The client closing its end shows as a hang-up on ours.
    if (::poll(&p, 1, 0) == 0) ++held;
  }
  return held;
}

int FakeLogind::InhibitCalls() const {
  std::lock_guard<std::mutex> g(impl_->mutex);
  return impl_->inhibitCalls;
}

bool FakeLogind::WaitForInhibitors(int count, std::chrono::milliseconds timeout) const {
  // Equality is required, so this waits for the count to fall to `count` as well as to rise to it.
  return WaitUntil([&] { return InhibitorsHeld() == count; }, timeout);
}

void EmitForeignPrepareForSleep(const std::string& address, bool suspending) {
  // A fresh connection does not own login1, so the signal comes from a sender other than the
  // name's owner.
  sd_bus* bus = connect(address);
  emit(bus, suspending);
  sd_bus_flush_close_unref(bus);
}
