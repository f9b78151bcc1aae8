#pragma once
// What one thread of a process has used so far, read from /proc: CPU time
// from schedstat (ns resolution; /proc/PID/stat counts in 10 ms ticks, too
// coarse for an idle minute), its wake-ups and its runs. Each sleep of a
// thread ends in one wake-up, so wake-ups are its voluntary context switches.
// Runs, schedstat's count of the times it was put on a CPU, also have the
// times it was preempted and put back without having slept (often by the very
// process it had just sent to).
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

struct ThreadCounters {
  double seconds = 0;
  long long wakeups = 0;
  long long runs = 0;
};

// `task` is /proc/PID/task/TID; false when the thread has gone.
inline bool ReadThreadCounters(const std::filesystem::path& task, ThreadCounters& out) {
  std::ifstream stat(task / "schedstat");
  long long runNs = 0, waitNs = 0, runs = 0;
  if (!(stat >> runNs >> waitNs >> runs)) return false;
  out.seconds = double(runNs) / 1e9;
  out.runs = runs;
  out.wakeups = 0;
  std::ifstream status(task / "status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
      out.wakeups = std::atoll(line.c_str() + line.find(':') + 1);
  return true;
}
