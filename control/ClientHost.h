#pragma once
// What the connection monitor and the command session need from the program
// that hosts them: somewhere to record multicast requests, a file player, and
// a way to have every multicast receiver stopped when the connection is lost.
// The daemon's service module implements it; tests give their own.
//
// Threads: RecordMulticastRequest, PlayFile and StopFile are called by the
// command session's thread, one call at a time; MulticastConnectionLost by the
// monitor's thread. None of them throws to the caller.
#include <string>

struct MulticastRequest;

class ClientHost {
 public:
  virtual ~ClientHost() = default;

  // Stores the request for the host's own thread to act on; returns at once
  // (at most a short lock).
  virtual void RecordMulticastRequest(const MulticastRequest& request) = 0;

  // Stops what plays and plays the file at `path`; `wireName` (the server's
  // spelling of the name) gives its kind by its last three letters. With
  // `lookupDevice` the device is chosen by the SoundDeviceName setting.
  // Returns once playback has started or has been found impossible (logged).
  virtual void PlayFile(const std::string& path, const std::string& wireName,
                        bool lookupDevice) = 0;

  // Returns once playback has stopped; harmless when nothing plays.
  virtual void StopFile() = 0;

  // The server connection was lost: every multicast receiver is to stop. Only
  // hands the request over; returns at once.
  virtual void MulticastConnectionLost() = 0;
};
