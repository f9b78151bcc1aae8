#pragma once
// Shared by the fuzz targets: a property that fails stops the run with the
// input saved, as a crash would.
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#define FUZZ_CHECK(cond)                                                               \
  do {                                                                                 \
    if (!(cond)) {                                                                     \
      std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                    \
    }                                                                                  \
  } while (0)

// A folder of the run's own under /tmp, ending in '/'; made once per process.
inline std::string FuzzFolder() {
  static const std::string folder = [] {
    char name[] = "/tmp/ordwyn-fuzz-XXXXXX";
    if (!::mkdtemp(name)) std::abort();
    return std::string(name) + "/";
  }();
  return folder;
}
