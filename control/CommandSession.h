#pragma once
// The command session of one server connection: reads the server's frames one
// at a time and carries them out - multicast requests into the request list,
// the identity answer, sound files played from the sounds folder or streamed
// by the server and stored there, and stopping playback.
//
// Threads: the connection monitor calls CreateIt, Terminate, WaitFor, reads
// `receivingfile` and destroys the session (after the connection is closed,
// so the blocked read has returned). Execute runs on the session's own thread;
// it is the connection's only reader and the host's only caller of
// RecordMulticastRequest, PlayFile and StopFile. Failures are logged and never
// leave the thread.
#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "control/ControlProtocol.h"
#include "control/StreamedFile.h"
#include "platform/thread/Thread.h"

// What the data frames that follow a command carry.
enum class SessionDataKind { Bitmap, Text, AudioFile };

class ClientHost;
class TcpClient;

class CommandSession : public Thread {
 public:
  // Creates the session on the connected client and starts it. `host` must
  // outlive the session.
  static std::unique_ptr<CommandSession> CreateIt(TcpClient& pclient, ClientHost& host);
  ~CommandSession() override;

  bool stopped() const { return lstopped; }

  // Set while the session waits for a streamed file that was absent: the
  // monitor holds back its keep-alive meanwhile. Written by the session only.
  std::atomic<bool> receivingfile{false};

 protected:
  void Execute() override;

 private:
  CommandSession(TcpClient& pclient, ClientHost& host);
  // Reads and handles frames until the connection ends or termination is asked.
  void Serve();
  void HandleFrame(const std::string& payload);
  void HandleMulticast(std::string_view payload);
  void HandleDataCommand(std::string_view payload);
  void EndTransfer();
  void AudioFile(std::string_view payload);
  // Sends an answer; a failure ends the session.
  void Answer(std::string_view payload);
  std::string SoundsFolder() const;

  TcpClient& lclient;
  ClientHost& lhost;
  std::atomic<bool> lstopped{false};
  SessionDataKind currentformat = SessionDataKind::Bitmap;
  std::string currentfilename;  // as the server wrote it (wire code page)
  StreamedFile clstream;
  MulticastMemory multicastvalues;
};
