/*
 * Sets up the system account a service runs under, with adduser, and the ownership and modes of
 * its application folder and subfolders; everything it does needs root.
 */
#include "platform/service/ServiceAccount.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace {
void run(const std::string& command) {
  // The output is discarded; any nonzero status throws with the failed command.
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0)
    throw std::runtime_error("failed: " + command);
}

std::string withoutSlash(std::string folder) {
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder;
}
}  // namespace

void PrepareServiceAccount(const ServiceAccountSetup& setup) {
  namespace fs = std::filesystem;
  if (::geteuid() != 0) throw std::runtime_error("run as root to install the service");
  const std::string& account = setup.account;
  if (!::getpwnam(account.c_str()))
    run("adduser --system --group --home " + setup.homeFolder + " --no-create-home --quiet " +
        account);
  // Runs on every install, for an existing account too.
  for (const auto& group : setup.extraGroups) run("adduser --quiet " + account + " " + group);
  const passwd* pw = ::getpwnam(account.c_str());
  const group* gr = ::getgrnam(account.c_str());
  if (!pw || !gr) throw std::runtime_error("the account " + account + " does not exist");
  const std::string folder = withoutSlash(setup.folder);
  // The folder must already exist; a missing folder makes the chown fail and throws.
  if (::chown(folder.c_str(), 0, gr->gr_gid) != 0)
    throw std::runtime_error("cannot change the group of " + folder);
  // 01775 means rwxrwxr-x plus the sticky bit, so group members create files but cannot remove or
  // rename root's files.
  fs::permissions(folder, static_cast<fs::perms>(01775));
  for (const auto& sub : setup.ownedFolders) {
    const std::string path = folder + "/" + sub;
    // Throws std::filesystem_error when a folder cannot be made.
    fs::create_directories(path);
    if (::chown(path.c_str(), pw->pw_uid, gr->gr_gid) != 0)
      throw std::runtime_error("cannot hand " + path + " over");
    // 02775 means rwxrwxr-x with set-group-id, so files made inside inherit the account's group.
    fs::permissions(path, static_cast<fs::perms>(02775));
  }
}
