#pragma once
// The system's part of the service program's command line: registering the
// service with the system's service manager and removing it again, and the
// usage lines that describe this. The switches themselves are shared.
//
// Threads: the main thread, before the service runs. Nothing throws; each
// returns the program's exit status and says what failed on standard error.
#include <string>

#include "platform/service/Service.h"

int InstallService(const Service& service, const ServiceUnitOptions& unit, bool silent);
int UninstallService(const Service& service, bool silent);
// What running without arguments does, and the lines of -install, -uninstall
// and silent, each ending in a line end.
std::string ServiceUsageLines(const Service& service);

// The service program's own switches: -install or /install, -uninstall or
// /uninstall, and silent (bare or marked), in any letter case.
struct ServiceSwitches {
  bool install = false, uninstall = false, silent = false;
  // False for any other word; `word` is taken as it stands.
  bool Take(const std::string& word);
};

std::string LowerCaseAscii(std::string text);
