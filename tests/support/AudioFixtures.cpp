/*
 * Builds media files for tests. WriteSamplesWav stores interleaved floats as 16-bit PCM WAV
 * through libsndfile, and WriteSineWav fills that buffer from a ToneSpec. WriteSineMp3 writes a
 * temporary WAV beside the target, runs lame on it in a child process, then deletes the WAV. The
 * remaining helpers read or write whole files and make seeded junk bytes. Every failure is thrown
 * as std::runtime_error.
 */
#include "tests/support/AudioFixtures.h"

#include <sndfile.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <numbers>
#include <random>
#include <stdexcept>

void WriteSamplesWav(const std::string& path, const std::vector<float>& interleaved, int rate,
                     int channels) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!f) throw std::runtime_error("cannot write " + path);
  // The frame count is samples divided by channels: 88200 stereo samples give 44100 frames, and a
  // trailing partial frame is dropped.
  sf_writef_float(f, interleaved.data(), sf_count_t(interleaved.size() / size_t(channels)));
  sf_close(f);
}

void WriteSineWav(const std::string& path, const ToneSpec& tone) {
  // Rounded, so 1.0 s at 44100 Hz gives exactly 44100 frames.
  const auto frames = size_t(std::llround(tone.seconds * tone.rate));
  std::vector<float> buf(frames * size_t(tone.channels));
  for (size_t i = 0; i < frames; ++i) {
    const float v = float(
        tone.amplitude * std::sin(2.0 * std::numbers::pi * tone.frequency * double(i) / tone.rate));
    for (int c = 0; c < tone.channels; ++c) buf[i * size_t(tone.channels) + size_t(c)] = v;
  }
  WriteSamplesWav(path, buf, tone.rate, tone.channels);
}

void EncodeMp3(const std::string& wav, const std::string& mp3, int kbps) {
  const pid_t pid = fork();
  if (pid == 0) {
    const std::string b = std::to_string(kbps);
    execlp("lame", "lame", "--silent", "--cbr", "-b", b.c_str(), wav.c_str(), mp3.c_str(),
           static_cast<char*>(nullptr));
    // Reached only if exec fails; the parent then sees exit 127 and throws.
    _exit(127);
  }
  int status = -1;
  if (pid > 0) waitpid(pid, &status, 0);
  // A failed fork short-circuits here, so the unset status is never decoded.
  if (pid < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("lame could not encode " + mp3);
}

void WriteSineMp3(const std::string& path, const ToneSpec& tone, int kbps) {
  const std::string wav = path + ".src.wav";
  WriteSineWav(wav, tone);
  // The temporary WAV is removed whether encoding succeeds or throws.
  try {
    EncodeMp3(wav, path, kbps);
  } catch (...) {
    unlink(wav.c_str());
    throw;
  }
  unlink(wav.c_str());
}

std::vector<uint8_t> ReadBinaryFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteBinaryFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  // Checked after the write, so both a failed open and a failed write throw.
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::vector<uint8_t> JunkBytes(size_t count, uint32_t seed) {
  std::mt19937 gen(seed);
  // The upper bound of 0xFE is what keeps 0xFF out.
  std::uniform_int_distribution<int> dist(0, 0xFE);
  std::vector<uint8_t> out(count);
  for (auto& b : out) b = uint8_t(dist(gen));
  return out;
}
