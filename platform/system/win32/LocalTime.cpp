#include "platform/system/LocalTime.h"

std::tm LocalTime(std::time_t moment) {
  std::tm local{};
  // std::localtime shares one buffer between threads; the C runtime's
  // reentrant form takes its arguments the other way round.
  localtime_s(&local, &moment);
  return local;
}
