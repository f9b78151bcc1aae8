#pragma once
// The system account a service runs under and the folder it may write, as a
// system service's unit expects them.
//
// Threads: the main thread, while installing. Throws std::runtime_error when
// not run as root or when the account or the folders cannot be set up.
// On Windows the service runs as LocalSystem: only the owned folders are made.
#include <string>
#include <vector>

struct ServiceAccountSetup {
  std::string account;                    // system user and group of the same name
  std::string homeFolder;                 // the account's (not created) home
  std::vector<std::string> extraGroups;   // further groups, such as "audio"
  std::string folder;                     // the application folder
  std::vector<std::string> ownedFolders;  // inside `folder`, the account's own
};

// Creates the account when missing and adds it to its groups. `folder` goes to
// root with the account's group, group-writable with the sticky bit, so that
// the account creates files there but only root replaces the programs; the
// owned folders go to the account, group-writable, set-group-id.
void PrepareServiceAccount(const ServiceAccountSetup& setup);
