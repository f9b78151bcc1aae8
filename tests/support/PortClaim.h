#pragma once
// What a port lease (PortLease.h) asks of the system.
//
// Threads: any; ClaimPort under the lease's own lock.
#include <cstdint>

// This process's id, to spread the processes of a parallel run over the range.
uint32_t TestProcessNumber();
// Claims `port` for this process until it ends; false when another holds it.
bool ClaimPort(int port);
// Whether a TCP (stream) or UDP socket could bind `port` on every address now.
bool PortBindable(bool stream, int port);
