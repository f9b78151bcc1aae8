/*
 * Turns text lines into actions on a SimServer. Words splits a line on whitespace, Lookup finds
 * the first word in the static table from Commands and checks the argument count, and RunLine
 * calls that entry's function with the remaining words. CheckCommand runs the same checks without
 * running anything. Every handler returns true except quit's. A failed expect sets a flag that
 * AnExpectFailed still reports after later commands have run.
 */
#include "tools/sim/SimCommands.h"

#include <cctype>
#include <charconv>
#include <chrono>
#include <functional>
#include <iostream>
#include <sstream>
#include <thread>

#include "control/ControlProtocol.h"
#include "tools/livesend/LiveSender.h"
#include "tools/sim/SimServer.h"

using namespace std::chrono_literals;

// Both bounds are inclusive; text that ParseInt32 rejects and an out-of-range number both throw
// the same UsageError naming the allowed range.
int ParseNumber(const std::string& text, const std::string& what, int low, int high) {
  int32_t v = 0;
  if (!ParseInt32(text, v) || v < low || v > high) {
    throw UsageError(what + " must be a whole number from " + std::to_string(low) + " to " +
                     std::to_string(high) + ", not \"" + text + "\"");
  }
  return v;
}

namespace {

std::string FromHex(const std::string& text) {
  std::string out;
  std::string digits;
  for (char c : text)
    if (!std::isspace(static_cast<unsigned char>(c))) digits += c;
  // Whitespace is dropped first, so "0a 1b" and "0a1b" give the same two bytes, 10 and 27.
  if (digits.size() % 2 != 0) throw UsageError("hexadecimal text needs an even number of digits");
  for (size_t i = 0; i < digits.size(); i += 2) {
    const char* pair = digits.data() + i;
    unsigned v = 0;
    // Exactly two digits, no sign: anything else is the user's mistake.
    const auto [end, ec] = std::from_chars(pair, pair + 2, v, 16);
    // from_chars stops at the first non-digit, so a pair like "1g" parses one digit and then fails
    // the end check.
    if (ec != std::errc() || end != pair + 2) {
      throw UsageError("not hexadecimal: " + digits.substr(i, 2));
    }
    out += static_cast<char>(v);
  }
  return out;
}

// What one command line does; false ends the program ("quit").
struct Command {
  const char* name;
  const char* usage;
  size_t minArgs, maxArgs;
  std::function<bool(SimServer&, const Args&)> run;
};

// ExpectFrame sets this and nothing here clears it, so one missing frame marks the rest of the
// run.
bool ExpectFailed = false;

// This is declared ahead because Help lists the table that itself holds Help.
const std::vector<Command>& Commands();

bool Help(SimServer&, const Args&) {
  std::cout << "Commands:\n";
  for (const auto& c : Commands()) std::cout << "  " << c.name << " " << c.usage << "\n";
  return true;
}

std::string DataCommand(const std::string& word) {
  return "<DATA STATUS=\"" + word + "\">";
}

bool OfferFile(SimServer& s, const Args& a) {
  // Without a NAME, the file is offered under the text after the last slash, so "/tmp/a.mp3"
  // becomes "a.mp3". With no slash, find_last_of gives npos, npos + 1 wraps to 0, and the whole
  // path is kept.
  std::string name = a.size() > 1 ? a[1] : a[0].substr(a[0].find_last_of('/') + 1);
  s.OfferFile(a[0], name);
  // Nothing else may go out between the file's frames.
  s.WaitTransfers(10s);
  return true;
}

bool SendMulticast(SimServer& s, const Args& a) {
  // Lookup has already checked the argument count, so a[1] and a[2] exist; the values go into the
  // frame as typed.
  if (a[0] != "start" && a[0] != "stop") throw UsageError("multicast wants start or stop");
  std::string f = "<MULTICAST COMMAND=\"" + std::string(a[0] == "start" ? "START" : "STOP") +
                  "\" ADDRESS=\"" + a[1] + "\" PORT=\"" + a[2] + "\"";
  if (a.size() > 3) f += " VOLUME=\"" + a[3] + "\"";
  if (a.size() > 4) f += " PRIORITY=\"" + a[4] + "\"";
  s.Send(f + ">");
  return true;
}

bool ExpectFrame(SimServer& s, const Args& a) {
  // The wait can be up to a day, and without a number it is 10 s.
  int secs = a.size() > 1 ? ParseNumber(a[1], "SECONDS", 0, 86400) : 10;
  if (s.Expect(a[0], std::chrono::seconds(secs))) {
    s.Print("expected frame arrived: " + a[0]);
  } else {
    s.Print("EXPECTED FRAME MISSING: " + a[0]);
    ExpectFailed = true;
  }
  return true;
}

bool SendLive(SimServer& s, const Args& a) {
  // The target uses TTL 1 and the system's own source address. mulaw uses default options, while
  // the MP3 kinds differ only in RTP framing and the 4-byte header.
  SendTarget target{a[2], static_cast<uint16_t>(ParseNumber(a[3], "PORT", 1, 65535)), 1};
  SendReport report;
  if (a[0] == "mulaw") {
    report = SendMuLawWav(a[1], target, {});
  } else if (a[0] == "mp3" || a[0] == "mp3raw" || a[0] == "mp3mc") {
    Mp3SendOptions options;
    options.rtp = a[0] != "mp3raw";
    options.mpaHeader = a[0] == "mp3mc";
    report = SendMp3File(a[1], target, options);
  } else {
    throw UsageError("live wants mp3, mp3raw, mp3mc or mulaw");
  }
  s.Print("sent " + std::to_string(report.datagrams) + " datagrams, " +
          std::to_string(report.seconds) + " s of audio to " + a[2] + ":" + a[3]);
  return true;
}

const std::vector<Command>& Commands() {
  // The table is built once on the first call and searched in order; handlers that only send a
  // fixed frame use the comma operator to send and then return true.
  static const std::vector<Command> table = {
      {"welcome", "", 0, 0,
       [](SimServer& s, const Args&) { return s.Send(DataCommand("WELCOME")), true; }},
      {"audiofile", "PATH [NAME]   offer a local file, stream it on FILE NOT FOUND", 1, 2,
       OfferFile},
      {"stop", "", 0, 0,
       [](SimServer& s, const Args&) { return s.Send(DataCommand("STOP")), true; }},
      {"text", "", 0, 0,
       [](SimServer& s, const Args&) { return s.Send(DataCommand("TEXT")), true; }},
      {"bitmap", "", 0, 0,
       [](SimServer& s, const Args&) { return s.Send(DataCommand("BITMAP")), true; }},
      {"multicast", "start|stop ADDRESS PORT [VOLUME [PRIORITY]]", 3, 5, SendMulticast},
      {"send", "TEXT...   one frame with this text as payload", 1, 99,
       [](SimServer& s, const Args& a) {
         std::string text;
         // Words are rejoined with single spaces, so runs of blanks in the line collapse to one.
         for (const auto& w : a) text += (text.empty() ? "" : " ") + w;
         s.Send(text);
         return true;
       }},
      {"raw", "HEX...   these bytes as they are (length field included)", 1, 99,
       [](SimServer& s, const Args& a) {
         std::string hex;
         // Words are joined without spaces; FromHex ignores whitespace anyway and needs an even
         // total of digits across all of them.
         for (const auto& w : a) hex += w;
         s.SendRaw(FromHex(hex));
         return true;
       }},
      {"expect", "TEXT [SECONDS]   wait for a frame holding TEXT (default 10 s)", 1, 2,
       ExpectFrame},
      {"sleep", "MS", 1, 1,
       [](SimServer&, const Args& a) {
         std::this_thread::sleep_for(
             std::chrono::milliseconds(ParseNumber(a[0], "MS", 0, 86400000)));
         return true;
       }},
      {"live",
       "mp3|mp3raw|mp3mc|mulaw FILE ADDRESS PORT   send live audio at real-time pace and wait "
       "until sent:\n"
       "        mp3 RTP-framed (12-byte header), mp3raw raw datagrams, mp3mc RTP with the 4-byte\n"
       "        MPEG header of multicast channels, mulaw G.711 speech from a WAV file",
       4, 4, SendLive},
      {"close", "   close the connection", 0, 0,
       [](SimServer& s, const Args&) { return s.Close(), true; }},
      {"quit", "", 0, 0, [](SimServer&, const Args&) { return false; }},
      {"help", "", 0, 0, Help},
  };
  return table;
}

}  // namespace

Args Words(const std::string& line) {
  std::istringstream in(line);
  Args words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

namespace {
const Command& Lookup(const Args& words) {
  for (const auto& c : Commands()) {
    if (words[0] != c.name) continue;
    const size_t n = words.size() - 1;
    // n excludes the command name; checking the table's bounds here lets handlers index their
    // arguments without further checks.
    if (n < c.minArgs || n > c.maxArgs)
      throw UsageError(std::string("usage: ") + c.name + " " + c.usage);
    return c;
  }
  throw UsageError("unknown command \"" + words[0] + "\" (try help)");
}
}  // namespace

// words must not be empty, because Lookup reads words[0].
void CheckCommand(const Args& words) {
  Lookup(words);
}

bool AnExpectFailed() {
  return ExpectFailed;
}

bool RunLine(SimServer& server, const std::string& line) {
  Args words = Words(line);
  if (words.empty()) return true;
  const Command& c = Lookup(words);
  // The command name is removed, so each handler sees its own first argument at a[0].
  return c.run(server, Args(words.begin() + 1, words.end()));
}
