#include "control/CommandSession.h"

#include <filesystem>
#include <optional>

#include "common/ClientSettings.h"
#include "common/EventSource.h"
#include "common/ServiceLog.h"
#include "common/StatusLine.h"
#include "control/ClientHost.h"
#include "control/ServerConnection.h"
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

// A sound file as the server offers it.
struct FileOffer {
  std::string wireName;  // wire code page, as the server spells it
  std::string diskName;  // UTF-8, a plain name in the sounds folder
  int32_t size = 0;
};

// The offer in an AUDIOFILE command; nothing (and the reason logged where an
// operator would look for it) when it names no usable file.
std::optional<FileOffer> ReadFileOffer(std::string_view payload) {
  FileOffer offer;
  auto name = AttributeValue(payload, "FILENAME");
  if (!name || name->empty()) return std::nullopt;
  offer.diskName = Win1252ToUtf8(*name);
  if (!IsPlainFileName(offer.diskName)) {
    // Names from the server never reach outside the sounds folder.
    LogLine("TCP: Refused file name: " + LogSafe(offer.diskName));
    return std::nullopt;
  }
  offer.wireName = *name;
  auto sizeText = AttributeValue(payload, "FILESIZE");
  if (!sizeText || sizeText->empty()) return std::nullopt;
  if (!ParseInt32(*sizeText, offer.size)) {
    LogLine("TCP: Invalid file size received: " + LogSafe(Win1252ToUtf8(*sizeText)));
    return std::nullopt;
  }
  return offer;
}

// Whether the file at `path` is one we may play for an offer of `size` bytes.
bool LocalCopyMatches(const std::string& path, int32_t size) {
  std::error_code ec;
  const uintmax_t have = fs::is_regular_file(path, ec) ? fs::file_size(path, ec) : 0;
  return !ec && static_cast<int64_t>(have) == static_cast<int64_t>(size);
}

}  // namespace

std::unique_ptr<CommandSession> CommandSession::Create(ServerConnection& connection,
                                                       ClientHost& host) {
  std::unique_ptr<CommandSession> session(new CommandSession(connection, host));
  session->Start();
  return session;
}

CommandSession::CommandSession(ServerConnection& connection, ClientHost& host)
    : Thread("session", ThreadPriority::AboveNormal),
      connection_(connection),
      client_(connection.Client()),
      host_(host),
      source_(client_),
      reader_(source_) {
  // File data is written straight from the reader's buffer, gathered into
  // as few writes as one buffer allows.
  reader_.BeforeReuse([this] { transfer_.Flush(); });
}

CommandSession::~CommandSession() {
  TerminateAndWait();
}

std::string CommandSession::SoundsFolder() const {
  return Settings.AppFolder.get() + "sounds/";
}

void CommandSession::Execute() {
  try {
    StreamedFile::RemoveLeftovers(SoundsFolder());
    Serve();
  } catch (const std::exception&) {
    LogLine("ClientThread: the session ended on an unexpected error");
  }
  // A session that ends while the connection stays open would leave the
  // client connected but deaf: close it, so the monitor connects afresh.
  if (!Terminated() && client_.Connected()) client_.Disconnect(true);
  transfer_.Discard();
}

void CommandSession::Serve() {
  std::string frame;
  while (client_.Connected() && !Terminated()) {
    FrameKind kind = FrameKind::DataFrame;
    try {
      reader_.NextFrame();
      kind = ClassifyFrame(reader_.Peek(FrameKindBytes));
      // File data goes on as it arrives; only commands are read whole.
      if (kind == FrameKind::DataFrame) {
        TakeData();
      } else {
        reader_.ReadPayload(frame);
      }
    } catch (const FrameError& e) {
      // Whatever follows such a length cannot be trusted: drop the connection
      // so the monitor starts afresh.
      LogLine(std::string("TCP: ") + e.what());
      client_.Disconnect(true);
      return;
    } catch (const TcpPeerLostError& e) {
      // Nothing else would say why the client went quiet and reconnects.
      LogLine(std::string("TCP: Connection lost, the server stopped answering: ") + e.what());
      return;
    } catch (const TcpError&) {
      // The server closed, or we did: the monitor notices and reconnects.
      return;
    }
    if (!client_.Connected()) return;
    if (kind == FrameKind::DataFrame) continue;
    try {
      if (kind == FrameKind::MulticastCommand) {
        HandleMulticast(frame);
      } else {
        HandleDataCommand(frame);
      }
    } catch (const AnswerFailedError&) {
      // The connection is gone; the monitor notices and reconnects.
      return;
    } catch (const std::exception& e) {
      // One frame we could not carry out must not cost the connection.
      LogLine(std::string("ClientThread: ") + e.what());
    }
    if (frame.capacity() > KeptFrameCapacity) std::string().swap(frame);
  }
}

