#pragma once
// The receiver of one multicast channel: joins the group, gathers the MP3
// payloads (raw, or behind 12 + 4 header bytes) in a FIFO and plays them in
// bursts through a pull stream of the audio library.
//
// Threads: Create, Terminate, WaitFor and the destructor on the owner's
// thread (the service thread). Execute on the receiver's own thread; the
// datagram handler on the multicast client's listener thread; the read
// procedure on the audio library's thread. Create throws only std::bad_alloc
// or std::system_error. A group outside 224.0.0.0/4 ends the thread at once;
// a group that cannot be joined leaves it idle until it is terminated.
#include <cstdint>
#include <memory>
#include <string>

#include "liveaudio/LiveStreamReceiver.h"
#include "platform/net/MulticastClient.h"

class MulticastChannelReceiver : public LiveStreamReceiver {
 public:
  // `sources`: who may be heard; none hears every sender.
  static std::unique_ptr<MulticastChannelReceiver> Create(
      const std::string& group, int32_t port, std::shared_ptr<LiveSourcePolicy> sources = nullptr);
  ~MulticastChannelReceiver() override;

 protected:
  void Execute() override;

 private:
  MulticastChannelReceiver(const std::string& group, int32_t port,
                           std::shared_ptr<LiveSourcePolicy> sources);
  void HandleDatagram(const uint8_t* data, size_t size);
  void CleanUp();

  std::string group_;  // as the server gave it, not checked until Execute
  int32_t port_;
  std::unique_ptr<MulticastClient> client_;
  // Re-joins the group when the senders to join for change; goes before client_.
  std::unique_ptr<LiveSourcePolicy::WatchHandle> sourcesWatch_;
  int32_t lastSeq_ = 0;  // listener thread only
};
