/*
 * Forwards to the platform's memory trim; nothing else happens here.
 */
#include "common/WorkingSet.h"

#include "platform/system/SystemInfo.h"

void TrimWorkingSet() {
  TrimProcessMemory();
}
