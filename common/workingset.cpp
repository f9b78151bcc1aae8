/*
 * Passes straight through to the platform call that trims process memory.
 */
#include "common/workingset.h"

#include "platform/system/SystemInfo.h"

void TrimWorkingSet() { TrimProcessMemory(); }
