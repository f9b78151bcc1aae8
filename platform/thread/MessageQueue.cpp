/*
 * Routes messages between threads through a process-wide registry that maps thread ids to shared
 * queues and message-window ids to their owning thread and procedure. Posting looks the target
 * queue up under the registry lock, appends under the queue's own lock and wakes its waiters.
 * Window messages go into the owner's queue with their window id. A sent message carries a flag
 * bit in its id and, in wParam, a heap-held shared pointer to a record the sender waits on;
 * dispatching it, or destroying the queue, answers the sender and frees that pointer.
 */
#include "platform/thread/MessageQueue.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/thread/Thread.h"

namespace {

// Held through shared_ptr, so a thread that fetched it keeps a valid queue even after
// DestroyMessageQueue drops it from the registry.
struct Queue {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<QueuedMessage> messages;
};

struct Window {
  uint32_t owner;
  WindowProcedure proc;
};

// Waiter of one SendWindowMessage.
struct SentMessage {
  std::mutex mutex;
  std::condition_variable done;
  // The caller's own wParam, kept here because the queued message's wParam carries the pointer to
  // this record.
  uintptr_t wParam = 0;
  bool handled = false;
  intptr_t result = 0;
};

using SentHandle = std::shared_ptr<SentMessage>;

// Result and flag are written under the same lock the sender's wait uses, so the sender cannot
// miss the wake-up.
void answer(SentMessage& sent, intptr_t result) {
  std::lock_guard<std::mutex> g(sent.mutex);
  sent.result = result;
  sent.handled = true;
  sent.done.notify_all();
}

struct Registry {
  std::mutex mutex;
  std::map<uint32_t, std::shared_ptr<Queue>> queues;
  std::map<uint32_t, Window> windows;
  // Starts at 1 because window 0 marks a thread message.
  uint32_t nextWindow = 1;
};

Registry& registry() {
  static Registry r;
  return r;
}

std::shared_ptr<Queue> queueOf(uint32_t threadId) {
  auto& r = registry();
  std::lock_guard<std::mutex> g(r.mutex);
  auto it = r.queues.find(threadId);
  // A copy of the pointer is returned so the caller can use the queue after the registry lock is
  // released.
  return it == r.queues.end() ? nullptr : it->second;
}

bool post(uint32_t threadId, QueuedMessage msg) {
  auto q = queueOf(threadId);
  if (!q) return false;
  {
    std::lock_guard<std::mutex> g(q->mutex);
    q->messages.push_back(std::move(msg));
  }
  // Notified after the queue lock is released; false only when the thread has no queue.
  q->wake.notify_all();
  return true;
}

// lParam of a sent message points at its SentMessage; the high bit of the
// message id marks it so that dispatch can answer the sender.
constexpr uint32_t kSentFlag = 0x80000000u;

bool inRange(const QueuedMessage& m, uint32_t minMessage, uint32_t maxMessage) {
  // The flag is stripped so a sent message matches by its real id: 0x80000401 counts as 0x401 in
  // [0x400, 0x4FF]. The pair (0, 0) matches anything.
  const uint32_t id = m.message & ~kSentFlag;
  return (minMessage == 0 && maxMessage == 0) || (id >= minMessage && id <= maxMessage);
}

}  // namespace

void CreateMessageQueue() {
  auto& r = registry();
  std::lock_guard<std::mutex> g(r.mutex);
  auto& q = r.queues[CurrentThreadId()];
  // operator[] inserts an empty pointer on the first call; a later call keeps the existing queue
  // and its messages.
  if (!q) q = std::make_shared<Queue>();
}

void DestroyMessageQueue() {
  std::shared_ptr<Queue> q;
  {
    auto& r = registry();
    std::lock_guard<std::mutex> g(r.mutex);
    auto it = r.queues.find(CurrentThreadId());
    if (it == r.queues.end()) return;
    q = it->second;
    // Erased first, so posts made from now on fail instead of landing in a queue nobody reads.
    r.queues.erase(it);
  }
  // Senders waiting for an answer must not wait for ever.
  std::lock_guard<std::mutex> g(q->mutex);
  for (auto& m : q->messages) {
    if (m.message & kSentFlag) {
      // Taking ownership frees this queue's reference to the record at the end of the step; the
      // waiting sender wakes with 0.
      std::unique_ptr<SentHandle> keep(reinterpret_cast<SentHandle*>(m.wParam));
      answer(**keep, 0);
    }
  }
  q->messages.clear();
}

bool PostThreadMessage(uint32_t threadId, uint32_t message, uintptr_t wParam, intptr_t lParam,
                       std::string text) {
  return post(threadId, QueuedMessage{0, message, wParam, lParam, std::move(text)});
}

bool PeekThreadMessage(QueuedMessage& out, uint32_t minMessage, uint32_t maxMessage,
                       bool threadMessagesOnly) {
  auto q = queueOf(CurrentThreadId());
  if (!q) return false;
  std::lock_guard<std::mutex> g(q->mutex);
  for (auto it = q->messages.begin(); it != q->messages.end(); ++it) {
    // threadMessagesOnly skips window messages; the range applies to the rest, sent ones by their
    // unflagged id.
    if (threadMessagesOnly && it->window != 0) continue;
    if (!inRange(*it, minMessage, maxMessage)) continue;
    out = std::move(*it);
    q->messages.erase(it);
    return true;
  }
  return false;
}

