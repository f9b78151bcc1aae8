/*
 * A Linux build is never a Windows program, so never under Wine.
 */
#include "tests/support/Wine.h"

bool RunningUnderWine() {
  return false;
}
