#include "platform/audio/bass.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/audio/AudioEngine.h"
#include "platform/audio/BassTestHooks.h"
#include "platform/audio/UserStream.h"

namespace {

thread_local int lastError = BASS_OK;
std::atomic<int> forcedInitFailures{0};
std::atomic<int> forcedInitCode{BASS_OK};

BOOL Fail(int code) {
  lastError = code;
  return FALSE;
}
BOOL Ok() {
  lastError = BASS_OK;
  return TRUE;
}

struct TStream {
  std::unique_ptr<TUserStream> decoder;
  bool playing = false;  // attached to the device; under TLibrary::lock
};

struct TLibrary {
  // The engine must outlive the library's device at process exit.
  TLibrary() { TAudioEngine::Instance(); }
  std::mutex lock;
  std::shared_ptr<TAudioDevice> device;  // null: not initialised
  std::map<HSTREAM, std::shared_ptr<TStream>> streams;
  HSTREAM lastHandle = 0;
};

TLibrary& Library() {
  static TLibrary lib;
  return lib;
}

std::shared_ptr<TStream> FindStream(TLibrary& lib, DWORD handle) {
  auto it = lib.streams.find(handle);
  return it == lib.streams.end() ? nullptr : it->second;
}

// Cancels first and joins afterwards, so that freeing many streams waits for
// the slowest read procedure once, not for each in turn.
void EndStreams(std::vector<std::shared_ptr<TStream>>& streams) {
  for (auto& s : streams) s->decoder->Cancel();
  streams.clear();
}

}  // namespace

void BassFailNextInits(int count, int code) {
  forcedInitCode = code;
  forcedInitFailures = count;
}
int BassPendingInitFailures() { return forcedInitFailures; }

BOOL BASS_Init(int device, DWORD freq, DWORD, uintptr_t, const void*) {
  if (forcedInitFailures > 0 && forcedInitFailures-- > 0) return Fail(forcedInitCode);
  TLibrary& lib = Library();
  std::lock_guard<std::mutex> g(lib.lock);
  if (lib.device) return Fail(BASS_ERROR_ALREADY);
  int error = BASS_ERROR_UNKNOWN;
  auto dev = TAudioEngine::Instance().OpenDevice(device, freq ? int(freq) : 44100, &error);
  if (!dev) return Fail(error);
  lib.device = std::move(dev);
  return Ok();
}

BOOL BASS_Free() {
  TLibrary& lib = Library();
  std::vector<std::shared_ptr<TStream>> ending;
  std::shared_ptr<TAudioDevice> device;
  {
    std::lock_guard<std::mutex> g(lib.lock);
    if (!lib.device) return Fail(BASS_ERROR_INIT);
    for (auto& [handle, s] : lib.streams) {
      if (s->playing) lib.device->Detach(s->decoder->Ring());
      ending.push_back(s);
    }
    lib.streams.clear();
    device = std::move(lib.device);
  }
  EndStreams(ending);
  device.reset();
  return Ok();
}

BOOL BASS_Start() {
  TLibrary& lib = Library();
  std::lock_guard<std::mutex> g(lib.lock);
  return lib.device ? Ok() : Fail(BASS_ERROR_INIT);
}

int BASS_ErrorGetCode() { return lastError; }

BOOL BASS_SetConfig(DWORD option, DWORD value) {
  TAudioEngine& engine = TAudioEngine::Instance();
  const int v = value > 100000 ? 100000 : int(value);
  switch (option) {
    case BASS_CONFIG_BUFFER:
      engine.SetBufferMs(v);
      return Ok();
    case BASS_CONFIG_UPDATEPERIOD:
      engine.SetUpdatePeriodMs(v);
      return Ok();
    case BASS_CONFIG_NET_BUFFER:
      engine.SetStreamBufferMs(v);
      return Ok();
    default:
      return Fail(BASS_ERROR_ILLTYPE);
  }
}

HSTREAM BASS_StreamCreateFileUser(DWORD, DWORD, const BASS_FILEPROCS* procs, void* user) {
  TLibrary& lib = Library();
  if (!procs || !procs->read) return HSTREAM(Fail(BASS_ERROR_ILLPARAM));
  std::lock_guard<std::mutex> g(lib.lock);
  if (!lib.device) return HSTREAM(Fail(BASS_ERROR_INIT));
  auto s = std::make_shared<TStream>();
  const TAudioEngine& engine = TAudioEngine::Instance();
  s->decoder = std::make_unique<TUserStream>(*procs, user, engine.BufferMs() / 1000.0,
                                             engine.UpdatePeriodMs() / 1000.0);
  do ++lib.lastHandle;
  while (lib.lastHandle == 0 || lib.streams.count(lib.lastHandle));
  lib.streams[lib.lastHandle] = s;
  Ok();
  return lib.lastHandle;
}

BOOL BASS_ChannelPlay(DWORD handle, BOOL) {
  TLibrary& lib = Library();
  std::lock_guard<std::mutex> g(lib.lock);
  auto s = FindStream(lib, handle);
  if (!s) return Fail(BASS_ERROR_HANDLE);
  if (!s->playing) {
    lib.device->Attach(s->decoder->Ring());
    s->playing = true;
  }
  return Ok();
}

DWORD BASS_ChannelIsActive(DWORD handle) {
  TLibrary& lib = Library();
  std::lock_guard<std::mutex> g(lib.lock);
  auto s = FindStream(lib, handle);
  if (!s) {
    Fail(BASS_ERROR_HANDLE);
    return BASS_ACTIVE_STOPPED;
  }
  Ok();
  const auto& ring = s->decoder->Ring();
  if (!s->playing || ring->PlayedOut()) return BASS_ACTIVE_STOPPED;
  if (ring->Empty() && !ring->Ended()) return BASS_ACTIVE_STALLED;
  return BASS_ACTIVE_PLAYING;
}

BOOL BASS_ChannelStop(DWORD handle) {
  TLibrary& lib = Library();
  std::lock_guard<std::mutex> g(lib.lock);
  auto s = FindStream(lib, handle);
  if (!s) return Fail(BASS_ERROR_HANDLE);
  if (s->playing) {
    lib.device->Detach(s->decoder->Ring());
    s->playing = false;
  }
  return Ok();
}

BOOL BASS_StreamFree(HSTREAM handle) {
  TLibrary& lib = Library();
  std::shared_ptr<TStream> s;
  {
    std::lock_guard<std::mutex> g(lib.lock);
    s = FindStream(lib, handle);
    if (!s) return Fail(BASS_ERROR_HANDLE);
    if (s->playing) lib.device->Detach(s->decoder->Ring());
    lib.streams.erase(handle);
  }
  s.reset();  // waits for the decoder thread, outside the lock
  return Ok();
}

DWORD BassWaitChannelInactive(DWORD handle, int timeoutMs) {
  std::shared_ptr<TPcmRing> ring;
  {
    TLibrary& lib = Library();
    std::lock_guard<std::mutex> g(lib.lock);
    const auto s = FindStream(lib, handle);
    if (s && s->playing) ring = s->decoder->Ring();
  }
  // Only the ring is held: a free from another thread still ends the stream
  // (and waits for its decoder) itself, and cancels the ring, which wakes us.
  if (ring) ring->WaitPlayedOut(timeoutMs);
  return BASS_ChannelIsActive(handle);
}

void BassCancelChannelWait(DWORD handle) {
  TLibrary& lib = Library();
  std::lock_guard<std::mutex> g(lib.lock);
  if (auto s = FindStream(lib, handle)) s->decoder->Cancel();
}
