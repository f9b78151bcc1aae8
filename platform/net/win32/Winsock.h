#pragma once
// What the Windows socket layer of this folder keeps apart: Winsock started
// once for the process, and Win32 events to wait on.
#include <winsock2.h>

#include <string>

// Starts Winsock on first use and keeps it until the process ends: 0, or
// the code of the reason Windows has no usable Winsock 2.2.
int StartWinsock();

// A Win32 event object, closed when it goes.
class EventHandle {
 public:
  EventHandle();  // manual reset, not signalled; throws std::runtime_error
  ~EventHandle();
  EventHandle(const EventHandle&) = delete;
  EventHandle& operator=(const EventHandle&) = delete;
  WSAEVENT get() const { return event_; }

 private:
  WSAEVENT event_;
};
