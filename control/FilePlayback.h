#pragma once
// Sound files the server asks for, played one at a time on the file output:
// an MP3 or a WAV input chosen by the file's name, on the configured device.
//
// Threads: one thread at a time calls Play and Stop (the command session's);
// playback runs on the output's own thread. Nothing here throws: a missing or
// broken file is logged and plays nothing.
#include <string>

#include "platform/audio/FilePlayer.h"

class FilePlayback {
 public:
  FilePlayback();

  // Stops what plays, then plays `path`; `wireName` (the server's spelling)
  // gives the kind by its last three letters. lookupDevice: choose the device
  // by SoundDeviceName.
  void Play(const std::string& path, const std::string& wireName, bool lookupDevice);
  // Returns once playback has stopped.
  void Stop();
  // Any thread: whether a file is playing now.
  bool Playing() const { return output_.Status() != OutputStatus::Idle; }

 private:
  // Points the input for `wireName`'s kind at `path`; logs a file that will
  // not play.
  AudioFileInput& InputFor(const std::string& path, const std::string& wireName);

  Mp3FileInput mp3Input_;
  WavFileInput wavInput_;
  // Declared last: destroyed (and so stopped) before the inputs it reads.
  FilePlayer output_;
};
