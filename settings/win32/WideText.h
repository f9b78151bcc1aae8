#pragma once
// Our text is UTF-8; Windows' own calls take UTF-16.
//
// Threads: any. Text that is not valid UTF-8 (or UTF-16) comes back with the
// replacement character where it breaks; nothing throws but std::bad_alloc.
#include <string>
#include <string_view>

std::wstring WideText(std::string_view utf8);
std::string Utf8Text(std::wstring_view utf16);
