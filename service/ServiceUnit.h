#pragma once
// The systemd units the daemon runs under: as a system service under its own
// account (what -install writes and what the package ships), and as a user
// service for desktops whose sound server belongs to the logged-in user.
//
// Threads: the main thread, before the service runs. PrepareServiceAccount
// throws std::runtime_error when the account or the folders cannot be set up.
#include <string>

#include "platform/service/Service.h"

constexpr const char* ServiceAccount = "ordwyn-client";
constexpr const char* ServiceStateFolder = "/var/lib/ordwyn-client";

// appFolder ends in '/'.
ServiceUnitOptions SystemUnitOptions(const std::string& appFolder);
ServiceUnitOptions UserUnitOptions();

// The account (in the audio group) and the application folder as the system
// unit expects them: the folder writable for the account's group but with
// the sticky bit, so that only root replaces the programs in it; logs/ and
// sounds/ the account's own.
void PrepareServiceAccount(const std::string& appFolder);
