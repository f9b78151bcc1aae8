#pragma once
// Whether this test program is a Windows program running under Wine, for the
// few checks of Windows behaviour that Wine does not reproduce.
bool RunningUnderWine();
