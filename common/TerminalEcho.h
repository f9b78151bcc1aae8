#pragma once
// Someone who starts the daemon on a terminal sees its log there too: every
// line the log writer writes is echoed to standard error. Under the service
// manager, or with standard error not a terminal, nothing is echoed.
//
// Threads: EchoLogLine from the log writer's thread; the others from the
// service's start-up. Nothing here throws.
#include <string>

// Decided once per process.
bool TerminalEchoActive();
// One log line as the writer wrote it (ending in CR LF); control characters
// from outside (file names sent by a server) are shown as '?'.
void EchoLogLine(const std::string& line);
// On a terminal and with no server set: how to point the daemon at one, once.
void HintWhenNoServer();
