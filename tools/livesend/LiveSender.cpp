/*
 * Turns an MP3 file, a WAV file or random bytes into UDP datagrams and sends them paced in real
 * time. The MP3 and mu-law paths first build a list of TimedDatagram, each holding its bytes and
 * the second it is due, with gaps (and for mu-law, holds) already applied to those times.
 * SendPaced then drops, swaps and repeats entries using a seeded generator and sends the rest
 * through one Sender socket. SendFlood builds no list and paces its random datagrams itself. Each
 * function returns a SendReport that counts the datagrams built before impairment.
 */
#include "tools/livesend/LiveSender.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sndfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <thread>

#include "platform/audio/MuLawEncode.h"
#include "tools/livesend/MpegAudio.h"

namespace {

using Clock = std::chrono::steady_clock;

class Sender {
 public:
  explicit Sender(const SendTarget& target) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
    addr_.sin_family = AF_INET;
    addr_.sin_port = htons(target.port);
    if (::inet_pton(AF_INET, target.address.c_str(), &addr_.sin_addr) != 1) {
      ::close(fd_);
      throw std::runtime_error("not an IPv4 address: " + target.address);
    }
    if (!target.from.empty()) {
      // A sender of its own address, as a second machine on the network would be.
      sockaddr_in local{};
      // The port stays 0, so the system picks the local port and only the address is fixed.
      local.sin_family = AF_INET;
      if (::inet_pton(AF_INET, target.from.c_str(), &local.sin_addr) != 1 ||
          ::bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        ::close(fd_);
        throw std::runtime_error("cannot send from " + target.from);
      }
      // Multicast leaves by the interface of that address.
      ::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &local.sin_addr, sizeof local.sin_addr);
    }
    // These are set on every socket but only affect multicast traffic; loopback lets a receiver on
    // the same machine hear the group.
    int ttl = target.ttl;
    unsigned char loop = 1;
    ::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
    ::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
  }
  // Copying is deleted so the descriptor is closed exactly once.
  ~Sender() { ::close(fd_); }
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  void Send(const std::vector<uint8_t>& d) {
    // A full socket buffer or an unreachable port loses the datagram, as on a network.
    ::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&addr_), sizeof addr_);
  }

 private:
  int fd_ = -1;
  sockaddr_in addr_{};
};

struct TimedDatagram {
  double at = 0;  // seconds from the start
  std::vector<uint8_t> bytes;
};

void PutRtpHeader(std::vector<uint8_t>& d, bool marker, uint8_t pt, uint16_t seq, uint32_t ts,
                  uint32_t ssrc) {
  // This is the 12-byte RTP fixed header, big-endian: 0x80 is version 2 with no padding, extension
  // or contributing sources. The payload type keeps only its low 7 bits, so it cannot set the
  // marker bit.
  d.insert(d.end(),
           {0x80, uint8_t((marker ? 0x80 : 0) | (pt & 0x7F)), uint8_t(seq >> 8), uint8_t(seq),
            uint8_t(ts >> 24), uint8_t(ts >> 16), uint8_t(ts >> 8), uint8_t(ts),
            uint8_t(ssrc >> 24), uint8_t(ssrc >> 16), uint8_t(ssrc >> 8), uint8_t(ssrc)});
}

// Each gap that starts at or before t pushes t later by its length, in any order; e.g. one gap at
// 2 s lasting 1 s leaves 1.5 as 1.5 and turns 2.0 into 3.0.
double ShiftedByGaps(double t, const std::vector<SendGap>& gaps) {
  double shifted = t;
  for (const auto& g : gaps)
    if (t >= g.atSeconds) shifted += g.lengthSeconds;
  return shifted;
}

// The first hold whose half-open span contains t moves t to that span's end; e.g. a hold at 5 s
// for 2 s turns 5.5 into 7, while 7 itself stays 7. Datagrams moved this way share one due time
// and go out together.
double HeldUntil(double t, const std::vector<SendGap>& holds) {
  for (const auto& h : holds)
    if (t >= h.atSeconds && t < h.atSeconds + h.lengthSeconds) return h.atSeconds + h.lengthSeconds;
  return t;
}

