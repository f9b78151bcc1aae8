#pragma once
// The check that only one copy of a program runs, on named shared memory.
//
// Threads: the main thread, at start. Throws std::runtime_error when the
// shared memory cannot be mapped.
#include <string>

// True: another copy holds `title`, the caller must end.
bool CheckAppAlreadyRunning(const std::string& title, bool activatePrevious, bool closeMapping);
