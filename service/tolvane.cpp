// The daemon's entry: single-instance check, settings, then the service
// framework runs the service module until it is stopped.
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>

#include "common/ClientSettings.h"
#include "common/EventSource.h"
#include "common/InstanceGuard.h"
#include "common/ServiceLog.h"
#include "common/TerminalEcho.h"
#include "platform/system/SingleInstance.h"
#include "platform/system/SystemInfo.h"
#include "service/ClientService.h"
#include "service/DeviceListing.h"
#include "service/ServiceUnit.h"

int main(int argc, char** argv) {
  ServiceApplication::Initialize();

  ClientService service;
  // Under systemd the application folder is the executable's own.
  const std::string exeFolder =
      std::filesystem::path(ExecutablePath()).parent_path().string() + "/";
  if (auto status = ServiceApplication::HandleCommandLine(
          argc, argv, service, ServiceVersionText, SystemUnitOptions(exeFolder),
          {{"--list-devices", "list the sound devices: position, name, ID",
            [] { return PrintSoundDevices(std::cout); }}}))
    return *status;

  // Tests that run several daemons side by side give each its own name.
  const char* nameOverride = std::getenv("ORDWYN_INSTANCE_NAME");
  const std::string instanceName =
      nameOverride && *nameOverride ? nameOverride : "Ordwyn Audio Client";
  try {
    if (CheckAppAlreadyRunning(instanceName, true, true)) return 0;
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  NamedLock instanceLock(instanceName);
  Settings.VersionText = ServiceVersionText;
  Settings.AppFolder = ApplicationFolder();
  try {
    RunSettingsStartup(ProgramKind::Service);
  } catch (const std::exception& e) {
    std::cerr << "tolvane: " << e.what() << "\n";
    EventLogError(e.what());
    return 1;
  }
  HintWhenNoServer();

  int status = 0;
  try {
    status = ServiceApplication::Run(service);
  } catch (const std::exception& e) {
    EventLogError(e.what());
    LogLine(e.what());
    status = 1;
  }
  CloseServiceLog();
  return status;
}
