#pragma once
// Helpers for the live-audio tests: generated media, free loopback ports, a
// network namespace of the test's own for multicast, and a look at rendered
// audio.
#include <cstdint>
#include <string>
#include <vector>

// An MP3 of a sine tone (44100 Hz stereo, 128 kbit/s).
void MakeToneMp3(const std::string& path, int frequency, double seconds);
// A WAV of a sine tone at `rate` Hz, mono.
void MakeToneWav(const std::string& path, int frequency, double seconds, int rate = 8000);

// A UDP port, and the one after it, leased to this test process (see PortLease.h).
uint16_t FreeUdpPort();
// True when some socket of this machine is bound to UDP `port` (IPv4): a
// listener of another process is ready.
bool UdpPortBound(uint16_t port);

// Multicast tests run in a network namespace of their own, with loopback up
// and 224.0.0.0/4 routed to it, so that no datagram leaves the machine.
// Returns true inside that namespace (run the test body); outside it re-runs
// the current test there, records its outcome as this test's, and returns
// false (return at once).
bool InOwnNetworkNamespace();

// Rendered S16 stereo audio in the three figures the live tests check.
struct AudioSummary {
  double loudSeconds = 0;       // time that sounds (10 ms windows above 0.01 RMS)
  double frequency = 0;         // the dominant one
  double firstLoudSecond = -1;  // where sound begins; -1 for silence
};
AudioSummary SummariseStereo(const std::vector<int16_t>& samples, int rate = 44100);
// The audio of a WAV file (S16 stereo) as samples; empty when unreadable.
std::vector<int16_t> ReadWavSamples(const std::string& path);
