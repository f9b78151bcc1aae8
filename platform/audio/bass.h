#pragma once
// The audio-library calls the live receivers and the sound setup use, as a thin
// facade on the audio engine, with the results and error codes those callers
// act on (see each call below).
//
// Threads: every call from any thread; none throws. The last error is per
// thread (BASS_ErrorGetCode reads the calling thread's). The read procedure
// of a user-file stream is called on that stream's own decoder thread.
// Calls return at once unless they say they wait.
#include <cstdint>

using DWORD = uint32_t;
using QWORD = uint64_t;
using BOOL = int;
using HSTREAM = DWORD;
#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

constexpr int BASS_OK = 0;
constexpr int BASS_ERROR_MEM = 1;
constexpr int BASS_ERROR_FILEOPEN = 2;
constexpr int BASS_ERROR_DRIVER = 3;
constexpr int BASS_ERROR_HANDLE = 5;
constexpr int BASS_ERROR_FORMAT = 6;
constexpr int BASS_ERROR_INIT = 8;
constexpr int BASS_ERROR_ALREADY = 14;
constexpr int BASS_ERROR_ILLTYPE = 19;
constexpr int BASS_ERROR_ILLPARAM = 20;
constexpr int BASS_ERROR_DEVICE = 23;
constexpr int BASS_ERROR_FILEFORM = 41;
constexpr int BASS_ERROR_UNKNOWN = -1;

constexpr DWORD BASS_CONFIG_BUFFER = 0;      // playback buffer length, ms
constexpr DWORD BASS_CONFIG_UPDATEPERIOD = 1; // mixer update period, ms
constexpr DWORD BASS_CONFIG_NET_BUFFER = 12;  // user-file stream buffer length, ms

constexpr DWORD STREAMFILE_BUFFER = 1;
constexpr DWORD BASS_STREAM_BLOCK = 0x100000;
constexpr DWORD BASS_STREAM_RESTRATE = 0x80000;

constexpr DWORD BASS_ACTIVE_STOPPED = 0;
constexpr DWORD BASS_ACTIVE_PLAYING = 1;
constexpr DWORD BASS_ACTIVE_STALLED = 2;
constexpr DWORD BASS_ACTIVE_PAUSED = 3;

struct BASS_FILEPROCS {
  void (*close)(void* user);
  QWORD (*length)(void* user);
  // Returns the bytes delivered (at most `length`); 0, or a value above
  // `length` such as (DWORD)-1, ends the stream.
  DWORD (*read)(void* buffer, DWORD length, void* user);
  BOOL (*seek)(QWORD offset, void* user);  // may be null
};

// device: -1 the default device, n >= 1 the device at position n of the
// device list. Checks that the device's output opens now (and releases it
// again: it is opened while something plays). Fails with BASS_ERROR_ALREADY
// when initialised, BASS_ERROR_DEVICE for an unknown number, the device's
// error (BASS_ERROR_DRIVER, BASS_ERROR_FORMAT) when it does not open.
BOOL BASS_Init(int device, DWORD freq, DWORD flags, uintptr_t win, const void* clsid);
// Ends every stream (their read procedures are no longer called once it
// returns: waits for one read in progress); BASS_ERROR_INIT when not initialised.
BOOL BASS_Free();
BOOL BASS_Start();  // BASS_ERROR_INIT when not initialised
int BASS_ErrorGetCode();
// BASS_CONFIG_BUFFER: how much decoded audio a stream holds ahead of the
// device; BASS_CONFIG_UPDATEPERIOD: a full stream is refilled in steps of
// this; BASS_CONFIG_NET_BUFFER: kept. Streams made later use the values.
// BASS_ERROR_ILLTYPE for another option.
BOOL BASS_SetConfig(DWORD option, DWORD value);
// BASS_ERROR_INIT when not initialised, BASS_ERROR_ILLPARAM without a read
// procedure. The decoder thread starts reading at once.
HSTREAM BASS_StreamCreateFileUser(DWORD system, DWORD flags, const BASS_FILEPROCS* procs, void* user);
// BASS_ERROR_HANDLE for an unknown stream. Never fails for a device that is
// unusable: the stream plays into nothing, in real time, until it is back.
BOOL BASS_ChannelPlay(DWORD handle, BOOL restart);
DWORD BASS_ChannelIsActive(DWORD handle);
// Returns once the device no longer plays the stream; what the device queue
// held is dropped, unless the stream had played to its end (its tail still
// sounds). BASS_ERROR_HANDLE for an unknown stream.
BOOL BASS_ChannelStop(DWORD handle);
// As BASS_ChannelStop, then waits for the decoder thread (at most one read
// procedure call) and calls the close procedure.
BOOL BASS_StreamFree(HSTREAM handle);

// Beyond the library's calls: waits until the stream is no longer active
// (played out, stopped, freed) or BassCancelChannelWait is called for it, at
// most `timeoutMs`; returns what BASS_ChannelIsActive then says. A stream
// that is not playing returns at once.
DWORD BassWaitChannelInactive(DWORD handle, int timeoutMs);
// Any thread: ends a BassWaitChannelInactive on that stream now, and for good
// (the stream takes no more audio from its decoder). Harmless for any handle.
void BassCancelChannelWait(DWORD handle);