// Applies loss, reordering and repeats, then sends each datagram at its time.
void SendPaced(std::vector<TimedDatagram> list, const SendTarget& target, const Impairment& imp,
               double speed) {
  std::mt19937 rng(imp.seed);
  std::uniform_real_distribution<double> u(0, 1);
  std::vector<TimedDatagram> out;
  for (size_t i = 0; i < list.size(); ++i) {
    // Draws happen only for nonzero shares and in a fixed order per datagram, so the same seed and
    // options drop, swap and repeat the same datagrams; a dropped datagram takes no further draws.
    if (imp.loss > 0 && u(rng) < imp.loss) continue;
    if (imp.reorder > 0 && i + 1 < list.size() && u(rng) < imp.reorder) {
      // Only the bytes move and the due times stay, so the later datagram goes out in the earlier
      // slot; the moved datagram can be swapped again at the next step and slip more than one
      // place.
      std::swap(list[i].bytes, list[i + 1].bytes);
    }
    out.push_back(list[i]);
    // The copy has the same due time, so both go out back to back.
    if (imp.repeat > 0 && u(rng) < imp.repeat) out.push_back(list[i]);
  }
  Sender sender(target);
  const auto start = Clock::now();
  for (const auto& d : out) {
    // Due times are divided by speed; e.g. speed 2 sends a datagram due at 4 s after 2 s, and
    // speed 0 skips sleeping. A due time already past sends at once, so late datagrams follow in a
    // burst.
    if (speed > 0)
      std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(
                                                std::chrono::duration<double>(d.at / speed)));
    sender.Send(d.bytes);
  }
}

std::vector<uint8_t> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

uint32_t RandomSsrc() {
  // This is not drawn from the impairment seed, so the SSRC differs between runs.
  return std::random_device{}();
}

}  // namespace

SendReport SendMp3File(const std::string& path, const SendTarget& target, const Mp3SendOptions& o) {
  const auto file = ReadWholeFile(path);
  const auto frames = SplitMpegFrames(file);
  if (frames.empty()) throw std::runtime_error("no MPEG audio frames in " + path);
  // Values below 1 are treated as 1, and the last datagram may hold fewer frames.
  const int per = std::max(1, o.framesPerDatagram);
  const uint32_t ssrc = RandomSsrc();
  std::vector<TimedDatagram> list;
  uint16_t seq = o.firstSequence;
  double t = 0;
  for (size_t i = 0; i < frames.size(); i += per) {
    TimedDatagram d;
    d.at = ShiftedByGaps(t, o.gaps);
    if (o.rtp) {
      const bool marker = o.marker == Marker::All || (o.marker == Marker::First && i == 0);
      // The RTP timestamp runs on a 90 kHz clock from the media time t; e.g. a 1152-sample frame
      // at 44100 Hz lasts about 26.12 ms, which is about 2351 ticks.
      PutRtpHeader(d.bytes, marker, o.payloadType, seq++, uint32_t(std::llround(t * 90000)), ssrc);
      // The four bytes are all zero, so the fragment offset is 0.
      if (o.mpaHeader) d.bytes.insert(d.bytes.end(), {0, 0, 0, 0});
    }
    for (size_t k = i; k < frames.size() && k < i + per; ++k) {
      const auto* p = &file[frames[k].offset];
      d.bytes.insert(d.bytes.end(), p, p + frames[k].info.length);
      t += frames[k].info.DurationSeconds();
    }
    list.push_back(std::move(d));
  }
  // seconds is the media duration, not counting gaps or pacing.
  SendReport r{int(list.size()), t};
  SendPaced(std::move(list), target, o.impairment, o.speed);
  return r;
}

