/*
 * Maps a small set of the audio library's calls onto the audio engine. One process-wide Library
 * holds the opened device and a map from handles to streams; each stream is a UserStream whose
 * ring is attached to the device while it plays. Every call takes the library lock and records its
 * outcome as the calling thread's last error through Fail or Ok. Creating a stream needs a device,
 * and BASS_Free clears the device and every stream together, so a stream found in the map implies
 * a device. Decoder threads are joined only after the lock is released, so a slow read procedure
 * does not hold up other calls through it.
 */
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

// Per thread, so one thread's call cannot overwrite the code another thread is about to read with
// BASS_ErrorGetCode.
thread_local int lastError = BASS_OK;
// Test hook: this many coming BASS_Init calls fail with forcedInitCode without touching the
// engine.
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

struct Stream {
  std::unique_ptr<UserStream> decoder;
  bool playing = false;  // attached to the device; under Library::lock
};

struct Library {
  // The engine must outlive the library's device at process exit.
  Library() { AudioEngine::Instance(); }
  std::mutex lock;
  std::shared_ptr<AudioDevice> device;  // null: not initialised
  std::map<HSTREAM, std::shared_ptr<Stream>> streams;
  // Last handle given out; 0 is never a handle, because a failed create returns HSTREAM(FALSE),
  // which is 0.
  HSTREAM lastHandle = 0;
};

Library& TheLibrary() {
  static Library lib;
  return lib;
}

std::shared_ptr<Stream> FindStream(Library& lib, DWORD handle) {
  auto it = lib.streams.find(handle);
  return it == lib.streams.end() ? nullptr : it->second;
}

// Cancels first and joins afterwards, so that freeing many streams waits for
// the slowest read procedure once, not for each in turn.
void EndStreams(std::vector<std::shared_ptr<Stream>>& streams) {
  for (auto& s : streams) s->decoder->Cancel();
  // Clearing drops these references, and each UserStream destructor then joins a thread that has
  // already been told to stop.
  streams.clear();
}

}  // namespace

void BassFailNextInits(int count, int code) {
  forcedInitCode = code;
  forcedInitFailures = count;
}
int BassPendingInitFailures() { return forcedInitFailures; }

BOOL BASS_Init(int device, DWORD freq, DWORD, uintptr_t, const void*) {
  // The value returned by the atomic decrement decides, so each forced failure is used by one
  // call.
  if (forcedInitFailures > 0 && forcedInitFailures-- > 0) return Fail(forcedInitCode);
  Library& lib = TheLibrary();
  std::lock_guard<std::mutex> g(lib.lock);
  if (lib.device) return Fail(BASS_ERROR_ALREADY);
  int error = BASS_ERROR_UNKNOWN;
  // A freq of 0 opens the device at 44100 Hz.
  auto dev = AudioEngine::Instance().OpenDevice(device, freq ? int(freq) : 44100, &error);
  if (!dev) return Fail(error);
  lib.device = std::move(dev);
  return Ok();
}

BOOL BASS_Free() {
  Library& lib = TheLibrary();
  std::vector<std::shared_ptr<Stream>> ending;
  std::shared_ptr<AudioDevice> device;
  {
    std::lock_guard<std::mutex> g(lib.lock);
    if (!lib.device) return Fail(BASS_ERROR_INIT);
    for (auto& [handle, s] : lib.streams) {
      if (s->playing) lib.device->Detach(s->decoder->Ring());
      ending.push_back(s);
    }
    lib.streams.clear();
    // References leave the library under the lock and are released after it, so waiting for
    // decoder threads does not hold the lock.
    device = std::move(lib.device);
  }
  EndStreams(ending);
  device.reset();
  return Ok();
}

BOOL BASS_Start() {
  Library& lib = TheLibrary();
  std::lock_guard<std::mutex> g(lib.lock);
  // There is nothing to start: success only says the library is initialised.
  return lib.device ? Ok() : Fail(BASS_ERROR_INIT);
}

