/*
 * Follows a 16-bit stereo WAV file as it grows and judges it. The file is read a minute at a time
 * and mixed down to mono. The audio is split wherever a silence is longer than Bridge: each
 * stretch between splits goes to JudgeTone for gaps and clicks, and each sound after a split
 * counts as a marker onset. Sample records, under the lock, when the file reached each size;
 * PlayedAt turns an onset's frame into the first time the file held it. Judge drives all of this,
 * and per-minute and whole-run tallies are printed as markers pass into a new minute and on the
 * last call.
 */
#include "bench/RenderFollower.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "tests/support/ToneAnalysis.h"

namespace {

constexpr long WavHeader = 44;   // what libsndfile and wavenc write for 16-bit PCM
constexpr double Bridge = 0.15;  // a silence this long parts the tone

// A failed stat gives 0, so a missing file reads as empty.
long FileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? long(st.st_size) : 0;
}

uint32_t Le32(const unsigned char* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

// Example with first 1, every 10, length 0.2: media 11.1 gives fmod(10.1, 10) = 0.1, which is
// below 0.2, so it is silent. Anything before `first` is never silent.
bool MarkerPlan::IsSilent(double media) const {
  if (media < first) return false;
  return std::fmod(media - first, every) < length;
}

RenderFollower::RenderFollower(std::string name, std::string wav, MarkerPlan plan, int toneHz,
                               bool everyMarker)
    : name_(std::move(name)),
      wav_(std::move(wav)),
      plan_(plan),
      tone_(toneHz),
      everyMarker_(everyMarker) {}

void RenderFollower::Sample(double t) {
  const long size = FileSize(wav_);
  std::lock_guard<std::mutex> g(lock_);
  // Only changes are kept, so each entry holds the earliest sampled time at which the file had
  // that size.
  if (sizes_.empty() || sizes_.back().second != size) sizes_.push_back({t, size});
}

bool RenderFollower::ReadHeader() {
  if (rate_ > 0) return true;
  std::ifstream in(wav_, std::ios::binary);
  unsigned char h[WavHeader];
  if (!in.read(reinterpret_cast<char*>(h), sizeof h)) return false;
  // The channel count, bit depth (and below, the rate) are read little-endian at their fixed
  // offsets in the canonical 44-byte header.
  const int channels = h[22] | h[23] << 8, bits = h[34] | h[35] << 8;
  if (std::memcmp(h, "RIFF", 4) != 0 || std::memcmp(h + 36, "data", 4) != 0 || channels != 2 ||
      bits != 16) {
    std::printf("%-14s %s is not a plain 16-bit stereo WAV file\n", name_.c_str(), wav_.c_str());
    rate_ = -1;
    return false;
  }
  rate_ = int(Le32(h + 24));
  return true;
}

void RenderFollower::ReadMore(long untilFrame) {
  if (untilFrame <= readFrames_) return;
  std::ifstream in(wav_, std::ios::binary);
  // A frame is 4 bytes: two 16-bit channels.
  in.seekg(WavHeader + readFrames_ * 4);
  std::vector<int16_t> s16(size_t(untilFrame - readFrames_) * 2);
  in.read(reinterpret_cast<char*>(s16.data()), std::streamsize(s16.size() * 2));
  // A short read at the growing end keeps only whole frames; a partial frame is read again next
  // time, because readFrames_ counts whole frames only.
  const size_t frames = size_t(in.gcount() / 4);
  for (size_t i = 0; i < frames; ++i)
    buf_.push_back((float(s16[2 * i]) + float(s16[2 * i + 1])) / 65536.0f);
  readFrames_ += int64_t(frames);
}

double RenderFollower::PlayedAt(int64_t frame) {
  // These are the bytes through the end of `frame`; frame 0 needs 48.
  const long need = WavHeader + long(frame + 1) * 4;
  std::lock_guard<std::mutex> g(lock_);
  // Onsets come in order, so what lies before one is never asked for again.
  while (sizes_.size() > 1 && sizes_.front().second < need) sizes_.pop_front();
  if (sizes_.empty() || sizes_.front().second < need) return NAN;
  return sizes_.front().first;
}

void RenderFollower::NextMinute(int index) {
  if (minute_.index >= 0) Print(minute_);
  minute_ = Minute{};
  minute_.index = index;
}

void RenderFollower::Print(const Minute& m) const {
  char lead[64] = "lead      -";
  if (m.markers > 0)
    std::snprintf(lead, sizeof lead, "lead %+6.1f..%+6.1f ms", m.leadMin * 1000, m.leadMax * 1000);
  std::printf(
      "%-14s min %3d  %s (%3d markers)  gaps %3d (%5.0f ms, longest %4.0f ms)  clicks %3d\n",
      name_.c_str(), m.index, lead, m.markers, m.gaps, m.gapSeconds * 1000, m.longestGap * 1000,
      m.clicks);
  std::fflush(stdout);
}

void RenderFollower::Gap(double seconds) {
  for (Minute* m : {&minute_, &whole_}) {
    ++m->gaps;
    m->gapSeconds += seconds;
    m->longestGap = std::max(m->longestGap, seconds);
  }
}

void RenderFollower::Part(size_t from, size_t to) {
  if (to <= from) return;
  const std::vector<float> part(buf_.begin() + long(from), buf_.begin() + long(to));
  const ToneContinuity t = JudgeTone(part, rate_, tone_);
  for (Minute* m : {&minute_, &whole_}) {
    m->gaps += t.gaps;
    m->gapSeconds += t.gapSeconds;
    m->longestGap = std::max(m->longestGap, t.longestGap);
    m->clicks += t.clicks;
  }
}

void RenderFollower::Onset(int64_t frame, double silence) {
  const double played = PlayedAt(frame);
  if (std::isnan(played)) return;
  // The marker whose end was sent last before this sound was written.
  const int k = int(std::floor((played * plan_.clock - plan_.first - plan_.length) / plan_.every));
  const double lead = k >= 0 ? played - plan_.SentEnd(k) : NAN;
  // A NaN lead fails this test too, so an onset with no plausible marker becomes a gap.
  if (!(lead >= 0 && lead < std::min(1.0, plan_.every / 2))) {
    Gap(silence);  // no marker: a hole in the tone
    return;
  }
  // Silence beyond the marker's own length, by more than 50 ms, is counted as a gap.
  if (silence > plan_.length + 0.05) Gap(silence - plan_.length);
  const int index = int(plan_.SentEnd(k) / 60);
  if (index != minute_.index) NextMinute(index);
  for (Minute* m : {&minute_, &whole_}) {
    // The first marker of a tally sets both bounds directly.
    m->leadMin = m->markers ? std::min(m->leadMin, lead) : lead;
    m->leadMax = m->markers ? std::max(m->leadMax, lead) : lead;
    ++m->markers;
  }
  if (!haveLead_) firstLead_ = lead;
  haveLead_ = true;
  if (everyMarker_)
    std::printf("%-14s marker at %6.1f s  lead %+6.1f ms\n", name_.c_str(), plan_.SentEnd(k),
                lead * 1000);
}

void RenderFollower::Judge(bool last) {
  if (!ReadHeader() || rate_ <= 0) return;
  const long frames = std::max(0L, (FileSize(wav_) - WavHeader) / 4);
  // Unless this is the last call, the final second stays unread, since it may still change.
  const long until = last ? frames : frames - rate_;
  // A minute at a time, so that a late first call still holds little.
  while (readFrames_ < until) {
    ReadMore(std::min<long>(until, long(readFrames_) + 60L * rate_));
    const bool end = last && readFrames_ >= until;
    const auto spans = FindSoundSpans(buf_, rate_, 0.02, 0.002, Bridge);
    if (spans.empty()) {
      // Until the first sound, the audio read so far is dropped, and bufStart_ keeps the file
      // frame of buf_[0].
      if (!started_) {
        bufStart_ += int64_t(buf_.size());
        buf_.clear();
      }
      continue;
    }
    // Converts seconds within buf_ into an index, clamped to the buffer's size.
    auto at = [&](double s) { return std::min(buf_.size(), size_t(std::lround(s * rate_))); };
    if (!started_) {
      started_ = true;
      partFrom_ = at(spans[0].start);
    }
    for (size_t i = 1; i < spans.size(); ++i) {
      const double silence = spans[i].start - spans[i - 1].end;
      // Because spans are searched again over the kept buffer, a start at or before partFrom_ has
      // already been handled.
      if (silence <= Bridge || at(spans[i].start) <= partFrom_) continue;
      Part(partFrom_, at(spans[i - 1].end));
      Onset(bufStart_ + int64_t(at(spans[i].start)), silence);
      partFrom_ = at(spans[i].start);
    }
    if (end) {
      Part(partFrom_, at(spans.back().end));
      break;
    }
    // A part longer than a minute and a half is judged in pieces.
    if (buf_.size() - partFrom_ > size_t(90 * rate_)) {
      const size_t cut = buf_.size() - size_t(rate_);
      Part(partFrom_, cut);
      partFrom_ = cut;
    }
    // Keeps a twentieth of a second before the current part and drops everything earlier;
    // bufStart_ and partFrom_ move by the same amount, so they stay consistent.
    const size_t keep = partFrom_ > size_t(rate_ / 20) ? partFrom_ - size_t(rate_ / 20) : 0;
    buf_.erase(buf_.begin(), buf_.begin() + long(keep));
    bufStart_ += int64_t(keep);
    partFrom_ -= keep;
  }
  if (!last) return;
  if (minute_.index >= 0) Print(minute_);
  std::printf("%-14s whole run: ", name_.c_str());
  if (whole_.markers > 0)
    std::printf(
        "lead %+.1f ms at the first marker, %+.1f..%+.1f ms over the run (%+.1f..%+.1f "
        "from the first), ",
        firstLead_ * 1000, whole_.leadMin * 1000, whole_.leadMax * 1000,
        (whole_.leadMin - firstLead_) * 1000, (whole_.leadMax - firstLead_) * 1000);
  std::printf("%d markers, gaps %d (%.0f ms, longest %.0f ms), clicks %d\n", whole_.markers,
              whole_.gaps, whole_.gapSeconds * 1000, whole_.longestGap * 1000, whole_.clicks);
  std::fflush(stdout);
}
