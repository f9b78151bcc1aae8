#pragma once
// Follows a WAV file that a receiver writes in real time and judges it as it
// grows, holding only the stretch not judged yet, so a run of hours costs no
// more memory than one of seconds. The tone carries markers (short silences
// at known media times); the first sound after a marker tells the lead: how
// long after the sender sent that moment it was written. Between markers the
// tone is judged for gaps and clicks. A line per minute of the sender's time
// (lead min/max, gaps, clicks), or a line per marker where each one matters.
//
// Sample() runs on a watch thread, Judge() on another; both take the lock.
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

struct MarkerPlan {
  double first = 1.0;   // media seconds to the first marker's silence
  double every = 10.0;  // media seconds from one marker to the next
  double length = 0.2;  // of each silence
  double clock = 1.0;   // the sender's clock against ours: media second m is sent at m / clock
  bool IsSilent(double media) const;
  // Sender's time (seconds after the start of sending) at which marker k ends.
  double SentEnd(int k) const { return (first + k * every + length) / clock; }
};

class RenderFollower {
 public:
  RenderFollower(std::string name, std::string wav, MarkerPlan plan, int toneHz,
                 bool everyMarker = false);
  // How far the file has grown `t` seconds after sending started.
  void Sample(double t);
  // Judges what has arrived, less the last second, which may still change;
  // `last` takes everything and prints the minute in progress and the whole.
  void Judge(bool last);

 private:
  struct Minute {
    int index = -1;
    double leadMin = 0, leadMax = 0;
    int markers = 0, gaps = 0, clicks = 0;
    double gapSeconds = 0, longestGap = 0;
  };
  bool ReadHeader();
  void ReadMore(long untilFrame);
  double PlayedAt(int64_t frame);
  void Onset(int64_t frame, double silence);
  void Part(size_t from, size_t to);
  void Gap(double seconds);
  void NextMinute(int index);
  void Print(const Minute& m) const;

  const std::string name_, wav_;
  const MarkerPlan plan_;
  const int tone_;
  const bool everyMarker_;

  std::mutex lock_;
  std::deque<std::pair<double, long>> sizes_;  // time, file size; only changes kept

  int rate_ = 0;
  int64_t bufStart_ = 0;  // the file's frame at buf_[0]
  int64_t readFrames_ = 0;
  std::vector<float> buf_;  // mono
  bool started_ = false;    // the first sound seen
  size_t partFrom_ = 0;     // in buf_, where the part being followed starts
  Minute minute_;
  Minute whole_;
  double firstLead_ = 0;
  bool haveLead_ = false;
};
