#pragma once
// A daemon that takes G.711 speech on one RTP port and nothing else, and
// renders what it plays into render/device0.wav in its folder.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "tests/support/Daemon.h"
#include "tests/support/LiveAudioSupport.h"
#include "tests/support/TestFiles.h"

inline std::unique_ptr<Daemon> StartSpeechDaemon(const TempDir& dir, uint16_t rtp) {
  std::filesystem::create_directories(dir.file("render"));
  WriteSettingsFile(dir.path(), {{"ServerIP", "127.0.0.1"},
                                 {"ServerPort", std::to_string(FreeUdpPort())},
                                 {"RealTimeAudio", "0"},
                                 {"EnableRTP", "1"},
                                 {"RTPPort", std::to_string(rtp)}});
  auto daemon = std::make_unique<Daemon>(
      dir.path(),
      std::map<std::string, std::string>{{"ORDWYN_AUDIO_SINK", "wav:" + dir.file("render")}});
  daemon->Start();
  return daemon;
}
