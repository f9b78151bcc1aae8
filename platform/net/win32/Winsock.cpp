#include "platform/net/win32/Winsock.h"

#include <stdexcept>

namespace {

// Winsock for the whole process: started by the first socket, cleaned up at
// exit, after every socket owner has gone.
class WinsockStartup {
 public:
  WinsockStartup() {
    WSADATA data{};
    const int rc = ::WSAStartup(MAKEWORD(2, 2), &data);
    if (rc != 0) throw std::runtime_error(SocketErrorText("Winsock could not start", rc));
  }
  ~WinsockStartup() { ::WSACleanup(); }
  WinsockStartup(const WinsockStartup&) = delete;
  WinsockStartup& operator=(const WinsockStartup&) = delete;
};

}  // namespace

void EnsureWinsock() {
  static const WinsockStartup startup;
}

std::string SocketErrorText(int code) {
  // The texts Linux gives for the same conditions.
  switch (code) {
    case WSAECONNREFUSED: return "Connection refused";
    case WSAECONNRESET: return "Connection reset by peer";
    case WSAECONNABORTED: return "Software caused connection abort";
    case WSAETIMEDOUT: return "Connection timed out";
    case WSAENETRESET: return "Network dropped connection on reset";
    case WSAENETUNREACH: return "Network is unreachable";
    case WSAEHOSTUNREACH: return "No route to host";
    case WSAENETDOWN: return "Network is down";
    case WSAEHOSTDOWN: return "Host is down";
    case WSAEADDRINUSE: return "Address already in use";
    case WSAEADDRNOTAVAIL: return "Cannot assign requested address";
    case WSAENOTCONN: return "Transport endpoint is not connected";
    case WSAESHUTDOWN: return "Cannot send after transport endpoint shutdown";
    case WSAEACCES: return "Permission denied";
    case WSAEINVAL: return "Invalid argument";
    case WSAEMFILE: return "Too many open files";
    case WSAENOBUFS: return "No buffer space available";
    case WSAEINTR: return "Interrupted system call";
    case WSAENOTSOCK: return "Socket operation on non-socket";
    case WSA_OPERATION_ABORTED: return "Operation canceled";
    case WSAHOST_NOT_FOUND: return "Name or service not known";
    case WSATRY_AGAIN: return "Temporary failure in name resolution";
    case WSANO_RECOVERY: return "Non-recoverable failure in name resolution";
    case WSANO_DATA: return "No address associated with hostname";
    case WSASYSNOTREADY: return "Network subsystem is unavailable";
    case WSAVERNOTSUPPORTED: return "Winsock 2.2 is not supported";
    default: return "Windows socket error " + std::to_string(code);
  }
}

std::string SocketErrorText(const std::string& what, int code) {
  return what + ": " + SocketErrorText(code);
}

EventHandle::EventHandle() : event_(::WSACreateEvent()) {
  if (event_ == WSA_INVALID_EVENT)
    throw std::runtime_error(SocketErrorText("Could not create an event", ::WSAGetLastError()));
}

EventHandle::~EventHandle() {
  ::WSACloseEvent(event_);
}
