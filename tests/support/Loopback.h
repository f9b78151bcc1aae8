#pragma once
// Loopback TCP for tests: a connected client and server end, and a port that
// nobody listens on.
#include "platform/net/TcpClient.h"

struct TLoopbackPair {
  TTcpListener listener;
  TTcpStream server;
  TIdTCPClient client;
  // Listens on 127.0.0.1, connects the client and accepts it (throws on failure).
  TLoopbackPair();
};

// A port nobody listens on, leased to this test process (see PortLease.h).
int FreeLoopbackPort();
