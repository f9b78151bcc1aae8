// The daemon's entry: single-instance check, settings, then the service
// framework runs the service module until it is stopped.
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>

#include "common/clientsettings.h"
#include "common/eventlog.h"
#include "common/singleinstance.h"
#include "common/kestlogging.h"
#include "platform/system/SingleInstance.h"
#include "platform/system/SystemInfo.h"
#include "service/audioservice.h"
#include "service/serviceunit.h"

int main(int argc, char** argv) {
  TServiceApplication::Initialize();
  Settings.hibernatepending = false;

  TOrdwynClient service;
  // Under systemd the application folder is the executable's own.
  const std::string exeFolder = std::filesystem::path(ExecutablePath()).parent_path().string() + "/";
  if (auto status = TServiceApplication::HandleCommandLine(argc, argv, service, ServiceVersionText,
                                                           SystemUnitOptions(exeFolder)))
    return *status;

  // Tests that run several daemons side by side give each its own name.
  const char* nameOverride = std::getenv("ORDWYN_INSTANCE_NAME");
  const std::string instanceName = nameOverride && *nameOverride ? nameOverride : "Ordwyn Audio Client";
  try {
    if (CheckAppAlreadyRunning(instanceName, true, true)) return 0;
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  TNamedLock instanceLock(instanceName);
  Settings.VersionText = ServiceVersionText;
  Settings.AppFolder = ApplicationFolder();
  try {
    RunSettingsStartup(TSettingsProgram::Service);
  } catch (const std::exception& e) {
    std::cerr << "tolvane: " << e.what() << "\n";
    EventLogError(e.what());
    return 1;
  }

  int status = 0;
  try {
    status = TServiceApplication::Run(service);
  } catch (const std::exception& e) {
    EventLogError(e.what());
    LogLine(e.what());
    status = 1;
  }
  CloseServiceLog();
  return status;
}
