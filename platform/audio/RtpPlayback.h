#pragma once
// The speech playback chain: G.711 mu-law to unsigned 8-bit PCM, a stream
// input that reads bytes from a caller's buffer, and an output that pulls from
// it at least every polling interval (more often, so that a short lead plays
// without gaps), plays silence while it has nothing and stops only when told
// to. The output holds up to FramesInBuffer frames plus two polling intervals
// of the input's audio, or only LeadInRing of it when that is set. When its device cannot be opened
// it still drains the input (dropping the audio) and tries the device again every few seconds.
// Silence is not written for long: after about 2 s without audio the output
// lets go of the device (which the engine then releases) and stops by itself
// (Playing turns false); Run starts it again for the next audio.
//
// Threads: MuLawConverter runs on its caller's thread and calls OnConvert
// within Convert. SpeechOutput calls the stream input's read function on
// its own thread; Run, Stop and Playing from any thread (Run and Stop are
// serialised). Nothing here throws except an exception thrown by OnConvert, which
// reaches Convert's caller (an exception from Read counts as no data).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

// Standard G.711 mu-law expansion to unsigned 8-bit linear PCM.
uint8_t MuLawToUnsigned8(uint8_t mulaw);

class MuLawConverter {
 public:
  // Called once per converted block, within Convert; set stop to end conversion.
  std::function<void(const uint8_t* data, int size, bool& stop)> OnConvert;
  void Activate() { active_ = true; }
  void Deactivate() { active_ = false; }
  bool Active() const { return active_; }
  // Converts synchronously and reports the result through OnConvert.
  void Convert(const uint8_t* mulaw, int size);

 private:
  bool active_ = false;
};

class SpeechStreamInput {
 public:
  // Reads up to `size` bytes into `dest`; may return fewer, or 0.
  using ReadFn = std::function<int(uint8_t* dest, int size)>;
  int Channels = 1;
  int SampleRate = 8000;
  int BitsPerSample = 8;
  ReadFn Read;
};

class SpeechOutput {
 public:
  SpeechOutput();
  ~SpeechOutput();  // stops
  SpeechOutput(const SpeechOutput&) = delete;
  SpeechOutput& operator=(const SpeechOutput&) = delete;

  std::chrono::milliseconds PollingInterval{200};  // between pulls from the input
  int FramesInBuffer = 2000;
  // When set, the output takes from its input only what keeps this much
  // queued for the device (and, without a device, what the time played
  // would take), so that the input keeps the rest of its lead and decides
  // late what is played; 0: it takes whatever the input has, up to its buffer.
  std::chrono::milliseconds LeadInRing{0};
  // -1 and 0: the default device; n >= 1: the device at position n.
  void SetDeviceNumber(int n);
  void SetInput(SpeechStreamInput* input);  // not owned; must outlive playback
  void Run();                               // returns at once; nothing when already playing
  void Stop();                              // synchronous
  // From Run until Stop or until it stopped by itself after a silence.
  bool Playing() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
