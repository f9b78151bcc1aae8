/*
 * Builds a connected loopback TCP pair by listening on a kernel-chosen port, and leases ports that
 * nothing listens on.
 */
#include "tests/support/Loopback.h"

#include <chrono>

#include "tests/support/PortLease.h"

LoopbackPair::LoopbackPair() {
  listener.Listen("127.0.0.1", 0);
  client.SetRemoteHost("127.0.0.1");
  client.SetRemotePort(listener.LocalPort());
  client.Connect();
  // A five-second accept limit keeps a failed connect from hanging the test.
  if (!listener.Accept(server, std::chrono::seconds(5)))
    throw TcpError("loopback accept timed out");
}

int FreeLoopbackPort() {
  return LeasePortPair();
}
