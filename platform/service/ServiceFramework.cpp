// What the service framework is on every system: the program's switches and
// command line, and the service thread's run of ServiceExecute.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <iostream>

#include "platform/service/Service.h"
#include "platform/service/ServiceInstall.h"
#include "platform/system/EventLog.h"
#include "platform/thread/Thread.h"

std::string LowerCaseAscii(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

bool ServiceSwitches::Take(const std::string& word) {
  const std::string w = LowerCaseAscii(word);
  const bool marked = !w.empty() && (w[0] == '-' || w[0] == '/');
  const std::string bare = marked ? w.substr(1) : w;
  if (marked && bare == "install")
    install = true;
  else if (marked && bare == "uninstall")
    uninstall = true;
  else if (bare == "silent")
    silent = true;
  else
    return false;
  return true;
}

namespace {
std::string UsageText(const std::string& prog, const Service& service,
                      const std::vector<ServiceCommand>& commands) {
  std::string usage = "Usage: " + prog + " [-install | -uninstall] [silent]\n";
  for (const auto& c : commands) usage += "       " + prog + " " + c.option + "\n";
  usage += ServiceUsageLines(service);
  for (const auto& c : commands) {
    const size_t pad = c.option.size() < 13 ? 13 - c.option.size() : 2;
    usage += "  " + c.option + std::string(pad, ' ') + c.help + "\n";
  }
  usage +=
      "  --help       show this text\n"
      "  --version    show the version\n";
  return usage;
}
}  // namespace

std::optional<int> ServiceApplication::HandleCommandLine(
    int argc, char** argv, const Service& service, const std::string& versionText,
    const ServiceUnitOptions& unit, const std::vector<ServiceCommand>& commands) {
  if (argc <= 1) return std::nullopt;
  const std::string prog = std::filesystem::path(argv[0]).filename().string();
  const std::string usage = UsageText(prog, service, commands);
  ServiceSwitches switches;
  for (int i = 1; i < argc; ++i) {
    const std::string a = LowerCaseAscii(argv[i]);
    if (a == "--help" || a == "-h") {
      std::cout << usage;
      return 0;
    }
    if (a == "--version") {
      std::cout << versionText << "\n";
      return 0;
    }
    for (const auto& c : commands) {
      if (a != c.option) continue;
      if (argc != 2) {
        std::cerr << prog << ": " << c.option << " takes no other argument\n" << usage;
        return 2;
      }
      return c.run();
    }
    if (!switches.Take(a)) {
      std::cerr << prog << ": unknown argument '" << argv[i] << "'\n" << usage;
      return 2;
    }
  }
  if (switches.install == switches.uninstall) {
    std::cerr << usage;
    return 2;
  }
  if (switches.install) return InstallService(service, unit, switches.silent);
  return UninstallService(service, switches.silent);
}

std::string ServiceApplication::UnitText(const Service& service, const std::string& execStart,
                                         const ServiceUnitOptions& unit) {
  std::string text = "[Unit]\nDescription=" + service.DisplayName() +
                     (unit.documentation.empty() ? "" : "\nDocumentation=" + unit.documentation) +
                     "\nAfter=network-online.target sound.target\nWants=network-online.target\n\n"
                     "[Service]\nType=notify\nExecStart=" +
                     execStart + "\nRestart=on-failure\n" + unit.extraServiceLines +
                     "\n[Install]\nWantedBy=" + unit.wantedBy + "\n";
  return text;
}

Service::Service(std::string name, std::string displayName, std::string eventSource)
    : name_(std::move(name)),
      displayName_(std::move(displayName)),
      eventSource_(std::move(eventSource)) {}

bool ServiceApplication::Execute(Service& service) {
  SetCurrentThreadName("service");
  try {
    service.ServiceExecute();
    return true;
  } catch (const std::exception& e) {
    ReportSystemEvent(service.eventSource_, EventType::Error,
                      std::string("Service failed on execute: ") + e.what());
  } catch (...) {
    ReportSystemEvent(service.eventSource_, EventType::Error,
                      "Service failed on execute: unknown error");
  }
  return false;
}
