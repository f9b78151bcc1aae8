#pragma once
// A name lookup bounded in time for a system whose resolver takes no bound
// of ours: the lookup runs on a worker thread, and an answer slower than the
// bound is not waited for. That worker is never detached: the next lookup
// waits (within its own bound) for it to end and joins it, taking its answer
// when it was for the same name, and the destructor joins it. So at most one
// lookup runs at a time, and a name server that never answers costs each
// caller its bound and the destructor no more than the system's own limit.
//
// Threads: Find from one owner thread at a time; the lookup runs on the
// worker ("lookup"). Nothing throws but std::system_error when no thread can
// be started; an exception of the lookup is its answer's failure.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

class NameLookup {
 public:
  struct Answer {
    bool found = false;
    bool timedOut = false;  // given up on after the bound; nothing else is set
    uint32_t address = 0;   // IPv4, host byte order
    std::string failure;    // why not found
  };
  using Lookup = std::function<Answer(const std::string& host)>;

  explicit NameLookup(Lookup lookup) : lookup_(std::move(lookup)) {}
  ~NameLookup();
  NameLookup(const NameLookup&) = delete;
  NameLookup& operator=(const NameLookup&) = delete;

  Answer Find(const std::string& host, std::chrono::milliseconds limit);

 private:
  void Run(const std::string& host);
  bool WaitDone(std::chrono::steady_clock::time_point deadline);

  Lookup lookup_;
  std::mutex mutex_;
  std::condition_variable done_;
  std::thread worker_;
  std::string host_;  // of the worker's lookup
  bool finished_ = false;
  Answer answer_;
};
