/*
 * Starts Winsock once for the whole process, on first demand, and keeps the result. It also turns
 * Winsock error codes into readable text and creates and closes the event objects that listeners
 * wait on. StartWinsock returns the same startup code, zero on success, on every call.
 */
#include "platform/net/win32/Winsock.h"

#include <stdexcept>

#include "platform/net/SocketLayer.h"

namespace {

// Winsock for the whole process: started by the first socket, cleaned up at
// exit, after every socket owner has gone.
class WinsockStartup {
 public:
  WinsockStartup() {
    WSADATA data{};
    error_ = ::WSAStartup(MAKEWORD(2, 2), &data);
  }
  ~WinsockStartup() {
    // WSACleanup must only balance a WSAStartup that succeeded, so a failed start is never cleaned
    // up.
    if (error_ == 0) ::WSACleanup();
  }
  WinsockStartup(const WinsockStartup&) = delete;
  WinsockStartup& operator=(const WinsockStartup&) = delete;
  int Error() const { return error_; }

 private:
  int error_ = 0;
};

}  // namespace

int StartWinsock() {
  // The function-local static is built once even when first calls race, so a failed start is never
  // retried and its code comes back each time.
  static const WinsockStartup startup;
  return startup.Error();
}

std::string SocketErrorText(int code) {
  // The texts Linux gives for the same conditions.
  static const struct {
    int code;
    const char* text;
  } texts[] = {
      {WSAECONNREFUSED, "Connection refused"},
      {WSAECONNRESET, "Connection reset by peer"},
      {WSAECONNABORTED, "Software caused connection abort"},
      {WSAETIMEDOUT, "Connection timed out"},
      {WSAENETRESET, "Network dropped connection on reset"},
      {WSAENETUNREACH, "Network is unreachable"},
      {WSAEHOSTUNREACH, "No route to host"},
      {WSAENETDOWN, "Network is down"},
      {WSAEHOSTDOWN, "Host is down"},
      {WSAEADDRINUSE, "Address already in use"},
      {WSAEADDRNOTAVAIL, "Cannot assign requested address"},
      {WSAENOTCONN, "Transport endpoint is not connected"},
      {WSAESHUTDOWN, "Cannot send after transport endpoint shutdown"},
      {WSAEACCES, "Permission denied"},
      {WSAEINVAL, "Invalid argument"},
      {WSAEMFILE, "Too many open files"},
      {WSAENOBUFS, "No buffer space available"},
      {WSAEINTR, "Interrupted system call"},
      {WSAENOTSOCK, "Socket operation on non-socket"},
      {WSA_OPERATION_ABORTED, "Operation canceled"},
      {WSAHOST_NOT_FOUND, "Name or service not known"},
      {WSATRY_AGAIN, "Temporary failure in name resolution"},
      {WSANO_RECOVERY, "Non-recoverable failure in name resolution"},
      {WSANO_DATA, "No address associated with hostname"},
      {WSASYSNOTREADY, "Network subsystem is unavailable"},
      {WSAVERNOTSUPPORTED, "Winsock 2.2 is not supported"},
  };
  for (const auto& t : texts)
    if (t.code == code) return t.text;
  // A code missing from the table gets a generic text, e.g. 12345 gives "Windows socket error
  // 12345".
  return "Windows socket error " + std::to_string(code);
}

EventHandle::EventHandle() : event_(::WSACreateEvent()) {
  // WSACreateEvent signals failure only by WSA_INVALID_EVENT; the reason comes from
  // WSAGetLastError.
  if (event_ == WSA_INVALID_EVENT)
    throw std::runtime_error(SocketErrorText("Could not create an event", ::WSAGetLastError()));
}

EventHandle::~EventHandle() {
  ::WSACloseEvent(event_);
}
