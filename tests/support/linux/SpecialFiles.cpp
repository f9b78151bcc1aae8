/*
 * Offers one special file, a FIFO made by mkfifo, reporting whether creation succeeded.
 */
#include "tests/support/SpecialFiles.h"

#include <sys/stat.h>

std::vector<SpecialFile> SystemSpecialFiles() {
  return {{"a FIFO", [](const std::string& path) { return ::mkfifo(path.c_str(), 0600) == 0; }}};
}
