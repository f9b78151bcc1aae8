#include "tests/support/Loopback.h"

#include "tests/support/PortLease.h"

#include <chrono>

TLoopbackPair::TLoopbackPair() {
  listener.Listen("127.0.0.1", 0);
  client.SetHost("127.0.0.1");
  client.SetPort(listener.LocalPort());
  client.Connect();
  if (!listener.Accept(server, std::chrono::seconds(5))) throw ETcpError("loopback accept timed out");
}

int FreeLoopbackPort() { return LeasePortPair(); }
