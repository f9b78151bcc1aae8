#include "platform/system/ReplacingFile.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>

#include "platform/system/win32/WideText.h"

namespace {
// How long a replacement waits for readers of the old file to close it.
constexpr std::chrono::milliseconds kReplaceRetryLimit{2000};
constexpr DWORD kReplaceRetryStep = 20;

// Six characters that make the temporary name unique among our own, as
// mkstemp's XXXXXX does; CREATE_NEW refuses a name that is taken.
std::string UniqueSuffix(unsigned attempt) {
  static std::atomic<uint64_t> counter{0};
  uint64_t x = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
               (uint64_t(::GetCurrentProcessId()) << 32) ^ (counter++ * 0x9E3779B97F4A7C15ull) ^
               attempt;
  static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string s;
  for (int i = 0; i < 6; ++i) {
    s += alphabet[x % 36];
    x /= 36;
  }
  return s;
}
}  // namespace

struct ReplacingFile::Impl {
  HANDLE file = INVALID_HANDLE_VALUE;
  std::string tempPath;

  void Close() {
    if (file != INVALID_HANDLE_VALUE) ::CloseHandle(file);
    file = INVALID_HANDLE_VALUE;
  }
};

ReplacingFile::ReplacingFile() : impl_(std::make_unique<Impl>()) {}

ReplacingFile::~ReplacingFile() {
  Discard();
}

bool ReplacingFile::Open() const {
  return impl_->file != INVALID_HANDLE_VALUE;
}

void ReplacingFile::Fail(const std::string& what, int err) {
  if (error_.empty()) error_ = what + ": " + SystemErrorText(static_cast<uint32_t>(err));
  Discard();
}

bool ReplacingFile::Create(const std::string& folder, const std::string& prefix, unsigned) {
  // The mode has no meaning here: the file takes the folder's permissions.
  Discard();
  error_.clear();
  for (unsigned attempt = 0; attempt < 100; ++attempt) {
    const std::string name = folder + prefix + UniqueSuffix(attempt);
    // Readers may look at it; nobody but us writes or deletes it.
    HANDLE h = ::CreateFileW(WideFromUtf8(name).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                             CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      impl_->file = h;
      impl_->tempPath = name;
      return true;
    }
    const DWORD err = ::GetLastError();
    if (err != ERROR_FILE_EXISTS && err != ERROR_ALREADY_EXISTS) {
      Fail("Unable to create " + name, static_cast<int>(err));
      return false;
    }
  }
  Fail("Unable to create " + folder + prefix, ERROR_FILE_EXISTS);
  return false;
}

bool ReplacingFile::Write(std::string_view bytes) {
  if (impl_->file == INVALID_HANDLE_VALUE) return false;
  while (!bytes.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(impl_->file, bytes.data(), chunk, &written, nullptr) || written == 0) {
      const DWORD err = ::GetLastError();
      Fail("Unable to write " + impl_->tempPath, static_cast<int>(err ? err : ERROR_DISK_FULL));
      return false;
    }
    bytes.remove_prefix(written);
  }
  return true;
}

bool ReplacingFile::Write(std::span<const std::string_view> parts) {
  for (const std::string_view part : parts)
    if (!Write(part)) return false;
  return true;
}

bool ReplacingFile::Commit(const std::string& finalPath) {
  if (impl_->file == INVALID_HANDLE_VALUE) {
    if (error_.empty()) error_ = "No file is being written";
    return false;
  }
  if (!::FlushFileBuffers(impl_->file)) {
    Fail("Unable to write " + impl_->tempPath, static_cast<int>(::GetLastError()));
    return false;
  }
  impl_->Close();
  // One rename that replaces the old file; write-through returns only when
  // the move is on the disk. A reader that has the old file open (the
  // service reading its settings four times a second, a sound being played)
  // makes Windows refuse the rename: such readers let go within moments.
  const std::wstring from = WideFromUtf8(impl_->tempPath), to = WideFromUtf8(finalPath);
  const auto until = std::chrono::steady_clock::now() + kReplaceRetryLimit;
  while (!::MoveFileExW(from.c_str(), to.c_str(),
                        MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const DWORD err = ::GetLastError();
    if ((err != ERROR_ACCESS_DENIED && err != ERROR_SHARING_VIOLATION) ||
        std::chrono::steady_clock::now() >= until) {
      Fail("Unable to store " + finalPath, static_cast<int>(err));
      return false;
    }
    ::Sleep(kReplaceRetryStep);
  }
  impl_->tempPath.clear();
  return true;
}

void ReplacingFile::Discard() {
  impl_->Close();
  if (!impl_->tempPath.empty()) ::DeleteFileW(WideFromUtf8(impl_->tempPath).c_str());
  impl_->tempPath.clear();
}
