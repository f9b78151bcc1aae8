/*
 * Subscribes to logind's PrepareForSleep signal on the system bus and holds a delay inhibitor, a
 * descriptor from logind whose closing lets the machine go on to sleep. The constructor opens the
 * bus, adds the signal match, asks for the inhibitor without waiting and starts the bus thread.
 * From then on every callback, the inhibitor descriptor and its pending request belong to that
 * thread. The destructor wakes the thread through the stop eventfd and joins it; Impl then closes
 * the descriptor, the slots and the bus.
 */
#include "platform/service/PowerEvents.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <thread>

#include "platform/thread/Thread.h"

namespace {
constexpr const char* kLogin = "org.freedesktop.login1";
constexpr const char* kLoginPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";

std::string errnoText(int negative) {
  return std::strerror(-negative);
}
}  // namespace

struct PowerEvents::Impl {
  Options options;
  sd_bus* bus = nullptr;
  // Keeps the PrepareForSleep match alive; dropping the slot removes the match.
  sd_bus_slot* signalSlot = nullptr;
  // Non-null while an Inhibit call is unanswered, so takeInhibitor never sends a second request
  // meanwhile.
  sd_bus_slot* inhibitSlot = nullptr;
  int stopFd = -1;
  int inhibitFd = -1;  // bus thread only
  // Mirrors inhibitFd >= 0 in an atomic so that InhibitorHeld may read it from the owner's thread.
  std::atomic<bool> held{false};
  std::thread thread;

  // Runs after the PowerEvents destructor has joined the thread, or after the constructor threw
  // before starting it. The slots are dropped before the bus they belong to.
  ~Impl() {
    releaseInhibitor();
    sd_bus_slot_unref(inhibitSlot);
    sd_bus_slot_unref(signalSlot);
    sd_bus_flush_close_unref(bus);
    if (stopFd >= 0) ::close(stopFd);
  }

  void problem(const std::string& text) {
    if (options.onProblem) options.onProblem(text);
  }

  // Closing the descriptor is the answer logind waits for; with none held this only clears the
  // flags.
  void releaseInhibitor() {
    if (inhibitFd >= 0) ::close(inhibitFd);
    inhibitFd = -1;
    held = false;
  }

  // Asks logind for a delay lock; the answer arrives on the bus thread.
  void takeInhibitor() {
    if (inhibitFd >= 0 || inhibitSlot) return;
    int r = sd_bus_call_method_async(bus, &inhibitSlot, kLogin, kLoginPath, kManager, "Inhibit",
                                     &Impl::onInhibitReply, this, "ssss", "sleep",
                                     options.who.c_str(), options.why.c_str(), "delay");
    if (r < 0) problem("Unable to ask for a sleep inhibitor: " + errnoText(r));
  }

  // The slot is dropped first (sd_bus_slot_unref returns null), so a later takeInhibitor may ask
  // again even after an error reply. On an error nothing is held, but the signal subscription
  // stays.
  static int onInhibitReply(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<Impl*>(userdata);
    self->inhibitSlot = sd_bus_slot_unref(self->inhibitSlot);
    if (const sd_bus_error* e = sd_bus_message_get_error(m)) {
      self->problem(std::string("Unable to take a sleep inhibitor: ") +
                    (e->message ? e->message : e->name));
      return 0;
    }
    int fd = -1;
    int r = sd_bus_message_read(m, "h", &fd);
    if (r < 0) {
      self->problem("Unable to take a sleep inhibitor: " + errnoText(r));
      return 0;
    }
    // The message owns its descriptor; ours must outlive it.
    int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (own < 0) {
      self->problem(std::string("Unable to keep the sleep inhibitor: ") + std::strerror(errno));
      return 0;
    }
    // Closes any descriptor still held before the new one takes its place.
    self->releaseInhibitor();
    self->inhibitFd = own;
    self->held = true;
    return 0;
  }

