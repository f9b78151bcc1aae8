/*
 * Builds the systemd unit options for the daemon as a system service or as a user service, and
 * prepares the account and application folder for the system install. The system options run the
 * daemon as ServiceAccount with write access only to the application folder. Their prepareSystem
 * step calls PrepareServiceAccount, which needs root and throws std::runtime_error at the first
 * step that fails.
 */
#include "service/serviceunit.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace {
// Strips trailing slashes but keeps a lone "/": "/opt/ordwyn//" gives "/opt/ordwyn".
std::string withoutSlash(std::string folder) {
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder;
}

// Output is discarded; any nonzero status from std::system throws with the command text.
void run(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + command);
}
}  // namespace

TServiceUnitOptions SystemUnitOptions(const std::string& appFolder) {
  const std::string folder = withoutSlash(appFolder);
  // A daemon kept in a home folder must still see its own files there.
  const bool inHome = folder.rfind("/home/", 0) == 0 || folder.rfind("/root/", 0) == 0;
  TServiceUnitOptions o;
  o.extraServiceLines = std::string("RestartSec=5s\n") +
                        "WatchdogSec=30s\n"
                        "User=" + ServiceAccount + "\n"
                        "Group=" + ServiceAccount + "\n"
                        "SupplementaryGroups=audio\n"
                        "UMask=0002\n"
                        "StateDirectory=ordwyn-client\n"
                        "NoNewPrivileges=yes\n"
                        "ProtectSystem=strict\n"
                        "ReadWritePaths=" + folder + "\n" +
                        "ProtectHome=" + (inHome ? "read-only" : "yes") + "\n" +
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

TServiceUnitOptions UserUnitOptions() {
  TServiceUnitOptions o;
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
  namespace fs = std::filesystem;
  if (::geteuid() != 0) throw std::runtime_error("run as root to install the service");
  const std::string account = ServiceAccount;
  // A missing account is made as a system user with its own group and ServiceStateFolder as home,
  // that folder not created.
  if (!::getpwnam(account.c_str()))
    run("adduser --system --group --home " + std::string(ServiceStateFolder) + " --no-create-home --quiet " + account);
  // Runs on every install, so an existing account also joins the audio group.
  run("adduser --quiet " + account + " audio");
  const passwd* pw = ::getpwnam(account.c_str());
  const group* gr = ::getgrnam(account.c_str());
  if (!pw || !gr) throw std::runtime_error("the account " + account + " does not exist");
  const std::string folder = withoutSlash(appFolder);
  // Root stays owner and the account's group gets the folder; 01775 lets the group write, and the
  // sticky bit keeps others' entries from being removed or renamed.
  if (::chown(folder.c_str(), 0, gr->gr_gid) != 0) throw std::runtime_error("cannot change the group of " + folder);
  fs::permissions(folder, static_cast<fs::perms>(01775));
  for (const char* sub : {"logs", "sounds"}) {
    const std::string path = folder + "/" + sub;
    fs::create_directories(path);
    if (::chown(path.c_str(), pw->pw_uid, gr->gr_gid) != 0) throw std::runtime_error("cannot hand " + path + " over");
    // The setgid bit of 02775 makes new files inside take the account's group.
    fs::permissions(path, static_cast<fs::perms>(02775));
  }
}
