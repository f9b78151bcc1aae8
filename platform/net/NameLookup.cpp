/*
 * Find and Run meet only through finished_ and answer_ under mutex_: Run stores its answer, sets
 * finished_ and notifies done_, and WaitDone joins the worker only after seeing finished_, so the
 * join never blocks.
 */
#include "platform/net/NameLookup.h"

#include <exception>

#include "platform/thread/Thread.h"

NameLookup::~NameLookup() {
  if (worker_.joinable()) worker_.join();
}

bool NameLookup::WaitDone(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  // False when the deadline passes first; the worker then stays joinable for the next Find or the
  // destructor.
  if (!done_.wait_until(lock, deadline, [this] { return finished_; })) return false;
  lock.unlock();
  worker_.join();
  return true;
}

NameLookup::Answer NameLookup::Find(const std::string& host, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  Answer timedOut;
  timedOut.timedOut = true;
  if (worker_.joinable()) {
    // A lookup given up on earlier: one at a time, and its answer is as
    // fresh as one asked for now.
    if (!WaitDone(deadline)) return timedOut;
    // A finished lookup for another name is dropped, and a new one starts below.
    if (host_ == host) return answer_;
  }
  host_ = host;
  finished_ = false;
  answer_ = Answer{};
  worker_ = std::thread([this, host] { Run(host); });
  if (!WaitDone(deadline)) return timedOut;
  return answer_;
}

void NameLookup::Run(const std::string& host) {
  SetCurrentThreadName("lookup");
  Answer answer;
  try {
    // Any std::exception from lookup_ becomes a not-found answer carrying its text.
    answer = lookup_(host);
  } catch (const std::exception& e) {
    answer.found = false;
    answer.failure = e.what();
  }
  {
    std::lock_guard<std::mutex> g(mutex_);
    answer_ = std::move(answer);
    finished_ = true;
  }
  done_.notify_all();
}
