#pragma once
// The whole content of a regular file, read without ever blocking on
// something that only looks like one (a FIFO, a device) and with a size cap.
//
// Threads: any. Never throws.
#include <cstddef>
#include <optional>
#include <string>

// nullopt when the path is missing, is not a regular file, cannot be read, or
// is longer than maxBytes.
std::optional<std::string> ReadRegularFile(const std::string& path, std::size_t maxBytes);
