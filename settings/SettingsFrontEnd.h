#pragma once
// The settings program's window as the system draws it: Qt Widgets on Linux,
// a native dialog on Windows. The entry settles the command-line modes before
// either is started, so those run without a display.
//
// Threads: the program's main thread only.
#include <string>
#include <vector>

#include "settings/SettingsCommandLine.h"

// The arguments after the program's name as UTF-8 text. Where the console
// needs telling, it is also made to show UTF-8 output (device names).
std::vector<std::string> ProgramArguments(int argc, char* argv[]);

// Opens the window on the settings file and runs it until it is closed;
// returns the program's exit status. Failures are shown in the window.
int RunSettingsWindow(int argc, char* argv[], const AudioDeviceSource& devices);
