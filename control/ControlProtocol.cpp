#include "control/ControlProtocol.h"

#include <algorithm>
#include <charconv>
#include <climits>

#include "common/ServiceLog.h"
#include "platform/system/CodePage.h"

namespace {

constexpr std::string_view MulticastTag = "<MULTICAST";
constexpr std::string_view DataTag = "<DATA ";
// Bytes of a payload taken per read: a lying length costs no more than this
// before the connection shows it has nothing behind it.
constexpr size_t ReadSlice = 1024 * 1024;

}  // namespace

void PutFrameLength(char head[4], size_t length) {
  const uint32_t n = static_cast<uint32_t>(length);
  head[0] = static_cast<char>(n >> 24);
  head[1] = static_cast<char>(n >> 16);
  head[2] = static_cast<char>(n >> 8);
  head[3] = static_cast<char>(n);
}

void WriteFrameLocked(TcpStream& connection, std::string_view payload) {
  std::string frame(4, '\0');
  PutFrameLength(frame.data(), payload.size());
  frame.append(payload);
  connection.WriteBuffer(frame.data(), frame.size());
}

void WriteFrame(TcpStream& connection, std::mutex& writeLock, std::string_view payload) {
  std::lock_guard<std::mutex> g(writeLock);
  WriteFrameLocked(connection, payload);
}

void ReadFrame(TcpStream& connection, std::string& payload) {
  TcpByteSource source(connection);
  ReadFrame(source, payload);
}

void ByteSource::ReadBytes(void* data, size_t size) {
  auto p = static_cast<char*>(data);
  while (size > 0) {
    const size_t n = ReadSome(p, size);
    p += n;
    size -= n;
  }
}

size_t FrameLength(const unsigned char head[4]) {
  const int32_t length =
      static_cast<int32_t>((uint32_t{head[0]} << 24) | (uint32_t{head[1]} << 16) |
                           (uint32_t{head[2]} << 8) | uint32_t{head[3]});
  if (length < 0 || length > MaxFrameLength) {
    throw FrameError("Invalid frame length received: " + std::to_string(length));
  }
  return static_cast<size_t>(length);
}

void ReadFrame(ByteSource& source, std::string& payload) {
  unsigned char head[4];
  source.ReadBytes(head, sizeof head);
  const size_t want = FrameLength(head);
  payload.clear();
  size_t have = 0;
  while (have < want) {
    size_t step = std::min(ReadSlice, want - have);
    payload.resize(have + step);
    source.ReadBytes(payload.data() + have, step);
    have += step;
  }
}

static_assert(MulticastTag.size() <= FrameKindBytes && DataTag.size() <= FrameKindBytes);

FrameKind ClassifyFrame(std::string_view payload) {
  if (payload.starts_with(MulticastTag)) return FrameKind::MulticastCommand;
  if (payload.starts_with(DataTag)) return FrameKind::DataCommand;
  return FrameKind::DataFrame;
}

std::optional<std::string> AttributeValue(std::string_view payload, std::string_view name) {
  std::string key(name);
  key += "=\"";
  size_t at = payload.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  size_t start = at + key.size();
  size_t end = payload.find('"', start);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(payload.substr(start, end - start));
}

std::optional<std::string> CommandWord(std::string_view payload) {
  size_t first = payload.find('"');
  if (first == std::string_view::npos) return std::nullopt;
  size_t second = payload.find('"', first + 1);
  if (second == std::string_view::npos || second == first + 1) return std::nullopt;
  return std::string(payload.substr(first + 1, second - first - 1));
}

bool EndsTransfer(std::string_view payload) {
  return payload.find("STATUS=\"") != std::string_view::npos;
}

bool ParseInt32(std::string_view text, int32_t& value) {
  if (text.empty()) return false;
  // from_chars takes no leading '+'; a written plus sign is still a number.
  if (text.front() == '+') {
    text.remove_prefix(1);
    if (text.empty() || text.front() == '-') return false;
  }
  int32_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 10);
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  value = v;
  return true;
}

std::string IdentityPayload(const std::string& computerName) {
  return "<DATA CLIENTID=\"" + Utf8ToWin1252(computerName) + "\">";
}

namespace {

bool IsAsciiUpperEqual(std::string_view text, std::string_view upper) {
  return text.size() == upper.size() &&
         std::equal(text.begin(), text.end(), upper.begin(), [](char c, char u) {
           return (c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c) == u;
         });
}

// Windows opens a device instead of a file for these, whatever follows the
// first dot and in any letter case: "nul.mp3" is the null device there.
bool IsWindowsDeviceName(std::string_view name) {
  std::string_view base = name.substr(0, name.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  for (std::string_view device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"})
    if (IsAsciiUpperEqual(base, device)) return true;
  // COM0-9 and LPT0-9, also with the superscript digits Windows counts as ports.
  for (std::string_view port : {"COM", "LPT"}) {
    if (base.size() < 4 || !IsAsciiUpperEqual(base.substr(0, 3), port)) continue;
    const std::string_view number = base.substr(3);
    if (number.size() == 1 && number[0] >= '0' && number[0] <= '9') return true;
    for (std::string_view superscript : {"\xc2\xb9", "\xc2\xb2", "\xc2\xb3"})
      if (number == superscript) return true;
  }
  return false;
}

}  // namespace

// The same answer on both editions, so a site that moves its server's files
// from one to the other sees the same names accepted: whatever Windows cannot
// store as a plain file in the folder itself is refused on Linux too.
bool IsPlainFileName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // Folder separators, drive letters and streams (':'), wildcards and the
  // other characters Windows keeps out of names, and control characters.
  for (const char c : name) {
    if (static_cast<unsigned char>(c) < 0x20) return false;
    if (std::string_view("/\\:*?\"<>|").find(c) != std::string_view::npos) return false;
  }
  // Windows drops trailing dots and spaces: "x.mp3." would be another
  // file's name there, and "..." the folder itself.
  if (name.back() == '.' || name.back() == ' ') return false;
  return !IsWindowsDeviceName(name);
}

const MulticastRequest& MulticastMemory::Take(std::string_view payload, const LogFn& log) {
  if (auto v = AttributeValue(payload, "COMMAND")) last_.command = *v;
  if (auto v = AttributeValue(payload, "ADDRESS")) last_.address = *v;
  struct Number {
    const char* name;
    int32_t& field;
    const char* complaint;
  };
  Number numbers[] = {{"PORT", last_.port, "Invalid port received: "},
                      {"VOLUME", last_.volume, "Invalid volume received: "},
                      {"PRIORITY", last_.priority, "Invalid priority received: "}};
  for (auto& n : numbers) {
    auto v = AttributeValue(payload, n.name);
    if (!v) continue;
    if (!ParseInt32(*v, n.field)) {
      n.field = -1;
      log(n.complaint + LogSafe(Win1252ToUtf8(std::string(payload))));
    }
  }
  return last_;
}
