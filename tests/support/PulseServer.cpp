/*
 * Runs a PulseAudio or PipeWire sound server in a private folder with a null sink named s, and
 * gives clients an environment that reaches only that server. MonitorCapture records the sink's
 * monitor through parec into a FIFO, and its reader thread gives each frame a steady-clock time.
 * PacedMp3Send and WriteTonePulsesMp3 produce tone pulses whose send times can be paired with
 * onsets in the recording, and ToneLatencies does that pairing. The remaining helpers compute
 * medians and time differences and write the daemon's settings for a run against this server.
 */
#include "tests/support/PulseServer.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <numbers>
#include <sstream>
#include <stdexcept>

#include "tests/support/AudioFixtures.h"

namespace fs = std::filesystem;

namespace {
// kill with a negative pid signals the whole process group. Only the leader is reaped, and pid is
// set to -1 so later calls do nothing.
void KillGroup(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(-pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  pid = -1;
}
}  // namespace

PulseServer::PulseServer(std::string folder, SoundServerKind kind)
    : folder_(std::move(folder)), kind_(kind) {
  fs::create_directories(folder_ + "/run");
  fs::create_directories(folder_ + "/home");
  fs::create_directories(folder_ + "/client-run");
  fs::create_directories(folder_ + "/client-home");
  fs::create_directories(folder_ + "/config/alsa");
  ::chmod((folder_ + "/run").c_str(), 0700);
  ::chmod((folder_ + "/client-run").c_str(), 0700);
  // Nothing may start a server of its own while this one is down.
  WriteTextFile(folder_ + "/client.conf", "autospawn = no\n");
  // The default ALSA pcm and ctl go to the pulse plugin, so an ALSA client that reads this config
  // through ClientEnv's XDG_CONFIG_HOME plays into this server.
  WriteTextFile(folder_ + "/config/alsa/asoundrc",
                "pcm.!default { type pulse }\nctl.!default { type pulse }\n");
}

PulseServer::~PulseServer() {
  KillGroup(pid_);
}

void PulseServer::Start() {
  // A second Start while the server runs does nothing.
  if (Running()) return;
  // Each start gets its own log, for example server-1.log and then server-2.log after a restart.
  const std::string log = folder_ + "/server-" + std::to_string(++starts_) + ".log";
  const std::map<std::string, std::string> env = {
      {"XDG_RUNTIME_DIR", folder_ + "/run"},
      {"HOME", folder_ + "/home"},
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + folder_ + "/no-bus"},
      {"PULSE_RUNTIME_PATH", folder_ + "/run/pulse"}};
  // For PulseAudio, -n skips the default script and --daemonize=no keeps pid_ on the server
  // itself. An idle time of -1 keeps the server running without clients, and the native socket
  // sits where ClientEnv's PULSE_SERVER points.
  if (kind_ == SoundServerKind::PulseAudio)
    pid_ = SpawnProcess(
        {"/usr/bin/pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
         "--log-target=stderr", "-L", "module-null-sink sink_name=s", "-L",
         "module-native-protocol-unix auth-anonymous=1 socket=" + folder_ + "/run/pulse/native"},
        env, log);
  else  // WirePlumber wants a session bus; the null sink comes once it answers
    pid_ = SpawnProcess({"/usr/bin/dbus-run-session", "--", "/bin/sh", "-c",
                         "pipewire & sleep 0.3; wireplumber & pipewire-pulse & wait"},
                        env, log);
  // The lambda polls pactl info for up to 15 s and stops early if the server exits. It is true
  // only when the text appeared and the server still runs.
  auto answers = [&](const std::string& text) {
    return WaitUntil(
               [&] {
                 return !Running() || Pactl({"info"}).value_or("").find(text) != std::string::npos;
               },
               15s) &&
           Running();
  };
  // pactl info prints "Server Name: " only once the server answers.
  bool up = answers("Server Name: ");
  if (up && kind_ == SoundServerKind::PipeWire) {
    up = Pactl({"load-module", "module-null-sink", "sink_name=s"}).has_value();
    // The result of set-default-sink is not checked here, because the wait for "Default Sink: s"
    // below confirms it.
    Pactl({"set-default-sink", "s"});  // seen in the answer below
  }
  if (!up || !answers("Default Sink: s"))
    throw std::runtime_error("the sound server did not come up: " + ReadTextFile(log));
}

