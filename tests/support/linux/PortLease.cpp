/*
 * Leases a pair of adjacent ports, port and port + 1, that no other test process on the machine
 * holds and that both TCP and UDP can bind now. A per-port lock file, held with flock until the
 * process ends, keeps processes apart. The mutex keeps threads apart and guards next.
 */
#include "tests/support/PortLease.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <stdexcept>
#include <string>

namespace {

// Below the ephemeral range (32768 and up on Linux) and above the ports
// services commonly use.
constexpr int FirstPort = 20000;
constexpr int LastPort = 32000;
const char* const LockFolder = "/tmp/ordwyn-test-ports";

bool Bindable(int type, int port) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

uint16_t LeasePortPair() {
  static std::mutex lock;
  // Seeded from the process id, so processes start at different even ports. For example, pid 12345
  // gives 20000 + 24690 % 12000 = 20690, so the first port tried is 20692.
  static int next = FirstPort + (::getpid() * 2) % (LastPort - FirstPort);
  std::lock_guard<std::mutex> g(lock);
  ::mkdir(LockFolder, 01777);
  // The 6000 tries visit every even port in the range once before giving up.
  for (int tries = 0; tries < (LastPort - FirstPort) / 2; ++tries) {
    next += 2;
    if (next >= LastPort) next = FirstPort;
    const int port = next - next % 2;
    const std::string path = std::string(LockFolder) + "/" + std::to_string(port);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) continue;
    // Held until the process ends: the kernel lets go of the lock with it.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      continue;
    }
    // A locked pair that is not bindable is let go: closing the file releases the lock for others.
    if (Bindable(SOCK_STREAM, port) && Bindable(SOCK_DGRAM, port) &&
        Bindable(SOCK_STREAM, port + 1) && Bindable(SOCK_DGRAM, port + 1)) {
      return static_cast<uint16_t>(port);
    }
    ::close(fd);
  }
  throw std::runtime_error("no test port could be leased");
}
