/*
 * Linux helpers for tests that share ports across processes. ClaimPort takes an exclusive lock on
 * a per-port file in a shared folder and keeps it. PortBindable checks that nothing holds the port
 * right now by binding a socket and closing it.
 */
#include "tests/support/PortClaim.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {
const char* const LockFolder = "/tmp/ordwyn-test-ports";
}

uint32_t TestProcessNumber() {
  return static_cast<uint32_t>(::getpid());
}

bool ClaimPort(int port) {
  ::mkdir(LockFolder, 01777);
  // The mkdir above ignores its result because the folder may already exist. Its sticky,
  // world-writable mode lets any user's process add lock files.
  const std::string path = std::string(LockFolder) + "/" + std::to_string(port);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  // A lock file that cannot be opened counts as a port not claimed.
  if (fd < 0) return false;
  // Held until the process ends: the kernel lets go of the lock with it.
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
  ::close(fd);
  return false;
}

bool PortBindable(bool stream, int port) {
  const int fd = ::socket(AF_INET, (stream ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}
