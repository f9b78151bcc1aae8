#pragma once
// The settings record both programs share, with its stores: tolvane.ini and
// the legacy registry key; and the sound device record it holds.
//
// Threads: Settings is shared by every thread without a lock. Numbers and
// flags are atomics; texts are SharedText, replaced whole. SoundDevices is
// guarded by SoundDevicesLock. ReadSettingsIni runs on one thread at a time
// (the service thread); WriteSettingsIni throws SettingsWriteError.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

// A text that one thread may replace while others read it.
class SharedText {
 public:
  SharedText() = default;
  SharedText(const SharedText&) = delete;
  std::string get() const {
    std::lock_guard<std::mutex> g(m_);
    return v_;
  }
  void set(std::string v) {
    std::lock_guard<std::mutex> g(m_);
    v_.swap(v);
  }
  SharedText& operator=(std::string v) {
    set(std::move(v));
    return *this;
  }
  operator std::string() const { return get(); }

 private:
  mutable std::mutex m_;
  std::string v_;
};

struct SoundDeviceEntry {
  std::string displayName;     // shown and matched against SoundDeviceName
  int32_t position = 0;        // position in the list, from 0
  std::string enumeratedName;  // settings program: the name as enumerated
  std::string idText;          // settings program: the device's ID text
};

// Which program's defaults and registry import apply.
enum class ProgramKind { Service, SettingsProgram };

struct ClientSettings {
  // Stored settings.
  std::atomic<uint8_t> SoundDeviceType{0};
  std::atomic<int32_t> SoundDevice{0};
  SharedText ServerIP;
  SharedText ServerPort;
  std::atomic<bool> RealTimeAudio{false};
  std::atomic<int32_t> RealTimePort{0};
  std::atomic<int32_t> IntercomPort{0};
  std::atomic<int32_t> Buffers{0};
  // Counts the reads of the settings file that held a usable Buffers, so
  // that a live receiver can tell when the stored value applies again.
  std::atomic<uint32_t> BuffersReads{0};
  SharedText SoundDeviceName;
  std::atomic<bool> EnableRTP{false};
  std::atomic<int32_t> RTPPort{0};
  // Who may play live audio, as the file holds it (common/LiveSources.h);
  // empty when the key is absent. Written only when set or already present,
  // so a file without it stays as it was.
  SharedText LiveSources;

  // Run-time fields.
  SharedText AppFolder;  // ends in '/'
  SharedText VersionText;
  SharedText ComputerName;
  std::atomic<bool> LoggingEnabled{false};
  std::atomic<bool> DetailLogging{false};
  std::mutex SoundDevicesLock;  // held while SoundDevices is rebuilt or searched
  std::vector<SoundDeviceEntry> SoundDevices;
  // Who reads the settings file again when asked (the service's main loop,
  // which otherwise sleeps while the file stays as it is); under ReadWantedLock.
  std::mutex ReadWantedLock;
  std::function<void()> ReadWanted;
};

extern ClientSettings Settings;

constexpr const char* DefaultServerPort = "17344";
constexpr const char* SettingsFileName = "tolvane.ini";
constexpr const char* LegacyRegistryKey = "\\SOFTWARE\\Ordwyn Audio Client";

// "Unable to write to %s" and its kin.
class SettingsWriteError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::string SettingsFilePath();
void LoadDefaultSettings(ProgramKind program = ProgramKind::Service);
bool ReadSettingsIni();
// Asks for a read of the settings file soon (within a main-loop pass): a live
// receiver that begins to gather a burst waits for the stored Buffers, which
// only a read brings. Any thread; nothing happens while nobody reads.
void RequestSettingsRead();
// The same from the settings file's content, already read by the caller.
void ReadSettingsIniContent(const std::string& content);
void WriteSettingsIni();
// The legacy key must exist for the settings program's variant to read it.
void ReadSettingsRegistry(ProgramKind program = ProgramKind::Service);
// Defaults, the settings file, else the legacy key and a new settings file.
void RunSettingsStartup(ProgramKind program = ProgramKind::Service);
