#pragma once
// The playout of one RTP speech stream: packets are held in sequence order and
// played at their timestamp's place, so that reordering does not scramble the
// speech, repeats are heard once, a packet whose time has played is dropped,
// and a lost packet leaves concealment (SpeechConcealer) instead of a hole or
// a shift of everything after it. Playing starts once more than the start
// threshold of audio is held (500 samples, 62.5 ms), as a plain FIFO would,
// so the reorder window is taken from that lead and adds no delay.
//
// The lead: a sender's clock that runs fast or slow against ours is followed
// by a slight change of the playing rate (at most 0.2 %), steered by the held
// amount, so the lead stays where it settled after the call's start (a new
// stretch of the call keeps it); a lead far above it (after the output or
// the receiver stalled) is taken back faster by skipping in quiet
// passages, and where none comes (a tone, speech without pauses) by leaving
// out whole pitch periods, at most one cut of 5 to 20 ms per 100 ms, once it
// is 40 ms above it; near its target the stream plays sample for sample.
// Packets that come too late for the lead make it grow at once, by
// concealment, up to 100 ms more; it shrinks back slowly once none has been
// late for a while. A sender's silence is played as silence.
//
// Who may move the stream: the stream belongs to one SSRC; another takes it
// over only after the current one has sent nothing for 60 ms, and a sequence
// number more than 3000 away (or more than a second of packets ahead), or a
// timestamp more than a second ahead, moves it only after such a silence too.
//
// Samples are unsigned 8-bit PCM at 8000 Hz, mono (the expanded G.711).
//
// Threads: Insert from the datagram handler's thread, Tick and EndCall from
// the receiver's own, Read from the output's pull, the queries from any; a
// mutex guards the state, and no call waits for anything but that. Nothing
// throws except std::bad_alloc.
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "liveaudio/SpeechConcealer.h"
#include "platform/audio/RateInterpolator.h"

struct RtpSpeechHeader {
  uint16_t sequence = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
};

// What one stream (a call) went through. `lost`: packets never heard, their
// time concealed; `late`: packets that came after their time had played.
struct SpeechStreamCounters {
  int64_t received = 0;
  int64_t lost = 0;
  int64_t reordered = 0;
  int64_t late = 0;
  int64_t duplicated = 0;
  // Not the stream's: another SSRC mid-call, numbers or timestamps far
  // outside it, or more than the buffer holds.
  int64_t ignored = 0;
  int64_t concealedSamples = 0;
  double leadMs = 0;    // audio held ahead of the output
  double driftPpm = 0;  // the sender's clock against ours; positive: it runs fast
  int64_t ConcealedMs() const { return concealedSamples / 8; }
};

// "RTP call ended: 1503 packets, 12 lost, 3 reordered, 240 ms concealed, drift +180 ppm"
std::string CallEndedLine(const SpeechStreamCounters& c);
// The status line's detail while a call plays.
std::string CallStatusText(const SpeechStreamCounters& c);

class SpeechJitterBuffer {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int Rate = 8000;
  static constexpr int StartThreshold = 500;  // samples held before playing starts
  static constexpr std::chrono::milliseconds TakeOverAfter{60};
  static constexpr int FarSequence = 3000;
  static constexpr int MaxSequenceStep = 50;  // a second of 20 ms packets
  static constexpr int MaxAhead = Rate;       // a timestamp this far ahead is not the stream's
  static constexpr int Capacity = 65535;      // samples held at most
  static constexpr std::chrono::milliseconds CallEndsAfter{2000};
  static constexpr double MaxRateChange = 0.002;

  // A packet's 8-bit PCM. Returns the counters of a call that another SSRC
  // has just taken over, so its end can be told.
  std::optional<SpeechStreamCounters> Insert(const RtpSpeechHeader& header, const uint8_t* pcm,
                                             size_t size, Clock::time_point now);
  // Up to `size` samples of playout; 0 while not started, or once the stream
  // has gone quiet for a while (the output may then let go of its device).
  int Read(uint8_t* dest, int size);
  // The counters of a call that has gone quiet for CallEndsAfter, once.
  std::optional<SpeechStreamCounters> Tick(Clock::time_point now);
  // The call being played ends now (the receiver stops); its counters if one was.
  std::optional<SpeechStreamCounters> EndCall();