SendReport SendMuLawWav(const std::string& path, const SendTarget& target,
                        const MuLawSendOptions& o) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (!f) throw std::runtime_error("cannot open " + path + ": " + sf_strerror(nullptr));
  std::vector<double> frames(size_t(info.frames) * info.channels);
  sf_readf_double(f, frames.data(), info.frames);
  sf_close(f);
  // Mono at 8000 Hz; a plain linear interpolation is enough for test speech.
  std::vector<uint8_t> ulaw;
  // step is the number of source frames per output sample: 48000 Hz gives 6 and 44100 Hz gives
  // 5.5125. The loop stops before the last frame, so i + 1 is always a valid index.
  const double step = double(info.samplerate) / 8000.0;
  for (double pos = 0; pos + 1 < double(info.frames); pos += step) {
    const size_t i = size_t(pos);
    const double frac = pos - double(i);
    double a = 0, b = 0;
    for (int c = 0; c < info.channels; ++c) {
      a += frames[i * info.channels + c];
      b += frames[(i + 1) * info.channels + c];
    }
    // Channels are summed at both neighbouring frames, interpolated by frac, then averaged;
    // clamping to [-1, 1] keeps the 16-bit scaling within range.
    const double v = ((1 - frac) * a + frac * b) / info.channels;
    ulaw.push_back(LinearToMuLaw(int16_t(std::clamp(v, -1.0, 1.0) * 32767)));
  }
  const uint32_t ssrc = RandomSsrc();
  std::vector<TimedDatagram> list;
  uint16_t seq = o.firstSequence;
  // Each datagram carries 160 mu-law bytes, which is 20 ms at 8000 Hz; the last one may be
  // shorter.
  for (size_t i = 0; i < ulaw.size(); i += 160) {
    TimedDatagram d;
    const double t = double(i) / 8000.0;
    d.at = ShiftedByGaps(t, o.gaps);
    // The timestamp follows the gap-shifted time, so it keeps running over a gap: with a gap at 1
    // s lasting 0.5 s, the datagram due at 1 s is stamped 12000. Holds are applied afterwards, so
    // they leave timestamps unchanged.
    PutRtpHeader(d.bytes, o.markFirst && i == 0, 0, seq++, uint32_t(std::llround(d.at * 8000)),
                 ssrc);
    d.at = HeldUntil(d.at, o.holds);
    const size_t n = std::min<size_t>(160, ulaw.size() - i);
    d.bytes.insert(d.bytes.end(), ulaw.begin() + i, ulaw.begin() + i + n);
    list.push_back(std::move(d));
  }
  SendReport r{int(list.size()), double(ulaw.size()) / 8000.0};
  SendPaced(std::move(list), target, o.impairment, 1.0);
  return r;
}

SendReport SendFlood(const SendTarget& target, int rate, double seconds, size_t size,
                     size_t rtpHeader, uint32_t seed, bool randomSequence) {
  std::mt19937 rng(seed);
  Sender sender(target);
  std::vector<uint8_t> d(size);
  const auto start = Clock::now();
  // The count is truncated: 100 per second for 2.5 s gives 250 datagrams.
  const int total = int(rate * seconds);
  uint16_t seq = 1;
  // Pacing sleeps once every rate / 1000 datagrams, e.g. every 48th at 48000 per second; below
  // 1000 per second, every datagram sleeps.
  for (int i = 0; i < total; ++i) {
    for (auto& b : d) b = uint8_t(rng());
    // Only the first four bytes become header and the rest stays random; payload type 14 matches
    // the MP3 default, and the sequence number wraps at 65535.
    if (rtpHeader > 0 && size >= 4) {
      d[0] = 0x80;
      d[1] = 14;
      if (randomSequence) seq = uint16_t(rng());
      d[2] = uint8_t(seq >> 8);
      d[3] = uint8_t(seq);
      ++seq;
    }
    // Sleep in batches: one wake-up per millisecond is plenty of precision.
    if (i % std::max(1, rate / 1000) == 0)
      std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(
                                                std::chrono::duration<double>(double(i) / rate)));
    sender.Send(d);
  }
  return {total, seconds};
}
