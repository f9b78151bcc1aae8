#include "service/ServiceUnit.h"

#include "platform/service/ServiceAccount.h"

namespace {
// What `systemctl status` points an administrator to.
constexpr const char* ManualPage = "man:tolvane(8)";

std::string withoutSlash(std::string folder) {
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder;
}
}  // namespace

ServiceUnitOptions SystemUnitOptions(const std::string& appFolder) {
  const std::string folder = withoutSlash(appFolder);
  // A daemon kept in a home folder must still see its own files there.
  const bool inHome = folder.rfind("/home/", 0) == 0 || folder.rfind("/root/", 0) == 0;
  ServiceUnitOptions o;
  o.documentation = ManualPage;
  o.extraServiceLines = std::string("RestartSec=5s\n") +
                        "WatchdogSec=30s\n"
                        "User=" +
                        ServiceAccount +
                        "\n"
                        "Group=" +
                        ServiceAccount +
                        "\n"
                        "SupplementaryGroups=audio\n"
                        // The sound device's thread may take a low real-time priority,
                        // the live-audio receivers a raised ordinary one.
                        "LimitRTPRIO=3\n"
                        "LimitNICE=-4\n"
                        "UMask=0002\n"
                        "StateDirectory=ordwyn-client\n"
                        "NoNewPrivileges=yes\n"
                        "ProtectSystem=strict\n"
                        "ReadWritePaths=" +
                        folder + "\n" + "ProtectHome=" + (inHome ? "read-only" : "yes") + "\n" +
                        "PrivateTmp=yes\n"
                        "ProtectKernelTunables=yes\n"
                        "ProtectKernelModules=yes\n"
                        "ProtectControlGroups=yes\n"
                        "RestrictAddressFamilies=AF_UNIX AF_INET AF_NETLINK\n"
                        "RestrictNamespaces=yes\n"
                        "LockPersonality=yes\n"
                        "SystemCallArchitectures=native\n";
  o.wantedBy = "multi-user.target";
  o.prepareSystem = [appFolder] { PrepareServiceAccount(appFolder); };
  return o;
}

ServiceUnitOptions UserUnitOptions() {
  ServiceUnitOptions o;
  o.documentation = ManualPage;
  // The legacy-settings store goes to the user's state folder; the
  // application folder stays the one beside the programs.
  o.extraServiceLines =
      "RestartSec=5s\n"
      "WatchdogSec=30s\n"
      "StateDirectory=ordwyn-client\n"
      "Environment=ORDWYN_REGISTRY_FILE=%S/ordwyn-client/registry.ini\n"
      "NoNewPrivileges=yes\n";
  o.wantedBy = "default.target";
  return o;
}

void PrepareServiceAccount(const std::string& appFolder) {
  PrepareServiceAccount(ServiceAccountSetup{
      ServiceAccount, ServiceStateFolder, {"audio"}, appFolder, {"logs", "sounds"}});
}
