#pragma once
// The local calendar time of a moment, as the machine's time zone has it.
//
// Threads: any; it keeps no state of its own and throws nothing.
#include <ctime>

std::tm LocalTime(std::time_t moment);
