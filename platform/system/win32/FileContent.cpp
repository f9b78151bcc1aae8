#include "platform/system/FileContent.h"

#include <windows.h>

#include "platform/system/win32/WideText.h"

namespace {
// A handle closed with its owner.
class FileHandle {
 public:
  explicit FileHandle(HANDLE h) : h_(h) {}
  ~FileHandle() {
    if (Valid()) ::CloseHandle(h_);
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  bool Valid() const { return h_ != INVALID_HANDLE_VALUE; }
  HANDLE Get() const { return h_; }

 private:
  HANDLE h_;
};

// The writer (the settings program, an editor) may replace or delete the
// file while we read: share everything.
constexpr DWORD ShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// 100 ns ticks since 1601 to nanoseconds since 1970.
int64_t Nanoseconds(LARGE_INTEGER t) {
  constexpr int64_t EpochDifference = 116444736000000000LL;
  return (t.QuadPart - EpochDifference) * 100;
}
}  // namespace

std::optional<std::string> ReadRegularFile(const std::string& path, std::size_t maxBytes) {
  // A folder does not open without backup semantics; a pipe or device is
  // turned away by its type before anything is read.
  FileHandle f(::CreateFileW(WideFromUtf8(path).c_str(), GENERIC_READ, ShareAll, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!f.Valid() || ::GetFileType(f.Get()) != FILE_TYPE_DISK) return std::nullopt;
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(f.Get(), &size) || size.QuadPart < 0 ||
      static_cast<uint64_t>(size.QuadPart) > maxBytes)
    return std::nullopt;
  std::string content;
  char buf[8192];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(f.Get(), buf, sizeof buf, &n, nullptr)) return std::nullopt;
    if (n == 0) break;
    content.append(buf, n);
    if (content.size() > maxBytes) return std::nullopt;
  }
  return content;
}

std::optional<FileStamp> StampOfFile(const std::string& path) {
  // No access rights asked: the stamp is read even while another program
  // holds the file open for writing. Links are followed.
  FileHandle f(::CreateFileW(WideFromUtf8(path).c_str(), FILE_READ_ATTRIBUTES, ShareAll, nullptr,
                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!f.Valid()) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(f.Get(), &info)) return std::nullopt;
  FileStamp s;
  s.device = info.dwVolumeSerialNumber;
  s.inode = (uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  s.size = static_cast<int64_t>((uint64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
  s.regular = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
  FILE_BASIC_INFO basic{};
  if (::GetFileInformationByHandleEx(f.Get(), FileBasicInfo, &basic, sizeof basic)) {
    s.mtimeNs = Nanoseconds(basic.LastWriteTime);
    s.ctimeNs = Nanoseconds(basic.ChangeTime);
  } else {
    LARGE_INTEGER t{};
    t.LowPart = info.ftLastWriteTime.dwLowDateTime;
    t.HighPart = static_cast<LONG>(info.ftLastWriteTime.dwHighDateTime);
    s.mtimeNs = s.ctimeNs = Nanoseconds(t);
  }
  return s;
}
