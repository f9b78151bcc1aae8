// The manual pages render without a warning and document what the programs
// themselves say they take.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "tests/support/Daemon.h"

namespace {
// ORDWYN_SOURCE_DIR is a compile-time definition, so the pages are read from the source tree and
// not from an installed copy.
const std::string kPages = std::string(ORDWYN_SOURCE_DIR) + "/packaging/man/";

// man -l formats the local file. MANWIDTH fixes the layout, and cat as the pager returns the text
// without interaction. A nonzero status fails the test, but the text is still returned.
std::string Render(const std::string& page) {
  auto r = RunProcess(
      {"/usr/bin/man", "--warnings", "-E", "UTF-8", "-l", kPages + page},
      {{"MANWIDTH", "80"}, {"MANPAGER", "cat"}, {"PAGER", "cat"}, {"LC_ALL", "C.UTF-8"}}, 60s);
  EXPECT_EQ(r.status, 0) << page << ": " << r.output;
  return r.output;
}

// Every long option a usage text names ("--show", "--list-devices"...).
std::set<std::string> LongOptions(const std::string& usage) {
  std::set<std::string> options;
  // A lowercase letter must follow "--", so a bare "--" is not taken. Longer names such as
  // "--list-devices" are matched whole, and the set drops repeats.
  const std::regex option(R"(--[a-z][a-z-]*)");
  for (auto it = std::sregex_iterator(usage.begin(), usage.end(), option);
       it != std::sregex_iterator(); ++it)
    options.insert(it->str());
  return options;
}

TEST(ManPages, RenderWithoutWarnings) {
  for (const char* page : {"tolvane.8", "tolvanecfg.1", "tolvanesim.1", "tolvanesend.1"}) {
    // -z discards the formatted output and -ww enables every warning, so anything printed is a
    // warning.
    auto r = RunProcess({"/usr/bin/groff", "-man", "-Tutf8", "-ww", "-z", kPages + page},
                        {{"LC_ALL", "C.UTF-8"}});
    EXPECT_EQ(r.status, 0) << page;
    EXPECT_EQ(r.output, "") << page;  // -ww: every warning is printed
    const std::string text = Render(page);
    EXPECT_NE(text.find("NAME"), std::string::npos) << page;
    EXPECT_EQ(text.find("troff"), std::string::npos)
        << page << ": " << text;  // its warnings' prefix
  }
}

TEST(ManPages, DocumentEveryOptionTheProgramsList) {
  const std::pair<std::string, std::string> programs[] = {
      {TOLVANE_BIN, "tolvane.8"},
      {TOLVANECFG_BIN, "tolvanecfg.1"},
      {TOLVANESIM_BIN, "tolvanesim.1"},
      {TOLVANESEND_BIN, "tolvanesend.1"},
  };
  for (const auto& [program, page] : programs) {
    // The app folder points nowhere, so --help runs without reading a real setup.
    const std::string usage =
        RunProcess({program, "--help"}, {{"ORDWYN_APPFOLDER", "/nonexistent/"}}).output;
    const auto options = LongOptions(usage);
    // At least two options must be found, which catches a usage text that came out empty or
    // unreadable.
    EXPECT_GE(options.size(), 2u) << program << ": " << usage;
    const std::string text = Render(page);
    for (const auto& option : options)
      EXPECT_NE(text.find(option), std::string::npos) << page << " lacks " << option;
  }
  // The daemon's page explains where things are and how it is driven.
  const std::string daemon = Render("tolvane.8");
  // These are section titles and names that the daemon's page must contain.
  for (const char* topic :
       {"THE APPLICATION FOLDER", "SETTINGS", "SIGNALS", "ENVIRONMENT", "FILES", "THE JOURNAL",
        "SIGUSR1", "ORDWYN_APPFOLDER", "tolvane.ini", "journalctl"})
    EXPECT_NE(daemon.find(topic), std::string::npos) << topic;
}
}  // namespace
