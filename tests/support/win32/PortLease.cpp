#include "tests/support/PortLease.h"

#include <winsock2.h>
#include <windows.h>

#include <mutex>
#include <stdexcept>
#include <string>

namespace {

// Below the ephemeral range Windows and Linux hand out (49152 and 32768 up)
// and above the ports services commonly use.
constexpr int FirstPort = 20000;
constexpr int LastPort = 32000;

bool Bindable(int type, int port) {
  const SOCKET s = ::socket(AF_INET, type, 0);
  if (s == INVALID_SOCKET) return false;
  // Without this Windows lets a second socket share a port the first bound.
  BOOL exclusive = TRUE;
  ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
               sizeof exclusive);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(static_cast<u_short>(port));
  const bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::closesocket(s);
  return ok;
}

// A lease is a lock file opened without sharing, held until the process
// ends: the system closes it then.
bool Claim(int port) {
  wchar_t folder[MAX_PATH];
  const DWORD length = ::GetTempPathW(MAX_PATH, folder);
  if (length == 0 || length >= MAX_PATH) return false;
  std::wstring dir = std::wstring(folder) + L"ordwyn-test-ports";
  ::CreateDirectoryW(dir.c_str(), nullptr);
  const std::wstring path = dir + L"\\" + std::to_wstring(port);
  const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  return file != INVALID_HANDLE_VALUE;
}

}  // namespace

uint16_t LeasePortPair() {
  static std::mutex lock;
  static int next = FirstPort + static_cast<int>(::GetCurrentProcessId() * 2) % (LastPort - FirstPort);
  std::lock_guard<std::mutex> g(lock);
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  if (!started) throw std::runtime_error("Winsock did not start");
  for (int tries = 0; tries < (LastPort - FirstPort) / 2; ++tries) {
    next += 2;
    if (next >= LastPort) next = FirstPort;
    const int port = next - next % 2;
    if (!Claim(port)) continue;
    if (Bindable(SOCK_STREAM, port) && Bindable(SOCK_DGRAM, port) &&
        Bindable(SOCK_STREAM, port + 1) && Bindable(SOCK_DGRAM, port + 1))
      return static_cast<uint16_t>(port);
  }
  throw std::runtime_error("no test port could be leased");
}
