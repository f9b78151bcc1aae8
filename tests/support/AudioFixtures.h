#pragma once
// Small generated media for audio tests: sine tones as WAV (libsndfile) and
// MP3 (the `lame` encoder), written into a folder the test owns.
//
// Everything here runs on the test's thread and throws std::runtime_error when
// a file cannot be written or the encoder fails.
#include <cstdint>
#include <string>
#include <vector>

struct ToneSpec {
  double frequency = 1000.0;  // Hz
  double seconds = 1.0;
  int rate = 44100;
  int channels = 1;        // the same tone in every channel
  double amplitude = 0.5;  // of full scale
};

// Interleaved samples (full scale +-1) as a 16-bit PCM WAV file.
void WriteSamplesWav(const std::string& path, const std::vector<float>& interleaved, int rate,
                     int channels);
// A WAV file encoded as MP3 at `kbps` (constant bit rate, no ID3 tag) by lame.
void EncodeMp3(const std::string& wav, const std::string& mp3, int kbps = 128);
// A 16-bit PCM WAV file holding the tone.
void WriteSineWav(const std::string& path, const ToneSpec& tone);
// The tone encoded as MP3 at `kbps` (constant bit rate, no ID3 tag; lame
// writes its Info frame, which decoders play as a frame of silence or skip).
void WriteSineMp3(const std::string& path, const ToneSpec& tone, int kbps = 128);

std::vector<uint8_t> ReadBinaryFile(const std::string& path);
void WriteBinaryFile(const std::string& path, const std::vector<uint8_t>& bytes);
// `count` pseudo-random bytes (a fixed seed gives the same bytes every run),
// with no 0xFF byte, so they can never look like the start of an MP3 frame.
std::vector<uint8_t> JunkBytes(size_t count, uint32_t seed = 1);
