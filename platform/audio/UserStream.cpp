#include "platform/audio/UserStream.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <vector>

#include "platform/audio/LeadControl.h"
#include "platform/audio/LossConcealment.h"
#include "platform/audio/Mp3Decoder.h"
#include "platform/thread/Thread.h"

namespace {
double Seconds(std::chrono::milliseconds d) {
  return std::chrono::duration<double>(d).count();
}
}  // namespace

UserStream::UserStream(LiveStream::Source source, std::chrono::milliseconds buffer,
                       std::chrono::milliseconds refill)
    : source_(std::move(source)),
      // Refilled half a ring at a time: the decoder wakes a few times a
      // second for a batch, not ten times for a datagram or two, and the
      // half still held rides out a late wake as the whole did.
      ring_(std::make_shared<PcmRing>(Seconds(buffer),
                                      std::max(Seconds(refill), Seconds(buffer) / 2))) {
  ring_->SetFollowsLead(source_.followLead);
  thread_ = std::thread([this] {
    SetCurrentThreadName("decoder");
    Decode();
  });
}

UserStream::~UserStream() {
  ring_->Cancel();
  thread_.join();
}

LiveStream::Figures UserStream::CurrentFigures() const {
  std::lock_guard<std::mutex> g(figuresLock_);
  return figures_;
}

void UserStream::Decode() {
  Mp3Decoder decoder;
  LossConcealment concealment;
  LeadControl lead;
  const auto start = std::chrono::steady_clock::now();
  std::vector<uint8_t> buf(ReadChunk);
  // What one read decodes to goes to the ring in one piece: fewer hand-overs
  // to the device thread, and no later than it would have been heard anyway.
  PcmFormat batchFormat;
  std::vector<float> batch;
  // The ring takes each batch over; the next starts with room for the largest
  // so far, so that it is not copied again and again as it grows frame by frame.
  size_t largest = 0;
  const auto flush = [&] {
    if (batch.empty()) return true;
    largest = std::max(largest, batch.size());
    const bool ok = ring_->Push(batchFormat, std::move(batch));
    batch = ring_->TakeSpare();
    batch.reserve(largest);
    return ok;
  };
  // The first frame decoded after a restart has no bit reservoir to draw on
  // and comes out silent: concealment takes its place too.
  size_t dropFrames = 0;
  const auto collect = [&](const PcmFormat& f, const float* d, size_t n) {
    const size_t dropped = std::min(n, dropFrames);
    dropFrames -= dropped;
    d += dropped * size_t(f.channels);
    n -= dropped;
    if (n == 0) return true;
    if (!(f == batchFormat) && !flush()) return false;
    batchFormat = f;
    const size_t at = batch.size();
    batch.insert(batch.end(), d, d + n * size_t(f.channels));
    concealment.FadeInAfterGap(batch.data() + at, n);
    concealment.Remember(f, batch.data() + at, n);
    return true;
  };
  // The lost bytes' length of audio, in whole frames, continuing what was
  // heard; the decoder then starts afresh, since the frames behind a gap
  // would be built from a bit reservoir that no longer matches.
  const auto conceal = [&](size_t lostBytes) {
    decoder.Restart();
    const PcmFormat f = concealment.Format();
    const int bytesPerSecond = decoder.BytesPerSecond();
    const int perFrame = decoder.SamplesPerFrame();
    if (bytesPerSecond <= 0 || perFrame <= 0 || f.rate <= 0) return true;
    const double seconds = double(lostBytes) / bytesPerSecond;
    if (seconds > LongestConcealment) return true;
    const size_t lostFrames = size_t(std::lround(seconds * f.rate / perFrame)) * size_t(perFrame);
    if (lostFrames == 0) return true;
    // A restart whose silent frame is still to come has been made up for.
    const size_t frames = lostFrames + (dropFrames > 0 ? 0 : size_t(perFrame));
    dropFrames = size_t(perFrame);
    if (!flush()) return false;
    batchFormat = f;
    batch = concealment.Make(frames);
    {
      std::lock_guard<std::mutex> g(figuresLock_);
      figures_.concealedMs += 1000.0 * double(lostFrames) / f.rate;
    }
    return flush();
  };
  try {
    // Half a ring still to play needs no more yet: the feed is read once
    // half has played, for everything it has gathered by then.
    while (ring_->WaitForRefill()) {
      const LiveStream::Chunk got =
          source_.feed ? source_.feed(buf.data(), ReadChunk) : LiveStream::Chunk{};
      if ((got.bytes == 0 && got.lostBefore == 0) || got.bytes > ReadChunk) break;
      if (got.lostBefore > 0 && !conceal(got.lostBefore)) break;
      if (got.bytes > 0 && !decoder.Feed(buf.data(), got.bytes, collect)) break;
      if (!flush()) break;
      FollowLead(decoder, lead, start);
    }
  } catch (const std::exception&) {
    // A read function that fails ends its stream like one that returns 0;
    // its owner finds the stream stopped and says what it needs to.
  }
  ring_->End();
}

void UserStream::FollowLead(const Mp3Decoder& decoder, LeadControl& lead,
                            std::chrono::steady_clock::time_point start) {
  const int bytesPerSecond = decoder.BytesPerSecond();
  double seconds = ring_->BufferedSeconds();
  if (source_.held && bytesPerSecond > 0) seconds += double(source_.held()) / bytesPerSecond;
  const double now =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double rate = lead.Update(now, seconds);
  const double stray = lead.SmoothedLead() - lead.Target();
  if (!trimming_ && lead.Settled() && (stray > TrimAfterRise || stray < -TrimAfterFall))
    trimming_ = true;
  if (source_.followLead) ring_->SetRate(trimming_ ? rate : 1.0);
  std::lock_guard<std::mutex> g(figuresLock_);
  figures_.leadMs = lead.SmoothedLead() * 1000;
  figures_.driftPpm = source_.followLead ? lead.DriftPpm() : 0;
}
