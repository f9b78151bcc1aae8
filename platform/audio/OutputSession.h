#pragma once
// Inside platform/audio: the open output and the streams made on it, behind
// AudioOutput and LiveStream. One per process, built after the engine so that
// it is gone before the engine at exit.
//
// Threads: every call from any thread, under one lock (waits for a stream's
// decoder thread happen outside it). Nothing throws except std::bad_alloc.
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/audio/AudioEngine.h"
#include "platform/audio/LiveStream.h"
#include "platform/audio/UserStream.h"

struct LiveStream::Slot {
  std::unique_ptr<UserStream> decoder;  // null once the stream has ended; under the session lock
  LiveStream::Figures last;             // what the decoder last told, kept once it has gone
  bool playing = false;                 // attached to the device; under the session lock
};

class OutputSession {
 public:
  static OutputSession& Instance();

  AudioError Open(int deviceNumber, int rate);
  // Ends every stream: their read functions are no longer called once it returns.
  void Close();
  bool IsOpen();

  std::shared_ptr<LiveStream::Slot> AddStream(LiveStream::Source source, AudioError& error);
  LiveStream::Figures CurrentFigures(const LiveStream::Slot& slot);
  AudioError Play(LiveStream::Slot& slot);
  void Stop(LiveStream::Slot& slot);
  // Ends the stream and waits for its decoder thread.
  void Remove(const std::shared_ptr<LiveStream::Slot>& slot);
  StreamState State(const LiveStream::Slot& slot);
  StreamState WaitUntilInactive(const LiveStream::Slot& slot, std::chrono::milliseconds limit);
  void CancelWait(const LiveStream::Slot& slot);

  void FailNextOpens(int count, AudioError error);
  int PendingOpenFailures() const { return forcedFailures_; }

 private:
  OutputSession() { AudioEngine::Instance(); }

  std::mutex lock_;
  std::shared_ptr<AudioDevice> device_;  // null: no output open
  std::vector<std::shared_ptr<LiveStream::Slot>> streams_;
  std::atomic<int> forcedFailures_{0};
  std::atomic<AudioError> forcedError_{AudioError::None};
};
