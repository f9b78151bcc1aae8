#include "tests/support/PortLease.h"

#include <mutex>
#include <stdexcept>

#include "tests/support/PortClaim.h"

namespace {
// Below the ephemeral ranges (32768 and up on Linux, 49152 and up on Windows)
// and above the ports services commonly use.
constexpr int FirstPort = 20000;
constexpr int LastPort = 32000;
}  // namespace

uint16_t LeasePortPair() {
  static std::mutex lock;
  static int next = FirstPort + static_cast<int>(TestProcessNumber() * 2 % (LastPort - FirstPort));
  std::lock_guard<std::mutex> g(lock);
  for (int tries = 0; tries < (LastPort - FirstPort) / 2; ++tries) {
    next += 2;
    if (next >= LastPort) next = FirstPort;
    const int port = next - next % 2;
    // A claim is kept even when a port turns out taken: nobody else here
    // needs to try it again.
    if (!ClaimPort(port)) continue;
    if (PortBindable(true, port) && PortBindable(false, port) && PortBindable(true, port + 1) &&
        PortBindable(false, port + 1))
      return static_cast<uint16_t>(port);
  }
  throw std::runtime_error("no test port could be leased");
}
