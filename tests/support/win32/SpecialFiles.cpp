/*
 * Windows gives tests no special file kinds, so the list is empty.
 */
#include "tests/support/SpecialFiles.h"

std::vector<SpecialFile> SystemSpecialFiles() {
  return {};
}
