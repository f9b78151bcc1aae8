// The status line's text and when it is handed on.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "common/StatusLine.h"

namespace {
struct Recorded {
  std::vector<std::string> lines;
  StatusLine status{[this](const std::string& text) { lines.push_back(text); }};
};

TEST(ServiceStatus, ComposesTheFactsIntoOneLine) {
  Recorded r;
  r.status.Connected("10.0.0.5:17344");
  EXPECT_EQ(r.lines.back(), "connected to 10.0.0.5:17344; 0 multicast channels; idle");
  r.status.MulticastChannels(1);
  r.status.FileStarted("bell.mp3");
  r.status.LiveStarted("live audio on port 17347");
  r.status.RtpSpeechHeard();
  r.status.SoundProblem("Unable to initialize sound card: Driver error");
  EXPECT_EQ(r.lines.back(),
            "connected to 10.0.0.5:17344; 1 multicast channel; playing file bell.mp3, live audio "
            "on port 17347, "
            "RTP speech; sound device problem: Unable to initialize sound card: Driver error");
  r.status.NotConnected("no server set (ServerIP is empty)");
  r.status.MulticastChannels(3);
  r.status.SoundProblem("");
  EXPECT_EQ(
      r.lines.back().rfind(
          "not connected: no server set (ServerIP is empty); 3 multicast channels; playing", 0),
      0u)
      << r.lines.back();
  EXPECT_EQ(r.lines.back().find("sound device"), std::string::npos);
}

TEST(ServiceStatus, ShowsTheRefusedLiveDatagramsOnceThereAreAny) {
  Recorded r;
  r.status.Connected("10.0.0.5:17344");
  r.status.LiveRejected(0);
  EXPECT_EQ(r.lines.size(), 1u);
  r.status.LiveRejected(120000);
  EXPECT_EQ(r.lines.back(),
            "connected to 10.0.0.5:17344; 0 multicast channels; idle; 120000 live datagrams from "
            "other senders ignored");
  r.status.LiveRejected(120000);
  EXPECT_EQ(r.lines.size(), 2u);
}

TEST(ServiceStatus, HandsTheLineOnOnlyWhenItChanges) {
  Recorded r;
  r.status.Connected("a:1");
  for (int i = 0; i < 10; ++i) {
    r.status.Connected("a:1");
    r.status.Refresh(false);
    r.status.RtpSpeechHeard();  // the first of a call changes the line, the rest do not
  }
  ASSERT_EQ(r.lines.size(), 2u);
  EXPECT_NE(r.lines[1].find("RTP speech"), std::string::npos);
}

TEST(ServiceStatus, LiveAudioPlaysUntilItsLastBurstEndsAndFilesUntilTheOutputIsIdle) {
  Recorded r;
  // Two receivers of the same kind may overlap.
  r.status.LiveStarted("live audio on port 3030");
  r.status.LiveStarted("live audio on port 3030");
  r.status.LiveEnded("live audio on port 3030");
  EXPECT_NE(r.status.Text().find("playing live audio on port 3030"), std::string::npos);
  r.status.LiveEnded("live audio on port 3030");
  r.status.LiveEnded("live audio on port 3030");  // one too many changes nothing
  EXPECT_NE(r.status.Text().find("; idle"), std::string::npos) << r.status.Text();

  r.status.FileStarted("chime.wav");
  r.status.Refresh(true);
  EXPECT_NE(r.status.Text().find("playing file chime.wav"), std::string::npos);
  r.status.Refresh(false);
  EXPECT_NE(r.status.Text().find("; idle"), std::string::npos) << r.status.Text();
}

TEST(ServiceStatus, RtpSpeechGoesAfterItsHoldOfQuiet) {
  Recorded r;
  r.status.RtpSpeechHeard();
  r.status.Refresh(false);
  EXPECT_NE(r.status.Text().find("RTP speech"), std::string::npos);
  std::this_thread::sleep_for(StatusLine::RtpSpeechHold + std::chrono::milliseconds(300));
  r.status.Refresh(false);
  EXPECT_EQ(r.status.Text().find("RTP speech"), std::string::npos) << r.status.Text();
}
}  // namespace