void PulseServer::Kill() {
  KillGroup(pid_);
}

bool PulseServer::Running() {
  if (pid_ <= 0) return false;
  // WNOHANG reaps a server that has exited without blocking, after which pid_ becomes -1 and
  // Running reports false.
  if (::waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = -1;
  return pid_ > 0;
}

std::map<std::string, std::string> PulseServer::ClientEnv() const {
  // Clients get the server's socket, sink s and a config with autospawn off. They also get the
  // ALSA config and a runtime and home of their own, apart from the server's.
  return {{"PULSE_SERVER", "unix:" + folder_ + "/run/pulse/native"},
          {"PULSE_SINK", "s"},
          {"PULSE_CLIENTCONFIG", folder_ + "/client.conf"},
          {"XDG_CONFIG_HOME", folder_ + "/config"},
          {"XDG_RUNTIME_DIR", folder_ + "/client-run"},
          {"HOME", folder_ + "/client-home"},
          {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + folder_ + "/no-bus"}};
}

std::optional<std::string> PulseServer::Pactl(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {"/usr/bin/pactl"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = RunProcess(argv, ClientEnv(), 10s);
  // A nonzero exit status, including a failed connection, gives nullopt. Each call may take up to
  // 10 s.
  if (r.status != 0) return std::nullopt;
  return r.output;
}

std::vector<std::string> PulseServer::SinkInputs() const {
  const auto listing = Pactl({"list", "short", "sink-inputs"});
  // The call throws when pactl fails, so an empty result means the server has no streams.
  if (!listing) throw std::runtime_error("pactl cannot list the sound server's streams");
  std::vector<std::string> lines;
  std::istringstream in(*listing);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

MonitorCapture::MonitorCapture(const PulseServer& server) {
  static int count = 0;
  // A process-wide counter gives each capture its own FIFO, for example capture-1.fifo and then
  // capture-2.fifo.
  fifo_ = server.folder() + "/capture-" + std::to_string(++count) + ".fifo";
  ::unlink(fifo_.c_str());
  if (::mkfifo(fifo_.c_str(), 0600) != 0) throw std::runtime_error("cannot make " + fifo_);
  // The child opens the FIFO for writing before parec runs; the reader opens
  // it for reading, so neither waits for ever.
  pid_ = SpawnProcess({"/usr/bin/parec", "-d", "s.monitor", "--raw", "--format=s16le",
                       "--rate=44100", "--channels=2", "--latency-msec=10"},
                      server.ClientEnv(), fifo_);
  // The recorder stands for the speaker, which the machine's other work does
  // not hold up (as the benches' senders stand for other machines): busy
  // loops then show in what the daemon and the server do, not in how the
  // recording was taken. Where the system does not allow it, it keeps the
  // ordinary priority.
  sched_param param{};
  param.sched_priority = kRecorderPriority;
  ::sched_setscheduler(pid_, SCHED_RR, &param);
  // The reader starts after parec, and its blocking open pairs with parec's end of the FIFO.
  reader_ = std::thread([this] { Read(); });
}

MonitorCapture::~MonitorCapture() {
  // Killing parec closes the writing end, so the reader's read returns 0 and Read ends.
  KillGroup(pid_);
  // A reader still waiting in open() (parec killed before it opened its end)
  // is let go by a writer that comes and goes.
  const int fd = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK);
  if (fd >= 0) ::close(fd);
  reader_.join();
}

void MonitorCapture::Read() {
  // A blocking open waits until a writer opens the FIFO; failure leaves no samples.
  const int fd = ::open(fifo_.c_str(), O_RDONLY);
  if (fd < 0) return;
  // A chunk holds 4096 samples, which is 8192 bytes.
  std::vector<int16_t> chunk(4096);
  size_t pending = 0;  // bytes of a sample split across reads
  for (;;) {
    const ssize_t n =
        ::read(fd, reinterpret_cast<char*>(chunk.data()) + pending, chunk.size() * 2 - pending);
    // EOF, once parec has gone, or an error ends the recording.
    if (n <= 0) break;
    const auto now = std::chrono::steady_clock::now();
    const size_t bytes = pending + size_t(n);
    // A frame is 4 bytes, two channels of two bytes each. For example, with 10 bytes on hand, 2
    // frames or 4 samples are stored and 2 bytes are carried to the next read.
    const size_t whole = bytes / 4 * 2;  // samples of whole frames
    std::lock_guard<std::mutex> g(lock_);
    samples_.insert(samples_.end(), chunk.begin(), chunk.begin() + long(whole));
    // `before` is the length of everything recorded so far, so now - before estimates when the
    // first frame was recorded. Keeping the minimum over all reads means a chunk delivered late
    // cannot move the origin later.
    const auto before = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(double(samples_.size() / 2) / kRate));
    origin_ = std::min(origin_, now - before);
    pending = bytes - whole * 2;
    // The bytes of a partial frame move to the front of the chunk, and the next read appends after
    // them.
    std::copy_n(reinterpret_cast<char*>(chunk.data()) + whole * 2, pending,
                reinterpret_cast<char*>(chunk.data()));
  }
  ::close(fd);
}

bool MonitorCapture::WaitForData(std::chrono::milliseconds timeout) const {
  // Data counts once at least a tenth of a second, 4410 frames, has arrived.
  return WaitUntil([&] { return Frames() >= size_t(kRate / 10); }, timeout);
}

size_t MonitorCapture::Frames() const {
  std::lock_guard<std::mutex> g(lock_);
  return samples_.size() / 2;
}

AudioClip MonitorCapture::Clip() const {
  std::lock_guard<std::mutex> g(lock_);
  return ClipFromS16(samples_, kRate, 2);
}

std::chrono::steady_clock::time_point MonitorCapture::TimeOf(double frame) const {
  std::lock_guard<std::mutex> g(lock_);
  // A frame index becomes a time as origin + frame / kRate. For example, frame 22050 is origin +
  // 0.5 s, and FrameAt does the inverse.
  return origin_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                       std::chrono::duration<double>(frame / kRate));
}

