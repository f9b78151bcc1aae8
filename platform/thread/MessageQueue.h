#pragma once
// Per-thread message queues: any thread posts (id, wParam, lParam) to a thread by its id, or to
// a message window (a handler that belongs to one thread); the owner takes
// messages off its own queue, by id or all, and dispatches window messages.
//
// Threads: Post* from any thread. CreateMessageQueue, Peek*, WaitForMessage,
// DispatchWindowMessage and Allocate/DeallocateMessageWindow act on the
// calling thread's own queue.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

constexpr uint32_t WM_USER = 0x0400;

struct QueuedMessage {
  uint32_t window = 0;  // 0: a thread message; otherwise the message window it is for
  uint32_t message = 0;
  uintptr_t wParam = 0;
  intptr_t lParam = 0;
  std::string text;  // a payload the message owns: it goes wherever the message goes
};

// Gives the calling thread a queue (idempotent). Posts to a thread without one fail.
void CreateMessageQueue();
// Removes the calling thread's queue; messages still in it are dropped.
void DestroyMessageQueue();

// False when the thread has no queue (the message and its text are dropped).
bool PostThreadMessage(uint32_t threadId, uint32_t message, uintptr_t wParam, intptr_t lParam,
                       std::string text = {});

// Takes the oldest message of the calling thread whose id lies in
// [minMessage, maxMessage] (0, 0: any message); false when there is none.
// threadMessagesOnly leaves window messages in the queue.
bool PeekThreadMessage(QueuedMessage& out, uint32_t minMessage = 0, uint32_t maxMessage = 0,
                       bool threadMessagesOnly = false);
// Takes the oldest window message of the calling thread; false when there is none.
bool PeekWindowMessage(QueuedMessage& out);
// Waits up to `timeout` until the calling thread's queue holds a thread
// message whose id lies in [minMessage, maxMessage] (0, 0: any id) or, with
// windowMessages, any window message; true if one is there. A wait that names
// what it will take returns only for that, so other queued messages do not
// turn it into a spin.
bool WaitForMessage(std::chrono::milliseconds timeout, uint32_t minMessage = 0,
                    uint32_t maxMessage = 0, bool windowMessages = true);

using WindowProcedure = std::function<intptr_t(uint32_t message, uintptr_t wParam, intptr_t lParam)>;
// A message window owned by the calling thread; its messages are handled when
// that thread dispatches them.
uint32_t AllocateMessageWindow(WindowProcedure proc);
void DeallocateMessageWindow(uint32_t window);
bool PostWindowMessage(uint32_t window, uint32_t message, uintptr_t wParam, intptr_t lParam);
// Posts and waits until the owner has handled the message (or `timeout` passes);
// returns the window procedure's result, 0 on time-out or when the window is gone.
intptr_t SendWindowMessage(uint32_t window, uint32_t message, uintptr_t wParam, intptr_t lParam,
                           std::chrono::milliseconds timeout);
// Runs the window procedure of a window message; false for thread messages.
bool DispatchWindowMessage(const QueuedMessage& msg);
// Waits `duration`, running meanwhile the window procedure of every window
// message that arrives for the calling thread (an exception escaping one is
// swallowed); thread messages stay queued.
void SleepDispatchingWindowMessages(std::chrono::milliseconds duration);
