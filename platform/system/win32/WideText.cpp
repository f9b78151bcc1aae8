/*
 * Converts between UTF-8 and UTF-16 with the system's two-pass calls: a first call with no buffer
 * learns the length, a second fills a string of exactly that size. It also turns error codes into
 * the system's message text. Empty input or a failed length query gives an empty result.
 */
#include "platform/system/win32/WideText.h"

#include <windows.h>

#include <cwchar>

std::wstring WideFromUtf8(const std::string& text) {
  if (text.empty()) return {};
  const int n =
      ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (n <= 0) return {};
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::string Utf8FromWide(const wchar_t* text, std::size_t length) {
  if (length == 0) return {};
  // The length excludes any terminator, so the result holds no trailing zero.
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0,
                                      nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), out.data(), n, nullptr,
                        nullptr);
  return out;
}

std::string Utf8FromWide(const wchar_t* text) {
  return text ? Utf8FromWide(text, std::wcslen(text)) : std::string();
}

std::string Utf8FromWide(const std::wstring& text) {
  return Utf8FromWide(text.data(), text.size());
}

std::string SystemErrorText(uint32_t code) {
  wchar_t* buffer = nullptr;
  // The system allocates the buffer, hence the pointer passed by its address and the LocalFree
  // below.
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text = n && buffer ? Utf8FromWide(buffer, n) : std::string();
  if (buffer) ::LocalFree(buffer);
  // The message ends in a line break, trimmed so that code 2 becomes "...specified. (2)".
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
    text.pop_back();
  if (text.empty()) text = "System error";
  return text + " (" + std::to_string(code) + ")";
}
