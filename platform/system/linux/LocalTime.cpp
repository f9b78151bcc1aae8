#include "platform/system/LocalTime.h"

std::tm LocalTime(std::time_t moment) {
  std::tm local{};
  // std::localtime shares one buffer between threads.
  localtime_r(&moment, &local);
  return local;
}
