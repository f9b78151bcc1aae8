// The install switches as the old framework took them: '-' or '/', any letter
// case, silent with or without a mark; nothing else passes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/service/ServiceInstall.h"

namespace {
struct SwitchCase {
  std::vector<std::string> words;
  bool taken;  // every word is one of ours
  bool install, uninstall, silent;
};

class ServiceSwitchesTest : public ::testing::TestWithParam<SwitchCase> {};

TEST_P(ServiceSwitchesTest, TakesOnlyTheServiceSwitches) {
  const SwitchCase& c = GetParam();
  ServiceSwitches s;
  bool all = true;
  for (const auto& w : c.words) all = s.Take(w) && all;
  EXPECT_EQ(all, c.taken);
  EXPECT_EQ(s.install, c.install);
  EXPECT_EQ(s.uninstall, c.uninstall);
  EXPECT_EQ(s.silent, c.silent);
}

INSTANTIATE_TEST_SUITE_P(
    Words, ServiceSwitchesTest,
    ::testing::Values(SwitchCase{{"-install"}, true, true, false, false},
                      SwitchCase{{"/INSTALL"}, true, true, false, false},
                      SwitchCase{{"-Install", "/Silent"}, true, true, false, true},
                      SwitchCase{{"/uninstall"}, true, false, true, false},
                      SwitchCase{{"-UNINSTALL", "SILENT"}, true, false, true, true},
                      SwitchCase{{"/uNiNsTaLl", "-silent"}, true, false, true, true},
                      // A bare install is no switch: a word must not start a registration.
                      SwitchCase{{"install"}, false, false, false, false},
                      SwitchCase{{"--install"}, false, false, false, false},
                      SwitchCase{{"-installx"}, false, false, false, false},
                      SwitchCase{{"\\install"}, false, false, false, false},
                      SwitchCase{{""}, false, false, false, false},
                      SwitchCase{{"/"}, false, false, false, false},
                      SwitchCase{{"-install", "-bogus"}, false, true, false, false}));

TEST(LowerCaseAscii, LeavesBytesAboveAsciiAlone) {
  EXPECT_EQ(LowerCaseAscii("/UnInstall"), "/uninstall");
  EXPECT_EQ(LowerCaseAscii("\xC3\x84X"), "\xC3\x84x");
}
}  // namespace
