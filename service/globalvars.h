#pragma once
// Process-wide objects of the service: the multicast request list and its
// lock, and the shared file-playback output.
//
// Threads: multicastlist and every field of its entries only under
// multicastlock. RecordMulticastRequest runs on the command session's thread;
// everything else that touches the list on the service thread.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class TThread;
class TDXAudioOut;

struct TMulticastRec {
  std::string command;
  std::string address;
  int32_t port = 0;
  int32_t ttl = 0;
  int32_t volume = 0;
  int32_t priority = 0;
  bool active = false;
  bool updated = false;
  std::unique_ptr<TThread> mthread;  // the running receiver of this entry
};

extern std::vector<TMulticastRec> multicastlist;
extern std::mutex multicastlock;

// Channels live at once; a START beyond them is refused (logged) and leaves
// its entry inactive.
constexpr long MaxMulticastChannels = 256;

// Finds or appends the (address, port) entry and stores the request.
void RecordMulticastRequest(const std::string& command, const std::string& address, int32_t port,
                            int32_t volume, int32_t priority);

// The shared file-playback output, created by the service thread at start and
// released at exit; used by the command session.
extern std::unique_ptr<TDXAudioOut> FileOutput;
