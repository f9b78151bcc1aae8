#pragma once
// What the system itself says a thread is called (what top -H or a debugger
// shows), read back for tests of SetCurrentThreadName.
#include <cstddef>
#include <cstdint>
#include <string>

// The name of the thread with the system's id `threadId` in this process;
// empty when it has none or cannot be read.
std::string SystemThreadName(uint32_t threadId);
// How many bytes of a name the system keeps (std::string::npos: all).
std::size_t SystemThreadNameLimit();