bool PeekWindowMessage(QueuedMessage& out) {
  auto q = queueOf(CurrentThreadId());
  if (!q) return false;
  std::lock_guard<std::mutex> g(q->mutex);
  for (auto it = q->messages.begin(); it != q->messages.end(); ++it) {
    if (it->window == 0) continue;
    out = std::move(*it);
    q->messages.erase(it);
    return true;
  }
  return false;
}

bool WaitForMessage(std::chrono::milliseconds timeout, uint32_t minMessage, uint32_t maxMessage,
                    bool windowMessages) {
  auto q = queueOf(CurrentThreadId());
  if (!q) return false;
  auto wanted = [&] {
    for (const auto& m : q->messages) {
      // Window messages count only with windowMessages, whatever their id, and thread messages by
      // range. The predicate runs under the queue lock, so a message already queued makes this
      // return true at once.
      if (m.window != 0 ? windowMessages : inRange(m, minMessage, maxMessage)) return true;
    }
    return false;
  };
  std::unique_lock<std::mutex> lock(q->mutex);
  return q->wake.wait_for(lock, timeout, wanted);
}

uint32_t AllocateMessageWindow(WindowProcedure proc) {
  // Called before taking the registry lock, which it takes itself and which is not recursive; it
  // also gives posts to the new window a queue to land in.
  CreateMessageQueue();
  auto& r = registry();
  std::lock_guard<std::mutex> g(r.mutex);
  uint32_t id = r.nextWindow++;
  r.windows[id] = Window{CurrentThreadId(), std::move(proc)};
  return id;
}

void DeallocateMessageWindow(uint32_t window) {
  auto& r = registry();
  std::lock_guard<std::mutex> g(r.mutex);
  // Messages already queued for the window stay; dispatching them finds no procedure, and a sent
  // one is still answered with 0.
  r.windows.erase(window);
}

static bool windowOwner(uint32_t window, uint32_t& owner) {
  auto& r = registry();
  std::lock_guard<std::mutex> g(r.mutex);
  auto it = r.windows.find(window);
  if (it == r.windows.end()) return false;
  owner = it->second.owner;
  return true;
}

bool PostWindowMessage(uint32_t window, uint32_t message, uintptr_t wParam, intptr_t lParam) {
  uint32_t owner = 0;
  if (!windowOwner(window, owner)) return false;
  return post(owner, QueuedMessage{window, message, wParam, lParam, {}});
}

intptr_t SendWindowMessage(uint32_t window, uint32_t message, uintptr_t wParam, intptr_t lParam,
                           std::chrono::milliseconds timeout) {
  uint32_t owner = 0;
  if (!windowOwner(window, owner)) return 0;
  auto sent = std::make_shared<SentMessage>();
  sent->wParam = wParam;
  // The queued copy keeps the record alive for the dispatcher even when the
  // sender has given up waiting.
  auto keep = std::make_unique<SentHandle>(sent);
  // The pointer to the heap-held handle travels in wParam; if posting fails, keep still owns it
  // and frees it on return.
  if (!post(owner, QueuedMessage{window, message | kSentFlag, reinterpret_cast<uintptr_t>(keep.get()), lParam, {}}))
    return 0;
  // From here the queued message owns the handle; DispatchWindowMessage or DestroyMessageQueue
  // deletes it.
  keep.release();
  std::unique_lock<std::mutex> lock(sent->mutex);
  sent->done.wait_for(lock, timeout, [&] { return sent->handled; });
  // Read under the record's lock; 0 unless the owner handled it within the time-out.
  return sent->result;
}

bool DispatchWindowMessage(const QueuedMessage& msg) {
  if (msg.window == 0) return false;
  WindowProcedure proc;
  {
    auto& r = registry();
    std::lock_guard<std::mutex> g(r.mutex);
    auto it = r.windows.find(msg.window);
    // The procedure is copied out so it runs without the registry lock and may itself allocate or
    // deallocate windows.
    if (it != r.windows.end()) proc = it->second.proc;
  }
  if (msg.message & kSentFlag) {
    std::unique_ptr<SentHandle> keep(reinterpret_cast<SentHandle*>(msg.wParam));
    SentMessage& sent = **keep;
    intptr_t result = 0;
    try {
      if (proc) result = proc(msg.message & ~kSentFlag, sent.wParam, msg.lParam);
    } catch (...) {
      answer(sent, 0);
      // The sender is answered with 0 before the exception goes on, so it is not left waiting;
      // keep still frees the handle.
      throw;
    }
    answer(sent, result);
    return true;
  }
  // With no procedure, as after DeallocateMessageWindow, the message is consumed and true is still
  // returned.
  if (proc) proc(msg.message, msg.wParam, msg.lParam);
  return true;
}

void SleepDispatchingWindowMessages(std::chrono::milliseconds duration) {
  const auto end = std::chrono::steady_clock::now() + duration;
  auto q = queueOf(CurrentThreadId());
  if (!q) {
    std::this_thread::sleep_until(end);
    return;
  }
  auto hasWindowMessage = [&] {
    for (const auto& m : q->messages)
      if (m.window != 0) return true;
    return false;
  };
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(q->mutex);
      // Thread messages also wake the queue but fail the predicate, so the wait resumes instead of
      // spinning. At the deadline, with no window message pending, it returns.
      if (!q->wake.wait_until(lock, end, hasWindowMessage)) return;
    }
    QueuedMessage msg;
    // Every pending window message is drained before waiting again.
    while (PeekWindowMessage(msg)) {
      try {
        DispatchWindowMessage(msg);
      } catch (...) {
      }
    }
  }
}
