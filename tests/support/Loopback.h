#pragma once
// Loopback TCP for tests: a connected client and server end, and a port that
// nobody listens on.
#include "platform/net/TcpClient.h"

struct LoopbackPair {
  TcpListener listener;
  TcpStream server;
  TcpClient client;
  // Listens on 127.0.0.1, connects the client and accepts it (throws on failure).
  LoopbackPair();
};

// A port nobody listens on, leased to this test process (see PortLease.h).
int FreeLoopbackPort();