double MonitorCapture::FrameAt(std::chrono::steady_clock::time_point t) const {
  std::lock_guard<std::mutex> g(lock_);
  return SecondsBetween(origin_, t) * kRate;
}

std::vector<SoundSpan> MonitorCapture::Spans(size_t from, double threshold) const {
  auto mono = MonoSamples(Clip());
  // Dropping the first `from` frames, clamped to the length, makes span times relative to frame
  // `from`.
  mono.erase(mono.begin(), mono.begin() + long(std::min(from, mono.size())));
  return FindSoundSpans(mono, kRate, threshold);
}

bool MonitorCapture::WaitSoundThenQuiet(size_t from, std::chrono::milliseconds timeout,
                                        double quiet) const {
  return WaitUntil(
      [&] {
        const auto spans = Spans(from);
        // This is true once the last sound span ended more than `quiet` seconds before the end of
        // the recording. For example, with 2 s recorded after `from`, a span ending at 1.5 s and a
        // quiet of 0.3, the gap is 0.5 s, which passes.
        return !spans.empty() && double(Frames() - from) / kRate - spans.back().end > quiet;
      },
      timeout);
}

double SecondsBetween(std::chrono::steady_clock::time_point a,
                      std::chrono::steady_clock::time_point b) {
  // The result is positive when b is later than a.
  return std::chrono::duration<double>(b - a).count();
}

