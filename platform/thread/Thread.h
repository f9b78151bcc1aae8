#pragma once
// Worker-thread base: a body (Execute), a terminate request, a wait for the
// end.
//
// Threads: Start, Terminate, WaitFor, Terminated and Finished may be called
// from any thread. Execute runs on the worker thread; an exception escaping it
// is caught and kept (FatalMessage), never rethrown. A derived class whose
// members Execute uses must end the thread in its own destructor
// (TerminateAndWait) so that the body never outlives the members; the base
// destructor does the same as a last resort.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

// On Linux AboveNormal and Higher lower the thread's nice value; TimeCritical
// asks for a low real-time priority (round robin), for a thread that must
// never wait behind the machine's ordinary work, and falls back to a lower
// nice value. Each needs CAP_SYS_NICE or a resource limit that allows it (the
// service unit grants a real-time one); without, the thread keeps what it
// has. On Windows they are the thread priorities of the same names.
enum class ThreadPriority { Normal, AboveNormal, Higher, TimeCritical };

// The real-time priority TimeCritical asks for: above every ordinary thread,
// below the sound server's own (5 for PulseAudio, more for PipeWire).
constexpr int TimeCriticalRealtimePriority = 3;

// The system's id of the calling thread (on Linux its /proc/self/task entry,
// what setpriority takes).
uint32_t CurrentThreadId();

// Names the calling thread for top -H, debuggers and crash reports: a short
// name of its job ("monitor", "mc 239.1.2.3"); cut to what the system keeps
// (15 bytes on Linux).
void SetCurrentThreadName(const std::string& name);

// While one exists, timed waits anywhere in the process wake within about a
// millisecond of their deadline. Windows otherwise rounds them up to its
// 15.6 ms clock tick, more than a paced sound output's queue holds; Linux
// needs nothing. Costs some power, so only a thread that paces audio holds one.
class HighResolutionWaits {
 public:
  HighResolutionWaits();
  ~HighResolutionWaits();
  HighResolutionWaits(const HighResolutionWaits&) = delete;
  HighResolutionWaits& operator=(const HighResolutionWaits&) = delete;
};

class Thread {
 public:
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  virtual ~Thread();

  // Starts the body on a new thread; a second call does nothing.
  void Start();
  // Asks the body to end: sets Terminated and wakes WaitTerminated.
  void Terminate();
  // Waits until the body has returned (or returns at once if never started).
  void WaitFor();
  // Waits up to `timeout` for the body to return (Finished), without joining;
  // true once it has. A thread never started never finishes.
  bool WaitFinished(std::chrono::milliseconds timeout);
  void TerminateAndWait() {
    Terminate();
    WaitFor();
  }

  bool Terminated() const { return terminated_.load(); }
  bool Started() const { return started_.load(); }
  bool Finished() const { return finished_.load(); }
  // Kernel id of the worker, 0 until it runs.
  uint32_t ThreadID() const { return threadId_.load(); }
  std::string FatalMessage() const;

  // Runs on the worker thread after Execute has returned.
  std::function<void()> OnTerminate;

 protected:
  // name: what the thread is for, as SetCurrentThreadName takes it.
  explicit Thread(std::string name, ThreadPriority priority = ThreadPriority::Normal);
  // The body, on the worker thread; runs until it returns. It should return
  // soon after Terminate (look at Terminated, or sleep in WaitTerminated). An
  // exception escaping it ends the thread and is kept (FatalMessage).
  virtual void Execute() = 0;
  // Sleeps up to `ms` unless termination is requested or Wake is called (a
  // Wake before the wait ends the next one at once); returns Terminated().
  bool WaitTerminated(std::chrono::milliseconds ms);
  // Any thread: ends the body's current or next timed WaitTerminated early,
  // without asking it to end, so that a body with nothing to do can sleep
  // until there is. Never throws.
  void Wake();
  // Sleeps until termination is requested.
  void WaitTerminated();
  // Called by Terminate (on the terminating thread, after Terminated is set)
  // so that a body asleep on a wait of its own can be woken; must not throw.
  virtual void TerminateRequested() {}

 private:
  void Run();

  const std::string name_;
  ThreadPriority priority_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool woken_ = false;  // under mutex_
  std::atomic<bool> terminated_{false};
  std::atomic<bool> started_{false};
  std::atomic<bool> finished_{false};
  std::atomic<uint32_t> threadId_{0};
  mutable std::mutex fatalMutex_;
  std::string fatal_;
  std::mutex joinMutex_;
};

// Sets a modestly raised priority for the calling thread where the process may;
// otherwise leaves it as it is.
void SetCurrentThreadPriority(ThreadPriority priority);