int BASS_ErrorGetCode() { return lastError; }

BOOL BASS_SetConfig(DWORD option, DWORD value) {
  AudioEngine& engine = AudioEngine::Instance();
  // Values above 100000 are clamped, so the conversion to int cannot overflow; 0xFFFFFFFF becomes
  // 100000.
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
  Library& lib = TheLibrary();
  if (!procs || !procs->read) return HSTREAM(Fail(BASS_ERROR_ILLPARAM));
  std::lock_guard<std::mutex> g(lib.lock);
  if (!lib.device) return HSTREAM(Fail(BASS_ERROR_INIT));
  auto s = std::make_shared<Stream>();
  const AudioEngine& engine = AudioEngine::Instance();
  // The stream keeps the engine's buffer and update period as they are now; later BASS_SetConfig
  // calls do not change it.
  s->decoder = std::make_unique<UserStream>(*procs, user, engine.BufferMs() / 1000.0,
                                             engine.UpdatePeriodMs() / 1000.0);
  // Handles count up and skip 0 and any still in the map. After 0xFFFFFFFF the counter wraps to 0,
  // which is skipped, so the next handle is 1.
  do ++lib.lastHandle;
  while (lib.lastHandle == 0 || lib.streams.count(lib.lastHandle));
  lib.streams[lib.lastHandle] = s;
  Ok();
  return lib.lastHandle;
}

BOOL BASS_ChannelPlay(DWORD handle, BOOL) {
  Library& lib = TheLibrary();
  std::lock_guard<std::mutex> g(lib.lock);
  auto s = FindStream(lib, handle);
  if (!s) return Fail(BASS_ERROR_HANDLE);
  // Attaching only once keeps a repeated play from adding the ring to the device twice; the
  // restart flag is ignored.
  if (!s->playing) {
    lib.device->Attach(s->decoder->Ring());
    s->playing = true;
  }
  return Ok();
}

DWORD BASS_ChannelIsActive(DWORD handle) {
  Library& lib = TheLibrary();
  std::lock_guard<std::mutex> g(lib.lock);
  auto s = FindStream(lib, handle);
  if (!s) {
    Fail(BASS_ERROR_HANDLE);
    return BASS_ACTIVE_STOPPED;
  }
  Ok();
  const auto& ring = s->decoder->Ring();
  // A detached ring, or one played to its end, counts as stopped. An empty ring that has not ended
  // is waiting on its decoder, so it counts as stalled.
  if (!s->playing || ring->PlayedOut()) return BASS_ACTIVE_STOPPED;
  if (ring->Empty() && !ring->Ended()) return BASS_ACTIVE_STALLED;
  return BASS_ACTIVE_PLAYING;
}

BOOL BASS_ChannelStop(DWORD handle) {
  Library& lib = TheLibrary();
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
  Library& lib = TheLibrary();
  std::shared_ptr<Stream> s;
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
  std::shared_ptr<PcmRing> ring;
  {
    Library& lib = TheLibrary();
    std::lock_guard<std::mutex> g(lib.lock);
    const auto s = FindStream(lib, handle);
    if (s && s->playing) ring = s->decoder->Ring();
  }
  // Only the ring is held: a free from another thread still ends the stream
  // (and waits for its decoder) itself, and cancels the ring, which wakes us.
  if (ring) ring->WaitPlayedOut(timeoutMs);
  // Takes the lock again, so a stream freed during the wait reports BASS_ERROR_HANDLE and stopped.
  return BASS_ChannelIsActive(handle);
}

void BassCancelChannelWait(DWORD handle) {
  Library& lib = TheLibrary();
  std::lock_guard<std::mutex> g(lib.lock);
  // Cancelling the ring wakes any waiter and stops the decoder feeding it; an unknown handle does
  // nothing.
  if (auto s = FindStream(lib, handle)) s->decoder->Cancel();
}
