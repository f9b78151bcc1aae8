#pragma once
// What the Windows socket code of this folder shares: Winsock started once
// for the process, and error texts as the Linux edition words them, so that
// a log reads the same on both.
#include <winsock2.h>

#include <string>

// Starts Winsock on first use and keeps it until the process ends; throws
// std::runtime_error when Windows has no usable Winsock 2.2.
void EnsureWinsock();

// "Connection refused" and the like for a Winsock error code.
std::string SocketErrorText(int code);
// "<what>: <text>" for a Winsock error code.
std::string SocketErrorText(const std::string& what, int code);

// Closes a socket when it goes.
class SocketHandle {
 public:
  SocketHandle() = default;
  explicit SocketHandle(SOCKET s) : socket_(s) {}
  ~SocketHandle() { Reset(); }
  SocketHandle(const SocketHandle&) = delete;
  SocketHandle& operator=(const SocketHandle&) = delete;
  SocketHandle(SocketHandle&& other) noexcept : socket_(other.Release()) {}
  SocketHandle& operator=(SocketHandle&& other) noexcept {
    if (this != &other) {
      Reset();
      socket_ = other.Release();
    }
    return *this;
  }
  SOCKET get() const { return socket_; }
  bool Valid() const { return socket_ != INVALID_SOCKET; }
  SOCKET Release() {
    const SOCKET s = socket_;
    socket_ = INVALID_SOCKET;
    return s;
  }
  void Reset() {
    if (socket_ != INVALID_SOCKET) ::closesocket(socket_);
    socket_ = INVALID_SOCKET;
  }

 private:
  SOCKET socket_ = INVALID_SOCKET;
};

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
