#include "control/CommandSession.h"

#include <filesystem>

#include "common/ClientSettings.h"
#include "common/EventSource.h"
#include "common/ServiceLog.h"
#include "common/StatusLine.h"
#include "control/ClientHost.h"
#include "control/ConnectionMonitor.h"
#include "platform/net/TcpClient.h"
#include "platform/system/CodePage.h"

namespace fs = std::filesystem;

namespace {

// An answer could not be sent: the connection is gone, so is the session.
class AnswerFailedError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A receive buffer grown by one big frame is given back rather than kept.
constexpr size_t KeptFrameCapacity = 1024 * 1024;

}  // namespace

std::unique_ptr<CommandSession> CommandSession::CreateIt(TcpClient& pclient, ClientHost& host) {
  std::unique_ptr<CommandSession> session(new CommandSession(pclient, host));
  session->Start();
  return session;
}

CommandSession::CommandSession(TcpClient& pclient, ClientHost& host)
    : Thread("session", ThreadPriority::AboveNormal), lclient(pclient), lhost(host) {}

CommandSession::~CommandSession() { TerminateAndWait(); }

std::string CommandSession::SoundsFolder() const { return Settings.AppFolder.get() + "sounds/"; }

void CommandSession::Execute() {
  StreamedFile::RemoveLeftovers(SoundsFolder());
  try {
    Serve();
  } catch (...) {
    LogLine("ClientThread: the session ended on an unexpected error");
  }
  // A session that ends while the connection stays open would leave the
  // client connected but deaf: close it, so the monitor connects afresh.
  if (!Terminated() && lclient.Connected()) lclient.Disconnect(true);
  clstream.Discard();
}

void CommandSession::Serve() {
  std::string frame;
  while (lclient.Connected() && !Terminated()) {
    try {
      ReadFrame(lclient, frame);
    } catch (const FrameError& e) {
      // Whatever follows such a length cannot be trusted: drop the connection
      // so the monitor starts afresh.
      LogLine(std::string("TCP: ") + e.what());
      lclient.Disconnect(true);
      return;
    } catch (const TcpPeerLostError& e) {
      // Nothing else would say why the client went quiet and reconnects.
      LogLine(std::string("TCP: Connection lost, the server stopped answering: ") + e.what());
      return;
    } catch (const std::exception&) {
      return;
    }
    if (!lclient.Connected()) return;
    try {
      HandleFrame(frame);
    } catch (const AnswerFailedError&) {
      return;
    } catch (const std::exception& e) {
      LogLine(std::string("ClientThread: ") + e.what());
    }
    if (frame.capacity() > KeptFrameCapacity) std::string().swap(frame);
  }
}

void CommandSession::HandleFrame(const std::string& payload) {
  switch (ClassifyFrame(payload)) {
    case FrameKind::MulticastCommand:
      HandleMulticast(payload);
      break;
    case FrameKind::DataCommand:
      HandleDataCommand(payload);
      break;
    case FrameKind::DataFrame:
      // Bitmaps are never shown or stored, so only a file transfer keeps data.
      if (currentformat == SessionDataKind::AudioFile) clstream.Append(payload);
      break;
  }
}

void CommandSession::HandleMulticast(std::string_view payload) {
  const MulticastRequest& r = multicastvalues.Take(payload, LogLine);
  lhost.RecordMulticastRequest(r);
}

void CommandSession::HandleDataCommand(std::string_view payload) {
  if (currentformat == SessionDataKind::AudioFile && EndsTransfer(payload)) EndTransfer();
  auto word = CommandWord(payload);
  if (!word) return;
  // A command word without an end marker ends the wait for a file unstored.
  clstream.Discard();
  receivingfile = false;
  currentformat = SessionDataKind::Text;
  if (*word == "BITMAP") {
    currentformat = SessionDataKind::Bitmap;
  } else if (*word == "STOP") {
    lhost.StopFile();
  } else if (*word == "WELCOME") {
    Answer(IdentityPayload(Settings.ComputerName.get()));
  } else if (*word == "AUDIOFILE") {
    AudioFile(payload);
  }
}

void CommandSession::EndTransfer() {
  const std::string path = SoundsFolder() + Win1252ToUtf8(currentfilename);
  bool stored = true;
  try {
    clstream.Commit(path);
  } catch (const std::exception& e) {
    const std::string text = std::string("ClientThread: Unable to store streamed file: ") + LogSafe(e.what());
    LogLine(text);
    // A read-only or full folder: the server is told nothing, so say it where
    // an administrator looks first.
    EventLogError(text);
    stored = false;
  }
  receivingfile = false;
  currentformat = SessionDataKind::Text;
  if (stored) lhost.PlayFile(path, currentfilename, false);
}

void CommandSession::AudioFile(std::string_view payload) {
  receivingfile = true;
  clstream.Discard();
  auto name = AttributeValue(payload, "FILENAME");
  if (!name || name->empty()) {
    receivingfile = false;
    return;
  }
  const std::string diskName = Win1252ToUtf8(*name);
  if (!IsPlainFileName(diskName)) {
    // Names from the server never reach outside the sounds folder.
    LogLine("TCP: Refused file name: " + LogSafe(diskName));
    receivingfile = false;
    return;
  }
  currentfilename = *name;
  auto sizeText = AttributeValue(payload, "FILESIZE");
  if (!sizeText || sizeText->empty()) {
    receivingfile = false;
    return;
  }
  int32_t filesize = 0;
  if (!ParseInt32(*sizeText, filesize)) {
    LogLine("TCP: Invalid file size received: " + LogSafe(Win1252ToUtf8(*sizeText)));
    receivingfile = false;
    return;
  }
  const std::string shownName = LogSafe(diskName);
  LogLine("TCP: Server requested to play: " + shownName);

  const std::string folder = SoundsFolder();
  std::error_code ec;
  fs::create_directories(folder, ec);
  const std::string path = folder + diskName;
  const fs::file_status found = fs::symlink_status(path, ec);
  if (!fs::exists(found)) {
    LogLine("TCP: Streaming file from server: " + shownName);
    clstream.Begin(folder);
    try {
      Answer(FileNotFoundAnswer);
    } catch (const AnswerFailedError&) {
      // The next read finds the broken connection.
    }
    currentformat = SessionDataKind::AudioFile;
    return;
  }
  const uintmax_t size = fs::is_regular_file(path, ec) ? fs::file_size(path, ec) : 0;
  if (!ec && static_cast<int64_t>(size) == static_cast<int64_t>(filesize)) {
    LogLine("TCP: Playing local file: " + shownName);
    Answer(FileFoundAnswer);
    receivingfile = false;
    lhost.PlayFile(path, *name, true);
    return;
  }
  // A wrong-size copy stays until the streamed file takes its place: a
  // transfer that fails (full disk, read-only folder) must not also cost the
  // file the client had. Anything but a plain file would block that rename.
  if (!fs::is_regular_file(found)) fs::remove(path, ec);
  LogLine("TCP: Local copy invalid. Streaming file from server: " + shownName);
  clstream.Begin(folder);
  Answer(FileNotFoundAnswer);
  receivingfile = false;
  currentformat = SessionDataKind::AudioFile;
}

void CommandSession::Answer(std::string_view payload) {
  try {
    WriteFrame(lclient, ConnectionWriteLock, payload);
  } catch (const std::exception& e) {
    throw AnswerFailedError(e.what());
  }
}
