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

void Usage() {
  std::fprintf(
      stderr,
      "usage:\n"
      "  tolvanesend mp3 FILE.mp3 HOST:PORT [--raw] [--mpa] [--pt N]\n"
      "      [--marker none|first|all] [--seq N] [--frames N] [--speed X] [--ttl N]\n"
      "      [--loss P] [--reorder P] [--repeat P] [--seed N] [--gap AT:LEN]...\n"
      "  tolvanesend mulaw FILE.wav HOST:PORT [--seq N] [--no-marker]\n"
      "      [--loss P] [--reorder P] [--repeat P] [--seed N] [--gap AT:LEN]...\n"
      "  tolvanesend flood HOST:PORT --rate N --seconds S [--size B] [--rtp H] [--seed N]\n"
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

SendGap ParseGap(const std::string& s) {
  const auto colon = s.find(':');
  if (colon == std::string::npos) throw std::runtime_error("AT:LEN expected: " + s);
  return {std::stod(s.substr(0, colon)), std::stod(s.substr(colon + 1))};
}

int Run(const std::vector<std::string>& a) {
  if (a.size() < 2) {
    Usage();
    return 2;
  }
  const std::string mode = a[0];
  const bool flood = mode == "flood";
  const size_t firstOption = flood ? 2 : 3;
  if (!flood && a.size() < 3) {
    Usage();
    return 2;
  }
  SendTarget target = ParseTarget(flood ? a[1] : a[2]);
  Mp3SendOptions mp3;
  MuLawSendOptions mulaw;
  Impairment imp;
  std::vector<SendGap> gaps;
  int rate = 1000;
  double seconds = 1;
  size_t size = 400, rtpHeader = 0;
  for (size_t i = firstOption; i < a.size(); ++i) {
    const std::string& o = a[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= a.size()) throw std::runtime_error(o + " needs a value");
      return a[++i];
    };
    if (o == "--raw")
      mp3.rtp = false;
    else if (o == "--mpa")
      mp3.mpaHeader = true;
    else if (o == "--pt")
      mp3.payloadType = uint8_t(std::stoi(next()));
    else if (o == "--marker") {
      const std::string m = next();
      mp3.marker = m == "all" ? Marker::All : m == "first" ? Marker::First : Marker::None;
    } else if (o == "--seq")
      mp3.firstSequence = mulaw.firstSequence = uint16_t(std::stoi(next()));
    else if (o == "--frames")
      mp3.framesPerDatagram = std::stoi(next());
    else if (o == "--speed")
      mp3.speed = std::stod(next());
    else if (o == "--ttl")
      target.ttl = std::stoi(next());
    else if (o == "--no-marker")
      mulaw.markFirst = false;
    else if (o == "--loss")
      imp.loss = std::stod(next());
    else if (o == "--reorder")
      imp.reorder = std::stod(next());
    else if (o == "--repeat")
      imp.repeat = std::stod(next());
    else if (o == "--seed")
      imp.seed = uint32_t(std::stoul(next()));
    else if (o == "--gap")
      gaps.push_back(ParseGap(next()));
    else if (o == "--rate")
      rate = std::stoi(next());
    else if (o == "--seconds")
      seconds = std::stod(next());
    else if (o == "--size")
      size = size_t(std::stoul(next()));
    else if (o == "--rtp")
      rtpHeader = size_t(std::stoul(next()));
    else {
      Usage();
      return 2;
    }
  }
  mp3.impairment = mulaw.impairment = imp;
  mp3.gaps = mulaw.gaps = gaps;
  SendReport r;
  if (mode == "mp3")
    r = SendMp3File(a[1], target, mp3);
  else if (mode == "mulaw")
    r = SendMuLawWav(a[1], target, mulaw);
  else if (flood)
    r = SendFlood(target, rate, seconds, size, rtpHeader, imp.seed);
  else {
    Usage();
    return 2;
  }
  std::printf("sent %d datagrams, %.3f s\n", r.datagrams, r.seconds);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tolvanesend: %s\n", e.what());
    return 1;
  }
}