  // Reads the D-Bus boolean into an int, as sd-bus needs. It is true before the sleep and false
  // after the wake. An unreadable message is ignored and leaves the inhibitor as it was.
  static int onPrepareForSleep(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<Impl*>(userdata);
    int start = 0;
    if (sd_bus_message_read(m, "b", &start) < 0) return 0;
    try {
      if (self->options.onSleep) self->options.onSleep(start != 0);
    } catch (const std::exception& e) {
      // The inhibitor below still follows the announcement, or the machine
      // would wait for us until logind's limit.
      self->problem(std::string("The sleep handler failed: ") + e.what());
    }
    // Only now may the machine sleep; after the wake-up we want a say again.
    if (start)
      self->releaseInhibitor();
    else
      self->takeInhibitor();
    return 0;
  }

  void run() {
    for (;;) {
      int r;
      // sd_bus_process returns a positive value while it handled something, so it is repeated
      // until the queue is empty (0) before the thread sleeps in poll.
      while ((r = sd_bus_process(bus, nullptr)) > 0) {
      }
      if (r < 0) {
        problem("The system bus connection was lost: " + errnoText(r));
        break;
      }
      pollfd fds[2] = {{sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0},
                       {stopFd, POLLIN, 0}};
      // sd_bus_get_timeout gives an absolute CLOCK_MONOTONIC deadline in microseconds, UINT64_MAX
      // when there is none. It becomes poll's milliseconds, rounded up: a deadline of 1,500,200 µs
      // with now at 1,000,000 gives (500,200 + 999) / 1000 = 501 ms, where rounding down would
      // wake 0.2 ms early and go round once more. A deadline already passed gives 0.
      uint64_t usec = UINT64_MAX;
      sd_bus_get_timeout(bus, &usec);
      int timeoutMs = -1;
      if (usec != UINT64_MAX) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        uint64_t nowUs = static_cast<uint64_t>(now.tv_sec) * 1000000u +
                         static_cast<uint64_t>(now.tv_nsec) / 1000u;
        timeoutMs = usec <= nowUs ? 0 : static_cast<int>((usec - nowUs + 999) / 1000);
      }
      // An interrupted poll goes round again; any other failure leaves the loop as a lost bus
      // does.
      if (::poll(fds, 2, timeoutMs) < 0 && errno != EINTR) break;
      if (fds[1].revents) return;
    }
    // The bus is gone: wait for the stop only.
    pollfd stop = {stopFd, POLLIN, 0};
    // Retries only when a signal interrupted the wait.
    while (::poll(&stop, 1, -1) < 0 && errno == EINTR) {
    }
  }
};

PowerEvents::PowerEvents(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  int r = sd_bus_open_system(&impl_->bus);
  if (r < 0) throw PowerEventsUnavailableError("no system bus: " + errnoText(r));
  // Method calls, Inhibit among them, fail after 5,000,000 µs (5 seconds) without an answer.
  sd_bus_set_method_call_timeout(impl_->bus, 5'000'000);
  // Only logind may announce a suspend: the match names it as the sender.
  r = sd_bus_match_signal(impl_->bus, &impl_->signalSlot, kLogin, kLoginPath, kManager,
                          "PrepareForSleep", &Impl::onPrepareForSleep, impl_.get());
  if (r < 0)
    throw PowerEventsUnavailableError("unable to subscribe to PrepareForSleep: " + errnoText(r));
  impl_->stopFd = ::eventfd(0, EFD_CLOEXEC);
  if (impl_->stopFd < 0)
    throw PowerEventsUnavailableError(std::string("eventfd: ") + std::strerror(errno));
  // Asked before the thread exists; the reply is handled once the thread processes the bus.
  impl_->takeInhibitor();
  // The lambda reaches impl_ through this, which stays valid because the destructor joins the
  // thread before impl_ goes.
  impl_->thread = std::thread([this] {
    SetCurrentThreadName("power-bus");
    impl_->run();
  });
}

PowerEvents::~PowerEvents() {
  uint64_t one = 1;
  // Adds 1 to the eventfd counter, which makes stopFd readable and ends either poll in run.
  if (::write(impl_->stopFd, &one, sizeof one) < 0) {
    // Only a full counter refuses the write, and that wakes the thread too.
  }
  impl_->thread.join();
}

bool PowerEvents::InhibitorHeld() const {
  return impl_->held;
}
