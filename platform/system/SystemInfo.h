#pragma once
// Facts about this process and machine.
#include <cstdint>
#include <string>

// Folder of the running executable ending in a separator ('\\' on Windows,
// '/' on Linux); ORDWYN_APPFOLDER overrides it.
std::string ApplicationFolder();
// Full path of the running executable.
std::string ExecutablePath();
// The NetBIOS name: Windows' own, or on Linux the host name up to its first
// dot, at most 15 characters, upper case; empty on failure.
std::string NetBiosComputerName();
// The id of this process.
uint32_t CurrentProcessId();
// Gives freed heap memory (Linux) or the working set (Windows) back to the
// system; never fails.
void TrimProcessMemory();