  // True from the moment enough is held to start until the stream goes quiet.
  bool Started() const;
  bool InCall() const;
  SpeechStreamCounters Counters() const;
  // The playing rate against the stream's own (1 = unchanged).
  double RateRatio() const;

 private:
  enum class State {
    Idle,     // no stream: Read gives nothing
    Waiting,  // a stream, not yet the start threshold held
    Playing,  // playing out (audio, concealment or a sender's silence)
    Quiet,    // played out and quiet for a while: Read gives nothing
  };
  struct Packet {
    uint16_t sequence = 0;
    uint32_t timestamp = 0;
    std::vector<uint8_t> pcm;
  };

  void Anchor(const RtpSpeechHeader& h, Clock::time_point now);
  void Accept(const RtpSpeechHeader& h, int16_t seqDelta, const uint8_t* pcm, size_t size,
              Clock::time_point now);
  void GrowLead(int32_t lateBy, size_t size, Clock::time_point now);
  bool WasPlayed(uint16_t seq) const;
  void MarkPlayed(uint16_t seq);
  int TimelineSample();  // the next sample of the timeline, linear
  bool CutDue();
  void CutPitchPeriods();
  int NextTimelineSample();  // the sample at playPos_, linear
  int NextOutputSample();
  void UpdateRate();
  void MeasureFill(Clock::time_point now);
  SpeechStreamCounters Snapshot() const;
  std::optional<SpeechStreamCounters> FinishCall();

  mutable std::mutex m_;
  State state_ = State::Idle;
  bool inCall_ = false;
  uint32_t ssrc_ = 0;
  Clock::time_point lastAccepted_{};
  uint16_t highestSeq_ = 0;
  int64_t highestExt_ = 0;  // highestSeq_ without the 16-bit wrap
  std::map<int64_t, Packet> held_;
  size_t heldSamples_ = 0;
  uint32_t newestEnd_ = 0;  // timestamp just after the newest audio held
  uint32_t playPos_ = 0;    // timestamp of the next sample to play
  uint16_t nextSeq_ = 0;    // the sequence number that follows what has played
  bool playedAny_ = false;
  std::optional<int64_t> playingExt_;                             // the held packet being played
  std::vector<int32_t> played_ = std::vector<int32_t>(1024, -1);  // by seq % 1024
  int lateStreak_ = 0;
  int quietSamples_ = 0;          // silence played since anything was held
  int64_t unknownConcealed_ = 0;  // concealment with nothing held: loss or the sender's pause
  int stretchDebt_ = 0;           // samples of time still to put in for a larger lead
  double extraLead_ = 0;          // how much the lead has grown for late packets
  int quietRun_ = 0;              // timeline samples in a row at the quiet level
  std::vector<int> spliced_;      // timeline taken ahead, a cut made in it, still to play
  size_t splicedPos_ = 0;
  int sinceCut_ = 0;      // timeline samples played since the last cut
  bool cutting_ = false;  // the lead is being cut back to near its target
  Clock::time_point lastLate_{};
  SpeechConcealer concealer_;
  SpeechStreamCounters counters_;

  // Rate: the timeline is read at `ratio_` samples per output sample through
  // a 4-point interpolator.
  double ratio_ = 1.0;
  RateInterpolator interpolator_{1};
  bool primed_ = false;
  double fillEma_ = 0;
  double fastFill_ = 0;  // the same within about 100 ms
  bool fillMeasured_ = false;
  std::optional<double> fillTarget_;
  std::optional<Clock::time_point> playingSince_;

  // Drift: least squares of (sender time - arrival time) over arrival time.
  Clock::time_point driftOrigin_{};
  int64_t driftTsBase_ = 0;
  int64_t lastTsExt_ = 0;
  uint32_t lastTs_ = 0;
  double n_ = 0, meanX_ = 0, meanY_ = 0, cxy_ = 0, cxx_ = 0;
};
