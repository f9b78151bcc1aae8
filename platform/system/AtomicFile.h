#pragma once
// Replaces a file's content so that readers and a crash see either the old
// content or the new, never a part: a temporary file in the same folder,
// flushed to disk, renamed over the old one. The file keeps its mode.
// Returns false when any step fails; the old file is then untouched.
#include <string>

bool WriteFileAtomically(const std::string& path, const std::string& content);
