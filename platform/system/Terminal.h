#pragma once
// The terminal the program was started from, if any.
//
// Threads: any; nothing here throws.
#include <string>

// Standard error is a terminal (someone watches the program run).
bool StandardErrorIsTerminal();
// The service manager started us (systemd, or Windows' services.exe).
bool StartedByServiceManager();
// Writes the text to standard error as it stands, in one go where it can.
void WriteStandardError(const std::string& text);
