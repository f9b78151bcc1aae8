// tolvanesend: the live-audio senders of the commissioning tool.
//   tolvanesend mp3 FILE.mp3 HOST:PORT [options]   MP3 at real-time pace
//   tolvanesend mulaw FILE.wav HOST:PORT [options] G.711 mu-law RTP speech
//   tolvanesend flood HOST:PORT --rate N --seconds S [--size B] [--rtp H]
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/livesend/LiveSender.h"

namespace {

// Prints to standard error only; each caller then returns exit status 2.
void Usage() {
  std::fprintf(stderr,
               "usage:\n"
               "  tolvanesend mp3 FILE.mp3 HOST:PORT [--raw] [--mpa] [--pt N]\n"
               "      [--marker none|first|all] [--seq N] [--frames N] [--speed X] [--ttl N]\n"
               "      [--loss P] [--reorder P] [--repeat P] [--seed N] [--gap AT:LEN]...\n"
               "  tolvanesend mulaw FILE.wav HOST:PORT [--seq N] [--no-marker] [--hold AT:LEN]...\n"
               "      [--loss P] [--reorder P] [--repeat P] [--seed N] [--gap AT:LEN]...\n"
               "  tolvanesend flood HOST:PORT --rate N --seconds S [--size B] [--rtp H]\n"
               "      [--random-seq] [--seed N]\n"
               "Every mode takes --from ADDRESS: send from that local address.\n"
               "Times in seconds; P a share from 0 to 1. --mpa adds the 4-byte MPEG audio\n"
               "header that multicast channels carry.\n");
}

SendTarget ParseTarget(const std::string& s) {
  const auto colon = s.rfind(':');
  if (colon == std::string::npos) throw std::runtime_error("HOST:PORT expected: " + s);
  SendTarget t;
  t.address = s.substr(0, colon);
  t.port = uint16_t(std::stoi(s.substr(colon + 1)));
  return t;
}

// Splits at the first colon into two seconds values, so "1.5:0.25" gives a gap starting at 1.5 s
// and lasting 0.25 s.
SendGap ParseGap(const std::string& s) {
  const auto colon = s.find(':');
  if (colon == std::string::npos) throw std::runtime_error("AT:LEN expected: " + s);
  return {std::stod(s.substr(0, colon)), std::stod(s.substr(colon + 1))};
}

// What the options ask for, beside the mode and the target.
struct SendArgs {
  // Options for mp3 mode; ParseOptions fills the shared impairment and gaps into it only after
  // every option is read.
  Mp3SendOptions mp3;
  MuLawSendOptions mulaw;
  Impairment imp;
  std::vector<SendGap> gaps;
  // Rate, seconds, size and rtpHeader are read only by flood mode.
  int rate = 1000;
  double seconds = 1;
  size_t size = 400, rtpHeader = 0;
  bool randomSequence = false;
};

// False for an option it does not know; throws for a missing or bad value.
bool ParseOptions(const std::vector<std::string>& a, size_t first, SendTarget& target,
                  SendArgs& s) {
  for (size_t i = first; i < a.size(); ++i) {
    const std::string& o = a[i];
    // Consumes the following word as this option's value and advances i past it, so the loop's own
    // ++i lands on the next option.
    auto next = [&]() -> std::string {
      if (i + 1 >= a.size()) throw std::runtime_error(o + " needs a value");
      return a[++i];
    };
    if (o == "--raw")
      s.mp3.rtp = false;
    else if (o == "--mpa")
      s.mp3.mpaHeader = true;
    else if (o == "--pt")
      s.mp3.payloadType = uint8_t(std::stoi(next()));
    else if (o == "--marker") {
      const std::string m = next();
      // Any word other than "all" or "first" selects Marker::None without an error.
      s.mp3.marker = m == "all" ? Marker::All : m == "first" ? Marker::First : Marker::None;
    } else if (o == "--seq")
      s.mp3.firstSequence = s.mulaw.firstSequence = uint16_t(std::stoi(next()));
    else if (o == "--frames")
      s.mp3.framesPerDatagram = std::stoi(next());
    else if (o == "--speed")
      s.mp3.speed = std::stod(next());
    else if (o == "--ttl")
      target.ttl = std::stoi(next());
    else if (o == "--from")
      target.from = next();
    else if (o == "--no-marker")
      s.mulaw.markFirst = false;
    else if (o == "--loss")
      s.imp.loss = std::stod(next());
    else if (o == "--reorder")
      s.imp.reorder = std::stod(next());
    else if (o == "--repeat")
      s.imp.repeat = std::stod(next());
    else if (o == "--seed")
      s.imp.seed = uint32_t(std::stoul(next()));
    else if (o == "--gap")
      s.gaps.push_back(ParseGap(next()));
    else if (o == "--hold")
      s.mulaw.holds.push_back(ParseGap(next()));
    else if (o == "--rate")
      s.rate = std::stoi(next());
    else if (o == "--seconds")
      s.seconds = std::stod(next());
    else if (o == "--size")
      s.size = size_t(std::stoul(next()));
    else if (o == "--rtp")
      s.rtpHeader = size_t(std::stoul(next()));
    else if (o == "--random-seq")
      s.randomSequence = true;
    else
      return false;
  }
  // Copied into both modes' options after the loop, so --loss, --gap and the rest work in any
  // order and apply whichever mode runs.
  s.mp3.impairment = s.mulaw.impairment = s.imp;
  s.mp3.gaps = s.mulaw.gaps = s.gaps;
  return true;
}

// Returns the process exit status: 2 for a usage problem, 0 once a sender has finished; parse and
// send errors propagate as exceptions.
int Run(const std::vector<std::string>& a) {
  // Flood takes its target as the second word; mp3 and mulaw take a file there and the target
  // third, hence the differing minimum word counts.
  const bool flood = !a.empty() && a[0] == "flood";
  if (a.size() < (flood ? 2u : 3u)) {
    Usage();
    return 2;
  }
  const std::string& mode = a[0];
  // The target is parsed before the mode is known, so an unknown mode with a malformed target
  // throws instead of printing the usage.
  SendTarget target = ParseTarget(flood ? a[1] : a[2]);
  SendArgs s;
  // Options start right after the target word; one unknown option rejects the whole command line.
  if (!ParseOptions(a, flood ? 2 : 3, target, s)) {
    Usage();
    return 2;
  }
  SendReport r;
  if (mode == "mp3")
    r = SendMp3File(a[1], target, s.mp3);
  else if (mode == "mulaw")
    r = SendMuLawWav(a[1], target, s.mulaw);
  else if (flood)
    r = SendFlood(target, s.rate, s.seconds, s.size, s.rtpHeader, s.imp.seed, s.randomSequence);
  else {
    // Reached for an unknown mode only after its target and options have parsed successfully.
    Usage();
    return 2;
  }
  std::printf("sent %d datagrams, %.3f s\n", r.datagrams, r.seconds);
  return 0;
}

}  // namespace

// Any exception from parsing or sending is printed with the program's name and ends the run with
// status 1.
int main(int argc, char** argv) {
  try {
    return Run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tolvanesend: %s\n", e.what());
    return 1;
  }
}
