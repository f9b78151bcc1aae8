// Thread messages, message windows, the main loop and the text codec.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "platform/system/CodePage.h"
#include "platform/net/UdpServer.h"
#include "platform/thread/MainLoop.h"
#include "platform/thread/MessageQueue.h"
#include "platform/thread/Thread.h"
#include "service/ClientService.h"

namespace {
// Polls the predicate every 5 ms for up to 10 s and returns its last value, so a timeout shows as
// false instead of hanging the test.
bool WaitUntilTrue(const std::function<bool()>& pred) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!pred() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return pred();
}
}  // namespace

TEST(ThreadMessages, OwnerTakesOneIdAndLeavesTheRest) {
  // The queue belongs to the calling thread; its id is what the other thread posts to.
  CreateMessageQueue();
  uint32_t me = CurrentThreadId();
  // Joining before any peek means all three messages are queued when the filtered peeks begin.
  std::thread([&] {
    EXPECT_TRUE(PostThreadMessage(me, WM_USER + 1, 7, 0));
    EXPECT_TRUE(PostThreadMessage(me, WM_USER, 0, 42));
    EXPECT_TRUE(PostThreadMessage(me, WM_USER, 0, 43));
  }).join();
  QueuedMessage m;
  // The range WM_USER..WM_USER skips the WM_USER + 1 posted first and removes the WM_USER ones in
  // posting order, 42 then 43.
  ASSERT_TRUE(PeekThreadMessage(m, WM_USER, WM_USER, true));
  EXPECT_EQ(m.lParam, 42);
  ASSERT_TRUE(PeekThreadMessage(m, WM_USER, WM_USER, true));
  EXPECT_EQ(m.lParam, 43);
  EXPECT_FALSE(PeekThreadMessage(m, WM_USER, WM_USER, true));
  // The unfiltered peek then finds the skipped message, still queued with its wParam of 7.
  ASSERT_TRUE(PeekThreadMessage(m));
  EXPECT_EQ(m.message, WM_USER + 1);
  EXPECT_EQ(m.wParam, 7u);
  DestroyMessageQueue();
  // Once the queue is destroyed, a post to this thread id fails.
  EXPECT_FALSE(PostThreadMessage(me, WM_USER, 0, 0));
}

TEST(ThreadMessages, TextTravelsWithTheMessageAndANamedWaitIgnoresOthers) {
  CreateMessageQueue();
  const uint32_t me = CurrentThreadId();
  // The text goes as the fifth argument and is read back from the queued message below.
  EXPECT_TRUE(PostThreadMessage(me, WM_USER, 0, 0, "STOPMULTICAST"));
  // Something else is queued: a wait for WM_USER + 1 does not return for it.
  EXPECT_FALSE(WaitForMessage(std::chrono::milliseconds(100), WM_USER + 1, WM_USER + 1, true));
  std::thread poster([me] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    PostThreadMessage(me, WM_USER + 1, 3, 0);
  });
  // The poster sends WM_USER + 1 after 50 ms, so this wait returns well before 5 s, and the
  // STOPMULTICAST message is still queued for the peek below.
  EXPECT_TRUE(WaitForMessage(std::chrono::seconds(5), WM_USER + 1, WM_USER + 1, true));
  poster.join();
  QueuedMessage m;
  ASSERT_TRUE(PeekThreadMessage(m, WM_USER, WM_USER, true));
  EXPECT_EQ(m.text, "STOPMULTICAST");
  // A message still queued when the queue goes takes its text with it.
  EXPECT_TRUE(PostThreadMessage(me, WM_USER, 0, 0, std::string(1000, 'x')));
  DestroyMessageQueue();
}

TEST(ThreadMessages, SentWindowMessageWaitsForItsHandler) {
  CreateMessageQueue();
  std::atomic<uintptr_t> seen{0};
  // The handler records the wParam and answers 1 only for message 0x218.
  uint32_t window = AllocateMessageWindow([&](uint32_t msg, uintptr_t w, intptr_t) -> intptr_t {
    seen = w;
    return msg == 0x218 ? 1 : 0;
  });
  std::atomic<intptr_t> result{-1};
  // The sender blocks until this thread dispatches the message or 5 s pass; its result is the
  // handler's answer.
  std::thread sender([&] { result = SendWindowMessage(window, 0x218, 4, 0, std::chrono::seconds(5)); });
  QueuedMessage m;
  // The sent message wakes the wait, but only PeekWindowMessage takes it.
  ASSERT_TRUE(WaitForMessage(std::chrono::seconds(5)));
  EXPECT_FALSE(PeekThreadMessage(m, 0, 0, true));  // not a thread message
  ASSERT_TRUE(PeekWindowMessage(m));
  // Dispatch runs the handler on this thread; only then does the sender's call return, which the
  // join below relies on.
  EXPECT_TRUE(DispatchWindowMessage(m));
  sender.join();
  EXPECT_EQ(seen, 4u);
  EXPECT_EQ(result, 1);
  DeallocateMessageWindow(window);
  DestroyMessageQueue();
}

