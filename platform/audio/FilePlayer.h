#pragma once
// File playback: an output that plays one file input at a time on a device,
// with MP3 and WAV inputs, as the command session plays the server's sound
// files.
//
// Threads: one user thread (the command session) calls everything; playback
// runs on the output's own thread. Stop is synchronous. Nothing here throws to
// the caller: a missing or undecodable file plays nothing and the output goes
// idle by itself; a device that cannot be opened is Run's result. Only one
// file plays at a time: Run stops what plays first. The output takes its
// device from the audio engine for each Run and lets it go when playback
// ends; it shares the device with other users of the engine.
#include <chrono>
#include <memory>
#include <string>

#include "platform/audio/AudioError.h"
#include "platform/audio/FileDecoder.h"

enum class OutputStatus { Idle, Playing };

class AudioFileInput {
 public:
  virtual ~AudioFileInput() = default;
  void SetFileName(const std::string& path) { fileName_ = path; }
  const std::string& FileName() const { return fileName_; }
  // The file opened for decoding, or null when it cannot be (missing, not of
  // this input's kind). Called by FilePlayer::Run on the user thread; reads
  // the file's header (blocks on the disk only); never throws but bad_alloc.
  virtual std::unique_ptr<FileDecoder> OpenDecoder() const { return nullptr; }

 private:
  std::string fileName_;
};

// MP3 file input (libmpg123).
class Mp3FileInput : public AudioFileInput {
 public:
  // True when the file opens as MP3 and holds audio.
  bool Valid() const;
  std::unique_ptr<FileDecoder> OpenDecoder() const override;
};

// WAV and other PCM file input (libsndfile).
class WavFileInput : public AudioFileInput {
 public:
  std::unique_ptr<FileDecoder> OpenDecoder() const override;
};

class FilePlayer {
 public:
  FilePlayer();
  ~FilePlayer();  // stops playback
  FilePlayer(const FilePlayer&) = delete;
  FilePlayer& operator=(const FilePlayer&) = delete;

  std::chrono::milliseconds Latency{300};  // output buffering

  // -1 and 0: the default device; n >= 1: the device at position n.
  int DeviceNumber() const;
  void SetDeviceNumber(int n);
  // The input to play from on the next Run; not owned.
  void SetInput(AudioFileInput* input);
  AudioFileInput* Input() const;
  // User thread. Starts playback of the input's file and returns at once;
  // playback ends by itself at the end of the file. Returns None, or why the
  // device cannot be opened now (nothing plays then). Waits only for the
  // device's open check (a few ms).
  AudioError Run();
  // User thread. Returns once playback has stopped (at most one decode step
  // and one mix step); harmless when idle.
  void Stop();
  // Any thread.
  OutputStatus Status() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
