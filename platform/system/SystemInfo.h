#pragma once
// Facts about this process and machine.
#include <cstdint>
#include <string>

// Folder of the running executable ending in '/'; ORDWYN_APPFOLDER overrides it.
std::string ApplicationFolder();
// Full path of the running executable.
std::string ExecutablePath();
// Host name up to its first dot, at most 15 characters, upper case; empty on failure.
std::string NetBiosComputerName();
// The id of this process.
uint32_t CurrentProcessId();
// Gives freed heap memory back to the system; never fails.
void TrimProcessMemory();
