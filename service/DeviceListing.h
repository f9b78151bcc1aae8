#pragma once
// `tolvane --list-devices`: the daemon's own device list, one device a line
// (position, name, ID text, separated by tabs). The names are the ones
// SoundDeviceName is compared with.
//
// Threads: the main thread, before the service starts. Throws nothing.
#include <ostream>

int PrintSoundDevices(std::ostream& out);
