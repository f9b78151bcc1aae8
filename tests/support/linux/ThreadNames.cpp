/*
 * Reads a thread's name from procfs, empty when unreadable. Linux keeps at most 15 characters.
 */
#include "tests/support/ThreadNames.h"

#include <fstream>

std::string SystemThreadName(uint32_t threadId) {
  std::ifstream comm("/proc/self/task/" + std::to_string(threadId) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

std::size_t SystemThreadNameLimit() {
  return 15;
}