double Median(std::vector<double> values) {
  // NaN values are dropped before sorting, and an empty or all-NaN input gives 0. An even count
  // averages the middle two, so {1, 3, 2, 4} gives 2.5.
  values.erase(std::remove_if(values.begin(), values.end(), [](double v) { return std::isnan(v); }),
               values.end());
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

TonePulses WriteTonePulsesMp3(const std::string& path, double frequency, int count, double period,
                              double toneSeconds, double lead) {
  // lame delays its input by 576 samples and writes an Info frame first.
  constexpr int kFrame = 1152, kEncoderDelay = 576, kRate = 44100;
  TonePulses tones;
  tones.toneSeconds = toneSeconds;
  const int toneFrames = int(toneSeconds * kRate);
  // The buffer covers the lead, count periods and a tail of 0.5 s, in stereo frames.
  const size_t total = size_t((lead + period * count + 0.5) * kRate);
  std::vector<float> samples(total * 2, 0.0f);
  for (int i = 0; i < count; ++i) {
    // Each tone is moved to the start of an MP3 frame by adding the encoder delay and rounding up
    // to whole frames. For example, a lead of 0.5 s gives (22050 + 576) / 1152 = 19.6, which
    // rounds up to frame 20. The tone then starts at sample 23040 - 576 = 22464.
    const int mp3Frame = int(std::ceil(((lead + period * i) * kRate + kEncoderDelay) / kFrame));
    const int first = mp3Frame * kFrame - kEncoderDelay;
    // A tone that would run past the end of the buffer is cut off.
    for (int k = 0; k < toneFrames && size_t(first + k) < total; ++k) {
      const float v = float(0.5 * std::sin(2.0 * std::numbers::pi * frequency * k / kRate));
      // Both channels get the same sine, which starts at phase 0 on the tone's first sample.
      samples[size_t(first + k) * 2] = samples[size_t(first + k) * 2 + 1] = v;
    }
    // The index is one more than the audio frame, because the encoder writes its Info frame first.
    tones.firstDatagram.push_back(mp3Frame + 1);
  }
  const std::string wav = path + ".src.wav";
  WriteSamplesWav(wav, samples, kRate, 2);
  // The intermediate WAV is removed once it has been encoded.
  EncodeMp3(wav, path);
  ::unlink(wav.c_str());
  return tones;
}

// The thread sends the file with the given options and stores the result in report_, which is read
// only after a join. start_ is the reference that DatagramTime counts from.
PacedMp3Send::PacedMp3Send(std::string path, SendTarget target, Mp3SendOptions options)
    : start_(std::chrono::steady_clock::now()),
      thread_([this, path = std::move(path), target = std::move(target),
               options = std::move(options)] { report_ = SendMp3File(path, target, options); }) {}

PacedMp3Send::~PacedMp3Send() {
  // Joining here keeps the thread from outliving report_ and this object.
  if (thread_.joinable()) thread_.join();
}

std::chrono::steady_clock::time_point PacedMp3Send::DatagramTime(int datagram) const {
  // The planned send time is start_ plus datagram × kFrameSeconds.
  return start_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                      std::chrono::duration<double>(datagram * TonePulses::kFrameSeconds));
}

SendReport PacedMp3Send::Wait() {
  if (thread_.joinable()) thread_.join();
  return report_;
}

std::vector<double> ToneLatencies(const MonitorCapture& capture, size_t fromFrame,
                                  const TonePulses& tones, const PacedMp3Send& send) {
  std::vector<std::chrono::steady_clock::time_point> onsets;
  // Only spans at least half as long as a tone count as onsets. They are turned into absolute
  // times through the capture's clock.
  for (const auto& span : capture.Spans(fromFrame))
    if (span.Length() >= tones.toneSeconds / 2)  // a click is no tone
      onsets.push_back(capture.TimeOf(double(fromFrame) + span.start * MonitorCapture::kRate));
  std::vector<double> latencies;
  size_t next = 0;
  for (int datagram : tones.firstDatagram) {
    const auto sent = send.DatagramTime(datagram);
    while (next < onsets.size() && onsets[next] < sent) ++next;
    latencies.push_back(next < onsets.size() ? SecondsBetween(sent, onsets[next++]) : kNotHeard);
  }
  return latencies;
}

std::unique_ptr<Daemon> MakePulseDaemon(const PulseServer& server, const std::string& appFolder,
                                        int serverPort, const LivePorts& ports, int buffers) {
  // The settings point the daemon at the test server on loopback and give it the buffer count.
  // They also set the real-time, intercom and RTP ports from the leased ones.
  WriteSettingsFile(appFolder, {{"ServerIP", "127.0.0.1"},
                                {"ServerPort", std::to_string(serverPort)},
                                {"Buffers", std::to_string(buffers)},
                                {"RealTimeAudio", "1"},
                                {"RealTimePort", std::to_string(ports.realtime)},
                                {"IntercomPort", std::to_string(ports.intercom)},
                                {"EnableRTP", "1"},
                                {"RTPPort", std::to_string(ports.rtp)}});
  auto env = server.ClientEnv();
  // The daemon runs with the client environment and ORDWYN_AUDIO_SINK set to alsa. Its ALSA
  // default device then comes from this server's asoundrc.
  env["ORDWYN_AUDIO_SINK"] = "alsa";
  return std::make_unique<Daemon>(appFolder, env);
}