TEST(MainLoop, SynchronizeRunsOnTheMainThreadAndFailsOnceItQuits) {
  auto& loop = MainLoop::Instance();
  std::thread::id mainId = std::this_thread::get_id();
  std::atomic<int> ticks{0};
  int timer = loop.AddTimer(std::chrono::milliseconds(10), [&] { ++ticks; }, true);
  std::thread worker([&] {
    while (!loop.Running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::thread::id ranOn;
    EXPECT_TRUE(loop.Synchronize([&] { ranOn = std::this_thread::get_id(); }));
    EXPECT_EQ(ranOn, mainId);
    while (ticks < 3) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    loop.Quit();
  });
  loop.Run();
  worker.join();
  loop.RemoveTimer(timer);
  bool ran = false;
  EXPECT_FALSE(loop.Synchronize([&] { ran = true; }));
  EXPECT_FALSE(ran);
}

TEST(MainLoop, ADueTimerRunsThoughQueuedWorkNeverRunsOut) {
  auto& loop = MainLoop::Instance();
  std::atomic<int> ticks{0};
  std::atomic<bool> flooding{true};
  int timer = loop.AddTimer(std::chrono::milliseconds(20), [&] { ++ticks; }, true);
  // Each queued task queues the next two: the queue is never empty.
  std::function<void()> busy = [&] {
    if (!flooding) return;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    loop.Queue(busy);
    loop.Queue(busy);
  };
  std::thread worker([&] {
    while (!loop.Running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    loop.Queue(busy);
    const auto start = std::chrono::steady_clock::now();
    // Ends after five ticks or after 10 s; in the second case the EXPECT_GE below fails instead of
    // the test hanging.
    while (ticks < 5 && std::chrono::steady_clock::now() - start < std::chrono::seconds(10))
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Clearing the flag first makes each pending busy task return without queuing two more, so the
    // flood stops growing.
    flooding = false;
    loop.Quit();
  });
  loop.Run();
  worker.join();
  loop.RemoveTimer(timer);
  EXPECT_GE(ticks, 5);
}

TEST(UdpServer, AListenerNeverWaitsForABusyMainThreadAndCountsWhatItDrops) {
  auto& loop = MainLoop::Instance();
  std::atomic<int> handled{0};
  // Set only after the drop count is checked, so the first handler holds the main thread through
  // the whole send.
  std::promise<void> open;  // until then the first handler blocks the main thread
  std::shared_future<void> gate = open.get_future().share();
  UdpServer server;
  // Main-thread delivery hands each datagram to the main loop, so a blocked handler stalls
  // delivery while the listener goes on reading.
  server.SetDelivery(DatagramDelivery::MainThread);
  server.SetOnRead([&](const uint8_t*, size_t) {
    ++handled;
    gate.wait();
  });
  std::thread worker([&] {
    while (!loop.Running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Activated from the worker once the loop runs; BoundPort then names the port to send to on
    // loopback.
    server.Activate();
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(server.BoundPort());
    const uint8_t byte = 1;
    // Paced, so the socket's own buffer never fills: what is lost, the listener dropped.
    for (int i = 0; i < 2000; ++i) {
      ::sendto(fd, &byte, 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      if (i % 10 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ::close(fd);
    // The main thread is stuck in the first handler, yet the listener read
    // on: 256 waited (the one in the handler among them), the rest dropped.
    EXPECT_TRUE(WaitUntilTrue([&] { return server.DroppedDatagrams() == 2000 - 256; }));
    // Only the first handler has run; it is still waiting on the gate.
    EXPECT_EQ(handled, 1);
    open.set_value();
    // Opening the gate lets the 255 waiting datagrams run one after another, 256 with the first.
    EXPECT_TRUE(WaitUntilTrue([&] { return handled == 256; }));
    server.Deactivate();
    loop.Quit();
  });
  loop.Run();
  worker.join();
  // Each of the 2000 datagrams was either dropped or handled, with none lost elsewhere.
  EXPECT_EQ(server.DroppedDatagrams() + static_cast<uint64_t>(handled), 2000u);
}

TEST(WorkerThread, CarriesItsNameTerminateCutsAWaitShortAndKeepsAnEscapedError) {
  struct Sleeper : Thread {
    Sleeper() : Thread("sleeper of a long job name") {}
    void Execute() override {
      // Terminate cuts this 30 s wait short; the throw after it escapes Execute and is kept as
      // FatalMessage.
      WaitTerminated(std::chrono::seconds(30));
      throw std::runtime_error("boom");
    }
    ~Sleeper() override { TerminateAndWait(); }
  } t;
  t.Start();
  // Polls up to 5 s (500 times 10 ms) for a nonzero id, which the /proc path needs.
  for (int i = 0; i < 500 && t.ThreadID() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // What top -H and debuggers show: the name, cut to the 15 bytes Linux keeps.
  std::ifstream comm("/proc/self/task/" + std::to_string(t.ThreadID()) + "/comm");
  std::string name;
  std::getline(comm, name);
  // "sleeper of a long job name" cut to 15 bytes gives "sleeper of a lo".
  EXPECT_EQ(name, "sleeper of a lo");
  auto start = std::chrono::steady_clock::now();
  t.TerminateAndWait();
  // Far under the 30 s wait, so TerminateAndWait did cut it short.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(t.Finished());
  EXPECT_EQ(t.FatalMessage(), "boom");
}

TEST(CodePage, RoundTripsWindows1252) {
  std::string bytes = "Gr\xfc\xdf \x80 \x93x\x94";
  std::string utf8 = Win1252ToUtf8(bytes);
  // Byte by byte: 0xFC becomes ü, 0xDF ß, 0x80 €, 0x93 and 0x94 the curly quotes, and the ASCII
  // bytes stay as they are.
  EXPECT_EQ(utf8, "Grüß € “x”");
  EXPECT_EQ(Utf8ToWin1252(utf8), bytes);
  // Each of the two three-byte characters outside the code page becomes a single '?'.
  EXPECT_EQ(Utf8ToWin1252("日本"), "??");
}

TEST(CodePage, FiveBytesWithoutACharacterRoundTrip) {
  // These five bytes have no character, yet they still come back unchanged, as does every byte
  // from 1 to 255 in one string.
  const std::string bytes = "\x81\x8d\x8f\x90\x9d";
  EXPECT_EQ(Utf8ToWin1252(Win1252ToUtf8(bytes)), bytes);
  std::string all;
  for (int b = 1; b < 256; ++b) all += static_cast<char>(b);
  EXPECT_EQ(Utf8ToWin1252(Win1252ToUtf8(all)), all);
}

TEST(CodePage, OverlongAndInvalidUtf8IsNotACharacter) {
  struct Case {
    const char* utf8;
    const char* win1252;
  } cases[] = {
      {"\xc0\xaf", "??"},                 // overlong '/'
      {"\xe0\x80\xaf", "?"},              // overlong '/' in three bytes
      {"\xf0\x80\x80\xaf", "?"},          // and in four
      {"\xc1\xbf", "??"},                 // overlong DEL
      {"\xed\xa0\x80", "?"},              // a surrogate
      {"\xf4\x90\x80\x80", "?"},          // past U+10FFFF
      {"\xf8\x88\x80\x80\x80", "?????"},  // five-byte form
      {"a\xc3", "a?"},                    // cut short at the end
      {"\xc3(", "?("},                    // continuation missing
      {"\x80x", "?x"},                    // stray continuation
      {"\xc2\x81\xc3\xa9/", "\x81\xe9/"},  // valid ones still convert
  };
  // How many '?' a bad sequence yields depends on its form, as the table shows: two for an
  // overlong two-byte one, one for the three- and four-byte ones and the surrogate, five for the
  // five-byte form.
  for (const auto& c : cases) EXPECT_EQ(Utf8ToWin1252(c.utf8), c.win1252) << c.utf8;
}

TEST(ServiceMessages, StopMulticastIsACaseSensitivePrefixOfThirteen) {
  // Only the first 13 bytes are compared, so trailing text passes while lower case or a shorter
  // string does not.
  EXPECT_TRUE(IsStopMulticastText("STOPMULTICAST"));
  EXPECT_TRUE(IsStopMulticastText("STOPMULTICAST now"));
  EXPECT_FALSE(IsStopMulticastText("stopmulticast"));
  EXPECT_FALSE(IsStopMulticastText("STOPMULTICAS"));
  EXPECT_FALSE(IsStopMulticastText(""));
}
