#pragma once
// The audio-library calls the live receivers and the sound setup use, as a thin
// facade on the audio engine. Results and error codes follow the vendor
// library's documented behaviour that callers rely on.
//
// Threads: every call from any thread. The last error is per thread
// (BASS_ErrorGetCode reads the calling thread's). The read procedure of a
// user-file stream is called on that stream's own decoder thread.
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

// device: -1 the default device, n >= 1 the device at position n of the device list.
BOOL BASS_Init(int device, DWORD freq, DWORD flags, uintptr_t win, const void* clsid);
BOOL BASS_Free();
BOOL BASS_Start();
int BASS_ErrorGetCode();
BOOL BASS_SetConfig(DWORD option, DWORD value);
HSTREAM BASS_StreamCreateFileUser(DWORD system, DWORD flags, const BASS_FILEPROCS* procs, void* user);
BOOL BASS_ChannelPlay(DWORD handle, BOOL restart);
DWORD BASS_ChannelIsActive(DWORD handle);
BOOL BASS_ChannelStop(DWORD handle);
BOOL BASS_StreamFree(HSTREAM handle);
