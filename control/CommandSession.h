#pragma once
// The command session of one server connection: reads the server's frames one
// at a time and carries them out - multicast requests into the request list,
// the identity answer, sound files played from the sounds folder or streamed
// by the server and stored there, and stopping playback.
//
// Threads: the connection monitor calls Create, Terminate, WaitFor,
// ReceivingFile and destroys the session (after the connection is closed, so
// the blocked read has returned). Execute runs on the session's own thread;
// it is the connection's only reader and the host's only caller of
// RecordMulticastRequest, PlayFile and StopFile. Failures are logged and never
// leave the thread.
#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "control/ControlProtocol.h"
#include "control/FrameReader.h"
#include "control/StreamedFile.h"
#include "platform/thread/Thread.h"

// What the data frames that follow a command carry.
enum class SessionDataKind { Bitmap, Text, AudioFile };

class ClientHost;
class ServerConnection;
class TcpClient;

class CommandSession : public Thread {
 public:
  // Creates the session on the connected server connection and starts it.
  // `connection` and `host` must outlive the session.
  static std::unique_ptr<CommandSession> Create(ServerConnection& connection, ClientHost& host);
  ~CommandSession() override;

  // Set while the session waits for a streamed file that was absent: the
  // monitor holds back its keep-alive meanwhile. Written by the session only.
  bool ReceivingFile() const { return receivingFile_; }

 protected:
  void Execute() override;

 private:
  CommandSession(ServerConnection& connection, ClientHost& host);
  // Reads and handles frames until the connection ends or termination is asked.
  void Serve();
  // The payload of a data frame, for a transfer under way or for nothing.
  void TakeData();
  void HandleMulticast(std::string_view payload);
  void HandleDataCommand(std::string_view payload);
  void EndTransfer();
  // The server offers a sound file: play the local copy or have it streamed.
  void HandleFileOffer(std::string_view payload);
  void PlayLocalCopy(const std::string& path, const std::string& wireName,
                     const std::string& shownName);
  void StreamAbsentFile(const std::string& folder, const std::string& shownName);
  void StreamReplacement(const std::string& folder, const std::string& path,
                         const std::string& shownName);
  // Sends an answer; a failure ends the session.
  void Answer(std::string_view payload);
  std::string SoundsFolder() const;

  ServerConnection& connection_;
  TcpClient& client_;
  ClientHost& host_;
  std::atomic<bool> receivingFile_{false};
  SessionDataKind dataKind_ = SessionDataKind::Bitmap;
  // The streamed file's name as the server wrote it (wire code page).
  std::string transferName_;
  TcpByteSource source_;
  // Outlives the transfer, which may hold pieces of the reader's buffer.
  FrameReader reader_;
  StreamedFile transfer_;
  MulticastMemory multicastMemory_;
};
