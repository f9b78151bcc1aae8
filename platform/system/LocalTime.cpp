#include "platform/system/LocalTime.h"

std::tm LocalTime(std::time_t moment) {
  std::tm local{};
  // Both systems have a reentrant form, each under its own name and argument
  // order; std::localtime shares one buffer between threads.
#if defined(_WIN32)
  localtime_s(&local, &moment);
#else
  localtime_r(&moment, &local);
#endif
  return local;
}
