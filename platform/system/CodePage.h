#pragma once
// Windows-1252 <-> UTF-8 for protocol text; file names live on disk in UTF-8.
#include <string>

std::string Win1252ToUtf8(const std::string& bytes);
// Characters Windows-1252 cannot hold become '?'.
std::string Utf8ToWin1252(const std::string& text);
