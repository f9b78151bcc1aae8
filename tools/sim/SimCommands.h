#pragma once
// The commissioning tool's commands: one line ("welcome", "audiofile PATH",
// "multicast start ADDRESS PORT", "live mp3 FILE ADDRESS PORT", ...) checked
// and run on the server stand-in, from -c options or the prompt.
//
// Threads: the tool's main thread. Errors in a line throw UsageError (or the
// server's TcpError / std::runtime_error).
#include <stdexcept>
#include <string>
#include <vector>

class SimServer;

class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using Args = std::vector<std::string>;

int ParseNumber(const std::string& text, const std::string& what, int low, int high);
Args Words(const std::string& line);
// Checks a command line's words without running it (for -c, before anything
// starts); throws UsageError.
void CheckCommand(const Args& words);
// Runs one line; false ends the program ("quit").
bool RunLine(SimServer& server, const std::string& line);
// True once an "expect" has missed its frame.
bool AnExpectFailed();
