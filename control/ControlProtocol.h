#pragma once
// The server control protocol: length-prefixed frames, the kinds of message,
// and the rules that pick values out of a message.
//
// Threads: the functions hold no state of their own. WriteFrame may be called
// from several threads on one connection, each passing the connection's write
// lock (ServerConnection keeps the server connection's); ReadFrame from the
// connection's single reader. MulticastMemory belongs
// to one session. Errors: ReadFrame/WriteFrame throw TcpError (connection
// failures) and FrameError (a length no sane server sends).
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/net/TcpClient.h"

// A frame never carries more than this. A length above it (or a negative one)
// is taken as a broken or hostile peer rather than allocated.
constexpr int32_t MaxFrameLength = 64 * 1024 * 1024;

class FrameError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The 4-byte big-endian length field of a frame of `length` payload bytes.
void PutFrameLength(char head[4], size_t length);
// Sends one frame: 4-byte big-endian length, then the payload. Caller holds
// the connection's write lock.
void WriteFrameLocked(TcpStream& connection, std::string_view payload);
// Takes `writeLock`, then sends the frame whole so that writers never interleave.
void WriteFrame(TcpStream& connection, std::mutex& writeLock, std::string_view payload);
// Where frames come from: the connection, or bytes from anywhere else (tests,
// fuzzing) without a socket.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Blocks until at least one byte is there and takes what is, up to `size`
  // (> 0); returns how many. Throws at the end of the bytes or on a failure.
  virtual size_t ReadSome(void* data, size_t size) = 0;
  // Fills `data` with exactly `size` bytes or throws.
  void ReadBytes(void* data, size_t size);
};

class TcpByteSource : public ByteSource {
 public:
  explicit TcpByteSource(TcpStream& connection) : connection_(connection) {}
  size_t ReadSome(void* data, size_t size) override { return connection_.ReadSome(data, size); }

 private:
  TcpStream& connection_;
};

// The payload length in a frame's 4-byte length field; throws FrameError for
// a negative one or one above MaxFrameLength.
size_t FrameLength(const unsigned char head[4]);

// Blocks until a whole frame has arrived and returns its payload in `payload`
// (reusing its storage). Takes no byte beyond the frame. Reads in slices so
// that a length is never allocated before its bytes have arrived. Throws what
// the source throws, or FrameError.
void ReadFrame(ByteSource& source, std::string& payload);
// The same from a connection.
void ReadFrame(TcpStream& connection, std::string& payload);

enum class FrameKind { MulticastCommand, DataCommand, DataFrame };
FrameKind ClassifyFrame(std::string_view payload);
// ClassifyFrame looks at no more than this many first bytes of a payload.
constexpr size_t FrameKindBytes = 10;

// Value of NAME="value" at the first occurrence of NAME=" ; nothing when the
// text is absent or the closing quote is missing. An empty value is a value.
std::optional<std::string> AttributeValue(std::string_view payload, std::string_view name);
// The first quoted value of a data command; nothing when there are fewer than
// two quotes or the value is empty.
std::optional<std::string> CommandWord(std::string_view payload);
// True when the payload holds STATUS=" anywhere: such a data command ends a
// streamed file transfer.
bool EndsTransfer(std::string_view payload);

// Signed 32-bit decimal with an optional sign; false for anything else.
bool ParseInt32(std::string_view text, int32_t& value);

// The fixed answers, as sent on the wire.
constexpr std::string_view FileFoundAnswer = R"(<DATA RESPONSE="FILE FOUND">)";
constexpr std::string_view FileNotFoundAnswer = R"(<DATA RESPONSE="FILE NOT FOUND">)";
constexpr std::string_view KeepAlivePayload = R"(<DATA STATUS="PING">)";
// <DATA CLIENTID="name"> with the name in the wire code page.
std::string IdentityPayload(const std::string& computerName);

// A file name the server may use: a plain name inside the sounds folder on
// either edition. No folder part ('/', '\'), drive letter or stream (':'),
// not "." or "..", none of * ? " < > | nor a control character, no trailing
// dot or space, and not a Windows device name (CON, PRN, AUX, NUL, CONIN$,
// CONOUT$, COM0-9, LPT0-9, in any case, with or without an extension).
bool IsPlainFileName(std::string_view name);

struct MulticastRequest {
  std::string command;
  std::string address;
  int32_t port = 0;
  int32_t volume = 0;
  int32_t priority = 0;
};

// The multicast attribute values of one connection: an attribute missing from
// a command keeps the value it had in the previous command.
class MulticastMemory {
 public:
  using LogFn = std::function<void(const std::string&)>;
  // Takes the values of one multicast command; numbers that do not convert
  // become -1 and their line goes to `log`.
  const MulticastRequest& Take(std::string_view payload, const LogFn& log);
  const MulticastRequest& Last() const { return last_; }

 private:
  MulticastRequest last_;
};