void CommandSession::TakeData() {
  // Bitmaps are never shown or stored, so only a file transfer keeps data.
  // A frame cut short by a lost connection is no loss: the transfer it
  // belonged to is dropped with the session.
  for (std::string_view piece = reader_.NextPiece(); !piece.empty(); piece = reader_.NextPiece()) {
    if (dataKind_ == SessionDataKind::AudioFile) transfer_.AppendLater(piece);
  }
}

void CommandSession::HandleMulticast(std::string_view payload) {
  const MulticastRequest& r = multicastMemory_.Take(payload, LogLine);
  host_.RecordMulticastRequest(r);
}

void CommandSession::HandleDataCommand(std::string_view payload) {
  if (dataKind_ == SessionDataKind::AudioFile && EndsTransfer(payload)) EndTransfer();
  auto word = CommandWord(payload);
  if (!word) return;
  // A command word without an end marker ends the wait for a file unstored.
  transfer_.Discard();
  receivingFile_ = false;
  dataKind_ = SessionDataKind::Text;
  if (*word == "BITMAP") {
    dataKind_ = SessionDataKind::Bitmap;
  } else if (*word == "STOP") {
    host_.StopFile();
  } else if (*word == "WELCOME") {
    Answer(IdentityPayload(Settings.ComputerName.get()));
  } else if (*word == "AUDIOFILE") {
    HandleFileOffer(payload);
  }
}

void CommandSession::EndTransfer() {
  const std::string path = SoundsFolder() + Win1252ToUtf8(transferName_);
  bool stored = true;
  try {
    transfer_.Commit(path);
  } catch (const std::runtime_error& e) {
    const std::string text =
        std::string("ClientThread: Unable to store streamed file: ") + LogSafe(e.what());
    LogLine(text);
    // A read-only or full folder: the server is told nothing, so say it where
    // an administrator looks first.
    EventLogError(text);
    stored = false;
  }
  receivingFile_ = false;
  dataKind_ = SessionDataKind::Text;
  if (stored) host_.PlayFile(path, transferName_, false);
}

void CommandSession::HandleFileOffer(std::string_view payload) {
  // Raised before any answer, so that no keep-alive slips in ahead of it.
  receivingFile_ = true;
  transfer_.Discard();
  const std::optional<FileOffer> offer = ReadFileOffer(payload);
  if (!offer) {
    receivingFile_ = false;
    return;
  }
  transferName_ = offer->wireName;
  const std::string shownName = LogSafe(offer->diskName);
  LogLine("TCP: Server requested to play: " + shownName);

  const std::string folder = SoundsFolder();
  std::error_code ec;
  fs::create_directories(folder, ec);
  const std::string path = folder + offer->diskName;
  if (!fs::exists(fs::symlink_status(path, ec))) {
    StreamAbsentFile(folder, shownName);
  } else if (LocalCopyMatches(path, offer->size)) {
    PlayLocalCopy(path, offer->wireName, shownName);
  } else {
    StreamReplacement(folder, path, shownName);
  }
}

void CommandSession::PlayLocalCopy(const std::string& path, const std::string& wireName,
                                   const std::string& shownName) {
  LogLine("TCP: Playing local file: " + shownName);
  Answer(FileFoundAnswer);
  receivingFile_ = false;
  host_.PlayFile(path, wireName, true);
}

// The keep-alive stays held back (receivingFile_) until the file has arrived.
void CommandSession::StreamAbsentFile(const std::string& folder, const std::string& shownName) {
  LogLine("TCP: Streaming file from server: " + shownName);
  transfer_.Begin(folder);
  try {
    Answer(FileNotFoundAnswer);
  } catch (const AnswerFailedError&) {
    // The next read finds the broken connection.
  }
  dataKind_ = SessionDataKind::AudioFile;
}

// A wrong-size copy stays until the streamed file takes its place: a transfer
// that fails (full disk, read-only folder) must not also cost the file the
// client had.
void CommandSession::StreamReplacement(const std::string& folder, const std::string& path,
                                       const std::string& shownName) {
  std::error_code ec;
  // Anything but a plain file would block the streamed file's rename.
  if (!fs::is_regular_file(fs::symlink_status(path, ec))) fs::remove(path, ec);
  LogLine("TCP: Local copy invalid. Streaming file from server: " + shownName);
  transfer_.Begin(folder);
  Answer(FileNotFoundAnswer);
  receivingFile_ = false;
  dataKind_ = SessionDataKind::AudioFile;
}

void CommandSession::Answer(std::string_view payload) {
  try {
    connection_.Send(payload);
  } catch (const TcpError& e) {
    throw AnswerFailedError(e.what());
  }
}
