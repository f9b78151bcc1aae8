#pragma once
// Ports for the programs a test starts, which bind them themselves. Taking a
// free port from the kernel, closing it and handing the number on races with
// every other test of a parallel run (and with the kernel's own choice of
// ports for outgoing connections). A leased port instead lies below the
// kernel's ephemeral range, so the kernel never picks it, and is claimed by a
// lock file that the process holds until it ends, so no other test process
// leases it meanwhile.
//
// Threads: any. Throws std::runtime_error when no port can be leased.
#include <cstdint>

// Leases two consecutive ports, free for TCP and UDP when leased (for
// settings that use a port and the one after it), and returns the first.
uint16_t LeasePortPair();
