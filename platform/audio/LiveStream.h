#pragma once
// An MP3 stream pulled from a caller's read function and played on the open
// AudioOutput. The stream's decoder thread starts reading at once; playing
// attaches it to the device. A read returning 0 ends the stream: what it
// decoded plays out and the stream reports stopped.
//
// Threads: made, played, stopped and destroyed on one owner thread; State,
// WaitUntilInactive and CancelWait from any thread. The read function runs on
// the stream's decoder thread and may wait (about a second) for data. Nothing
// throws except std::bad_alloc.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/audio/AudioError.h"

enum class StreamState {
  Stopped,  // not played yet, played out, stopped, or ended by a close of the output
  Playing,
  Stalled,  // playing, but nothing decoded is left before the end of the stream
};

class LiveStream {
 public:
  // Fills `buffer` with up to `capacity` bytes and returns how many; 0 ends
  // the stream (so does a count above `capacity`). An exception from it ends
  // the stream too.
  using ReadFunction = std::function<std::size_t(uint8_t* buffer, std::size_t capacity)>;

  // What one call of a feed function delivers: `bytes` bytes into the buffer,
  // and how many bytes of the stream were lost on the way just before them
  // (the stream plays that much concealment in their place). Both 0 ends the
  // stream.
  struct Chunk {
    std::size_t bytes = 0;
    std::size_t lostBefore = 0;
  };
  using FeedFunction = std::function<Chunk(uint8_t* buffer, std::size_t capacity)>;
  // Bytes the source holds that the stream has not read yet: its share of
  // the lead. Called on the decoder thread.
  using HeldFunction = std::function<std::size_t()>;
  struct Source {
    FeedFunction feed;
    HeldFunction held;  // may be empty
    // Keeps the lead near where it settled at the start by playing up to
    // 0.2 % faster or slower: a sender's clock is never the sound card's.
    bool followLead = false;
  };

  // Null with NotOpen when no output is open.
  static std::unique_ptr<LiveStream> Create(ReadFunction read, AudioError& error);
  static std::unique_ptr<LiveStream> Create(Source source, AudioError& error);

  // How a live stream fares; any thread.
  struct Figures {
    double concealedMs = 0;  // played in place of lost data
    double leadMs = 0;       // decoded and undecoded audio ahead of the device, smoothed
    double driftPpm = 0;     // how much faster (+) the source runs than the device
  };
  Figures CurrentFigures() const;
  // Stops the stream and waits for its decoder thread (at most one read
  // function call): afterwards the read function is never called again.
  ~LiveStream();
  LiveStream(const LiveStream&) = delete;
  LiveStream& operator=(const LiveStream&) = delete;

  // Starts playing (harmless when playing); Handle when the output was closed
  // since the stream was made. Never fails for a device that is unusable:
  // the stream plays into nothing, in real time, until it is back.
  AudioError Play();
  // Returns once the device no longer plays the stream; what the device
  // queue held is dropped, unless the stream had played to its end.
  void Stop();
  StreamState State() const;
  // Waits until the stream is no longer active (played out, stopped, ended)
  // or CancelWait is called, at most `limit`; returns the state then. A
  // stream that is not playing returns at once.
  StreamState WaitUntilInactive(std::chrono::milliseconds limit) const;
  // Ends a WaitUntilInactive now, and for good: the stream takes no more
  // audio from its decoder.
  void CancelWait() const;

 private:
  friend class OutputSession;
  struct Slot;  // the stream's part of the output's state
  explicit LiveStream(std::shared_ptr<Slot> slot);
  std::shared_ptr<Slot> slot_;
};
