// tolvanesim: a stand-in for the central server, for checking a client without
// it. It listens for the client, prints every frame the client sends (with
// keep-alive times), and sends the commands given with -c or typed at its
// prompt. A file offered with "audiofile" is streamed when the client answers
// that it has no valid copy.
//
// This file: its options, the -c script and the prompt. The server stand-in
// is in sim/SimServer, the commands in sim/SimCommands.
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "control/ControlProtocol.h"
#include "tools/sim/SimCommands.h"
#include "tools/sim/SimServer.h"

namespace {

using namespace std::chrono_literals;

// Derives from SimServerOptions so the parsed result can be handed straight to the SimServer
// constructor.
struct Options : SimServerOptions {
  std::vector<std::string> commands;
  bool quitAfter = false;
  std::string portFile;
};

const char* const UsageText =
    "Usage: tolvanesim [options] [-c COMMAND]...\n"
    "A stand-in for the central server: listens for one client at a time, prints\n"
    "its frames and sends commands.\n"
    "  -p, --port N          TCP port to listen on (default 17344; 0 picks a free one)\n"
    "  -b, --bind ADDRESS    IPv4 address to listen on (default 127.0.0.1)\n"
    "  -f, --frame-size N    bytes per data frame when streaming a file (default 65536)\n"
    "  -e, --end-status WORD STATUS word of the data command that ends a transfer\n"
    "                        (default TEXT)\n"
    "  -c, --command CMD     run CMD once a client is connected (repeatable, in order)\n"
    "  -q, --quit-after      exit when the -c commands and their transfers are done\n"
    "      --port-file FILE  write the listening port to FILE\n"
    "  -h, --help            this text\n"
    "Without -q, commands are then read from standard input (type \"help\").\n";

// Throws UsageError for bad input; an empty message marks a help request rather than an error.
Options ParseArguments(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw UsageError(a + " needs a value");
      return argv[++i];
    };
    if (a == "-p" || a == "--port") {
      // Port 0 lets the listener pick a free port; server.Port() later reports the one chosen.
      o.port = ParseNumber(value(), "the port", 0, 65535);
    } else if (a == "-b" || a == "--bind") {
      o.bind = value();
    } else if (a == "-f" || a == "--frame-size") {
      // Limited to between 1 and MaxFrameLength bytes, the size one streamed data frame may carry.
      o.frameSize = static_cast<size_t>(ParseNumber(value(), "the frame size", 1, MaxFrameLength));
    } else if (a == "-e" || a == "--end-status") {
      o.endStatus = value();
      // The word is placed inside a quoted STATUS attribute of the data command that ends a
      // transfer, so an empty word or a quote would break that frame.
      if (o.endStatus.empty() || o.endStatus.find('"') != std::string::npos)
        throw UsageError("the end status must be a word without quotes");
    } else if (a == "-c" || a == "--command") {
      o.commands.push_back(value());
      // Each -c command is split and checked here, so a bad one stops the program before the
      // server starts listening.
      Args words = Words(o.commands.back());
      if (words.empty()) throw UsageError("empty command");
      CheckCommand(words);
    } else if (a == "-q" || a == "--quit-after") {
      o.quitAfter = true;
    } else if (a == "--port-file") {
      o.portFile = value();
    } else if (a == "-h" || a == "--help") {
      throw UsageError("");
    } else {
      throw UsageError("unknown argument \"" + a + "\"");
    }
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  try {
    options = ParseArguments(argc, argv);
  } catch (const UsageError& e) {
    // A help request prints the usage to standard output and exits 0; any other usage error goes
    // to standard error with status 2.
    if (std::string(e.what()).empty()) {
      std::cout << UsageText;
      return 0;
    }
    std::cerr << "tolvanesim: " << e.what() << "\n" << UsageText;
    return 2;
  }
  try {
    SimServer server(options);
    // Written after the listener is bound, so with port 0 the file holds the port actually in use.
    if (!options.portFile.empty()) std::ofstream(options.portFile) << server.Port() << "\n";
    server.Print("listening on " + options.bind + ":" + std::to_string(server.Port()));
    server.StartReading();
    bool running = true;
    if (!options.commands.empty()) {
      // The -c commands wait for a first client, in effect without a time limit.
      server.WaitClient(std::chrono::hours(24 * 365));
      for (const auto& line : options.commands) {
        // A "quit" among the commands stops the rest and skips the prompt.
        if (!(running = RunLine(server, line))) break;
      }
      // Allows up to 10 s for the client's answer to an offered file, then waits without limit for
      // a started stream to end or the client to leave.
      server.WaitTransfers(10s);
    }
    if (options.quitAfter) running = false;
    // The prompt is shown only when standard input is a terminal, so piped input gets none.
    const bool prompt = ::isatty(0);
    std::string line;
    while (running) {
      if (prompt) std::cout << "tolvanesim> " << std::flush;
      if (!std::getline(std::cin, line)) break;
      // An error in a typed line is printed and the prompt continues, whereas an error in a -c
      // command reaches the outer handler and exits with status 1.
      try {
        running = RunLine(server, line);
      } catch (const std::exception& e) {
        std::cerr << "tolvanesim: " << e.what() << "\n";
      }
    }
    // Waiting before Shutdown keeps a stream that is still running from being cut off by the
    // disconnect.
    server.WaitTransfers(10s);
    server.Shutdown();
  } catch (const std::exception& e) {
    std::cerr << "tolvanesim: " << e.what() << "\n";
    return 1;
  }
  // Status 1 signals that some "expect" missed its frame, even though everything else ran.
  return AnExpectFailed() ? 1 : 0;
}
