#pragma once
// tolvanecfg without its window, for machines without a display: list the
// devices as the window lists them, show the stored settings, set some of
// them with the window's validation and Apply. Nothing here needs Qt.
//
// Threads: the program's main thread, before any window exists. Writes the
// process-wide Settings record and the settings file; throws nothing.
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/audio/AudioDevices.h"

using AudioDeviceSource = std::function<std::vector<AudioDeviceInfo>()>;

// The exit status when the arguments name a mode of the command line (0 done,
// 1 refused or failed, 2 a usage error); nothing when the window is to open
// (no arguments, or the window toolkit's own single-dash options first).
// Settings.AppFolder must be set.
std::optional<int> RunSettingsCommandLine(const std::vector<std::string>& args,
                                          const AudioDeviceSource& devices, std::ostream& out,
                                          std::ostream& err);
