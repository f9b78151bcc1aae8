#pragma once
// UTF-8 (our strings) to and from UTF-16 (the system's wide calls), and the
// system's text for an error code. Windows-only, for the win32 facilities.
//
// Threads: any. Nothing throws but std::bad_alloc.
#include <cstdint>
#include <string>

std::wstring WideFromUtf8(const std::string& text);
std::string Utf8FromWide(const std::wstring& text);
std::string Utf8FromWide(const wchar_t* text, std::size_t length);
// A zero-terminated text; a null pointer reads as empty.
std::string Utf8FromWide(const wchar_t* text);
// "The system cannot find the file specified. (2)"
std::string SystemErrorText(uint32_t code);
