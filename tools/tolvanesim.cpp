// tolvanesim: a stand-in for the central server, for checking a client without
// it. It listens for the client, prints every frame the client sends (with
// keep-alive times), and sends the commands given with -c or typed at its
// prompt. A file offered with "audiofile" is streamed when the client answers
// that it has no valid copy.
//
// Threads: the main thread parses arguments and runs commands; one reader
// thread accepts clients one after another, reads and prints their frames and
// streams requested files. Frames are written under one lock.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "control/ControlProtocol.h"
#include "platform/net/TcpClient.h"
#include "tools/livesend/LiveSender.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct TOptions {
  std::string bind = "127.0.0.1";
  int port = 17344;
  size_t frameSize = 64 * 1024;
  std::string endStatus = "TEXT";
  std::vector<std::string> commands;
  bool quitAfter = false;
  std::string portFile;
};

class EUsage : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

const char* const UsageText =
    "Usage: tolvanesim [options] [-c COMMAND]...\n"
    "A stand-in for the central server: listens for one client at a time, prints\n"
    "its frames and sends commands.\n"
    "  -p, --port N          TCP port to listen on (default 17344; 0 picks a free one)\n"
    "  -b, --bind ADDRESS    IPv4 address to listen on (default 127.0.0.1)\n"
    "  -f, --frame-size N    bytes per data frame when streaming a file (default 65536)\n"
    "  -e, --end-status WORD STATUS word of the data command that ends a transfer\n"
    "                        (default TEXT)\n"
    "  -c, --command CMD     run CMD once a client is connected (repeatable, in order)\n"
    "  -q, --quit-after      exit when the -c commands and their transfers are done\n"
    "      --port-file FILE  write the listening port to FILE\n"
    "  -h, --help            this text\n"
    "Without -q, commands are then read from standard input (type \"help\").\n";

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string Printable(const std::string& payload) {
  bool text = true;
  for (unsigned char c : payload)
    if (c < 0x20 || c == 0x7f) text = false;
  if (text) return payload;
  static const char* hex = "0123456789abcdef";
  std::string out = std::to_string(payload.size()) + " bytes:";
  for (size_t i = 0; i < payload.size() && i < 16; ++i) {
    unsigned char c = static_cast<unsigned char>(payload[i]);
    out += ' ';
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  if (payload.size() > 16) out += " ...";
  return out;
}

int ParseNumber(const std::string& text, const std::string& what, int low, int high) {
  int32_t v = 0;
  if (!ParseInt32(text, v) || v < low || v > high) {
    throw EUsage(what + " must be a whole number from " + std::to_string(low) + " to " +
                 std::to_string(high) + ", not \"" + text + "\"");
  }
  return v;
}

std::string FromHex(const std::string& text) {
  std::string out;
  std::string digits;
  for (char c : text)
    if (!std::isspace(static_cast<unsigned char>(c))) digits += c;
  if (digits.size() % 2 != 0) throw EUsage("hexadecimal text needs an even number of digits");
  for (size_t i = 0; i < digits.size(); i += 2) {
    size_t used = 0;
    int v = 0;
    try {
      v = std::stoi(digits.substr(i, 2), &used, 16);
    } catch (...) {
    }
    if (used != 2) throw EUsage("not hexadecimal: " + digits.substr(i, 2));
    out += static_cast<char>(v);
  }
  return out;
}

class TSimServer {
 public:
  explicit TSimServer(const TOptions& o) : options_(o), start_(Clock::now()) {
    listener_.Listen(o.bind, o.port);
  }
  ~TSimServer() { Shutdown(); }

  int Port() const { return listener_.LocalPort(); }
  void StartReading() { reader_ = std::thread([this] { Run(); }); }
  void Shutdown() {
    {
      std::lock_guard<std::mutex> g(mutex_);
      stop_ = true;
    }
    listener_.Close();
    stream_.Disconnect(true);
    if (reader_.joinable()) reader_.join();
  }

  void Print(const std::string& line) {
    std::lock_guard<std::mutex> g(printLock_);
    std::printf("[%9.3f] %s\n", Seconds(Clock::now() - start_), line.c_str());
    std::fflush(stdout);
  }

  bool WaitClient(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> l(mutex_);
    return changed_.wait_for(l, timeout, [&] { return connected_ || stop_; }) && connected_;
  }

  void Send(const std::string& payload) {
    WriteFrame(stream_, writeLock_, payload);
    Print("-> " + Printable(payload));
  }
  void SendRaw(const std::string& bytes) {
    {
      std::lock_guard<std::mutex> g(writeLock_);
      stream_.WriteBuffer(bytes.data(), bytes.size());
    }
    Print("-> raw " + Printable(bytes));
  }
  void Close() {
    stream_.Disconnect(true);
    Print("connection closed by us");
  }

  // Offers a file; it is streamed if the client answers FILE NOT FOUND.
  void OfferFile(const std::string& path, const std::string& name) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) throw EUsage("cannot read " + path);
    const auto size = static_cast<long long>(in.tellg());
    {
      std::lock_guard<std::mutex> g(mutex_);
      offered_ = path;
      transferPending_ = true;
    }
    Send("<DATA STATUS=\"AUDIOFILE\" FILENAME=\"" + name + "\" FILESIZE=\"" + std::to_string(size) +
         "\">");
  }

  // Waits for a frame holding `text` that came after the last one matched.
  bool Expect(const std::string& text, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> l(mutex_);
    return changed_.wait_for(l, timeout, [&] {
      for (size_t i = expectCursor_; i < frames_.size(); ++i) {
        if (frames_[i].find(text) != std::string::npos) {
          expectCursor_ = i + 1;
          return true;
        }
      }
      return false;
    });
  }

  // Waits for the answer to an offered file (up to `answerTimeout`) and for
  // the end of its stream, if one has begun.
  void WaitTransfers(std::chrono::milliseconds answerTimeout) {
    std::unique_lock<std::mutex> l(mutex_);
    changed_.wait_for(l, answerTimeout,
                      [&] { return !transferPending_ || streaming_ || !connected_; });
    changed_.wait(l, [&] { return !streaming_ || !connected_; });
  }

 private:
  void Run() {
    for (;;) {
      {
        std::lock_guard<std::mutex> g(mutex_);
        if (stop_) return;
      }
      try {
        if (!listener_.Accept(stream_, 200ms)) continue;
      } catch (const ETcpError&) {
        return;
      }
      Print("client connected from " + stream_.PeerAddress());
      SetConnected(true);
      ReadFrames();
      SetConnected(false);
    }
  }

  void SetConnected(bool on) {
    {
      std::lock_guard<std::mutex> g(mutex_);
      connected_ = on;
      if (!on) transferPending_ = streaming_ = false;
    }
    changed_.notify_all();
  }

  void ReadFrames() {
    std::string payload;
    std::optional<Clock::time_point> lastPing;
    try {
      for (;;) {
        ReadFrame(stream_, payload);
        const auto now = Clock::now();
        if (payload == KeepAlivePayload) {
          std::string gap;
          if (lastPing) gap = " (+" + std::to_string(Seconds(now - *lastPing)).substr(0, 5) + " s)";
          lastPing = now;
          Print("<- keep-alive" + gap);
        } else {
          Print("<- " + Printable(payload));
        }
        {
          std::lock_guard<std::mutex> g(mutex_);
          frames_.push_back(payload);
        }
        changed_.notify_all();
        if (payload == FileNotFoundAnswer) StreamOffered();
        if (payload == FileFoundAnswer) FinishTransfer();
      }
    } catch (const std::exception& e) {
      Print(std::string("connection ended: ") + e.what());
    }
    stream_.Disconnect(true);
  }

  void StreamOffered() {
    std::string path;
    {
      std::lock_guard<std::mutex> g(mutex_);
      path = offered_;
    }
    if (path.empty()) return;
    {
      std::lock_guard<std::mutex> g(mutex_);
      streaming_ = true;
    }
    changed_.notify_all();
    std::ifstream in(path, std::ios::binary);
    std::string chunk(options_.frameSize, '\0');
    size_t total = 0, frames = 0;
    const auto t0 = Clock::now();
    while (in) {
      in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      const auto got = static_cast<size_t>(in.gcount());
      if (got == 0) break;
      WriteFrame(stream_, writeLock_, std::string_view(chunk.data(), got));
      total += got;
      ++frames;
    }
    const double secs = Seconds(Clock::now() - t0);
    Print("-> streamed " + std::to_string(total) + " bytes of " + path + " in " +
          std::to_string(frames) + " frames, " + std::to_string(secs) + " s");
    Send("<DATA STATUS=\"" + options_.endStatus + "\">");
    FinishTransfer();
  }

  void FinishTransfer() {
    {
      std::lock_guard<std::mutex> g(mutex_);
      offered_.clear();
      transferPending_ = false;
      streaming_ = false;
    }
    changed_.notify_all();
  }

  const TOptions& options_;
  const Clock::time_point start_;
  TTcpListener listener_;
  TTcpStream stream_;
  std::mutex writeLock_, printLock_, mutex_;
  std::condition_variable changed_;
  std::vector<std::string> frames_;
  size_t expectCursor_ = 0;
  std::string offered_;
  bool transferPending_ = false;
  bool streaming_ = false;
  bool connected_ = false;
  bool stop_ = false;
  std::thread reader_;
};

// What one command line does; false ends the program ("quit").
using TArgs = std::vector<std::string>;
struct TCommand {
  const char* name;
  const char* usage;
  size_t minArgs, maxArgs;
  std::function<bool(TSimServer&, const TArgs&)> run;
};

bool ExpectFailed = false;

const std::vector<TCommand>& Commands();

bool Help(TSimServer&, const TArgs&) {
  std::cout << "Commands:\n";
  for (const auto& c : Commands()) std::cout << "  " << c.name << " " << c.usage << "\n";
  return true;
}

std::string DataCommand(const std::string& word) { return "<DATA STATUS=\"" + word + "\">"; }

const std::vector<TCommand>& Commands() {
  static const std::vector<TCommand> table = {
      {"welcome", "", 0, 0, [](TSimServer& s, const TArgs&) { return s.Send(DataCommand("WELCOME")), true; }},
      {"audiofile", "PATH [NAME]   offer a local file, stream it on FILE NOT FOUND", 1, 2,
       [](TSimServer& s, const TArgs& a) {
         std::string name = a.size() > 1 ? a[1] : a[0].substr(a[0].find_last_of('/') + 1);
         s.OfferFile(a[0], name);
         // Nothing else may go out between the file's frames.
         s.WaitTransfers(10s);
         return true;
       }},
      {"stop", "", 0, 0, [](TSimServer& s, const TArgs&) { return s.Send(DataCommand("STOP")), true; }},
      {"text", "", 0, 0, [](TSimServer& s, const TArgs&) { return s.Send(DataCommand("TEXT")), true; }},
      {"bitmap", "", 0, 0, [](TSimServer& s, const TArgs&) { return s.Send(DataCommand("BITMAP")), true; }},
      {"multicast", "start|stop ADDRESS PORT [VOLUME [PRIORITY]]", 3, 5,
       [](TSimServer& s, const TArgs& a) {
         if (a[0] != "start" && a[0] != "stop") throw EUsage("multicast wants start or stop");
         std::string f = "<MULTICAST COMMAND=\"" + std::string(a[0] == "start" ? "START" : "STOP") +
                         "\" ADDRESS=\"" + a[1] + "\" PORT=\"" + a[2] + "\"";
         if (a.size() > 3) f += " VOLUME=\"" + a[3] + "\"";
         if (a.size() > 4) f += " PRIORITY=\"" + a[4] + "\"";
         s.Send(f + ">");
         return true;
       }},
      {"send", "TEXT...   one frame with this text as payload", 1, 99,
       [](TSimServer& s, const TArgs& a) {
         std::string text;
         for (const auto& w : a) text += (text.empty() ? "" : " ") + w;
         s.Send(text);
         return true;
       }},
      {"raw", "HEX...   these bytes as they are (length field included)", 1, 99,
       [](TSimServer& s, const TArgs& a) {
         std::string hex;
         for (const auto& w : a) hex += w;
         s.SendRaw(FromHex(hex));
         return true;
       }},
      {"expect", "TEXT [SECONDS]   wait for a frame holding TEXT (default 10 s)", 1, 2,
       [](TSimServer& s, const TArgs& a) {
         int secs = a.size() > 1 ? ParseNumber(a[1], "SECONDS", 0, 86400) : 10;
         if (s.Expect(a[0], std::chrono::seconds(secs))) {
           s.Print("expected frame arrived: " + a[0]);
         } else {
           s.Print("EXPECTED FRAME MISSING: " + a[0]);
           ExpectFailed = true;
         }
         return true;
       }},
      {"sleep", "MS", 1, 1,
       [](TSimServer&, const TArgs& a) {
         std::this_thread::sleep_for(std::chrono::milliseconds(ParseNumber(a[0], "MS", 0, 86400000)));
         return true;
       }},
      {"live", "mp3|mp3raw|mp3mc|mulaw FILE ADDRESS PORT   send live audio at real-time pace and wait until sent:\n"
               "        mp3 RTP-framed (12-byte header), mp3raw raw datagrams, mp3mc RTP with the 4-byte\n"
               "        MPEG header of multicast channels, mulaw G.711 speech from a WAV file",
       4, 4,
       [](TSimServer& s, const TArgs& a) {
         TSendTarget target{a[2], static_cast<uint16_t>(ParseNumber(a[3], "PORT", 1, 65535)), 1};
         TSendReport report;
         if (a[0] == "mulaw") {
           report = SendMuLawWav(a[1], target, {});
         } else if (a[0] == "mp3" || a[0] == "mp3raw" || a[0] == "mp3mc") {
           TMp3SendOptions options;
           options.rtp = a[0] != "mp3raw";
           options.mpaHeader = a[0] == "mp3mc";
           report = SendMp3File(a[1], target, options);
         } else {
           throw EUsage("live wants mp3, mp3raw, mp3mc or mulaw");
         }
         s.Print("sent " + std::to_string(report.datagrams) + " datagrams, " + std::to_string(report.seconds) +
                 " s of audio to " + a[2] + ":" + a[3]);
         return true;
       }},
      {"close", "   close the connection", 0, 0, [](TSimServer& s, const TArgs&) { return s.Close(), true; }},
      {"quit", "", 0, 0, [](TSimServer&, const TArgs&) { return false; }},
      {"help", "", 0, 0, Help},
  };
  return table;
}

TArgs Words(const std::string& line) {
  std::istringstream in(line);
  TArgs words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// Checks a command line without running it (for -c, before anything starts).
const TCommand& Lookup(const TArgs& words) {
  for (const auto& c : Commands()) {
    if (words[0] != c.name) continue;
    const size_t n = words.size() - 1;
    if (n < c.minArgs || n > c.maxArgs) throw EUsage(std::string("usage: ") + c.name + " " + c.usage);
    return c;
  }
  throw EUsage("unknown command \"" + words[0] + "\" (try help)");
}

bool RunLine(TSimServer& server, const std::string& line) {
  TArgs words = Words(line);
  if (words.empty()) return true;
  const TCommand& c = Lookup(words);
  return c.run(server, TArgs(words.begin() + 1, words.end()));
}

TOptions ParseArguments(int argc, char** argv) {
  TOptions o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw EUsage(a + " needs a value");
      return argv[++i];
    };
    if (a == "-p" || a == "--port") {
      o.port = ParseNumber(value(), "the port", 0, 65535);
    } else if (a == "-b" || a == "--bind") {
      o.bind = value();
    } else if (a == "-f" || a == "--frame-size") {
      o.frameSize = static_cast<size_t>(ParseNumber(value(), "the frame size", 1, MaxFrameLength));
    } else if (a == "-e" || a == "--end-status") {
      o.endStatus = value();
      if (o.endStatus.empty() || o.endStatus.find('"') != std::string::npos)
        throw EUsage("the end status must be a word without quotes");
    } else if (a == "-c" || a == "--command") {
      o.commands.push_back(value());
      TArgs words = Words(o.commands.back());
      if (words.empty()) throw EUsage("empty command");
      Lookup(words);
    } else if (a == "-q" || a == "--quit-after") {
      o.quitAfter = true;
    } else if (a == "--port-file") {
      o.portFile = value();
    } else if (a == "-h" || a == "--help") {
      throw EUsage("");
    } else {
      throw EUsage("unknown argument \"" + a + "\"");
    }
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  TOptions options;
  try {
    options = ParseArguments(argc, argv);
  } catch (const EUsage& e) {
    if (std::string(e.what()).empty()) {
      std::cout << UsageText;
      return 0;
    }
    std::cerr << "tolvanesim: " << e.what() << "\n" << UsageText;
    return 2;
  }
  try {
    TSimServer server(options);
    if (!options.portFile.empty()) std::ofstream(options.portFile) << server.Port() << "\n";
    server.Print("listening on " + options.bind + ":" + std::to_string(server.Port()));
    server.StartReading();
    bool running = true;
    if (!options.commands.empty()) {
      server.WaitClient(std::chrono::hours(24 * 365));
      for (const auto& line : options.commands) {
        if (!(running = RunLine(server, line))) break;
      }
      server.WaitTransfers(10s);
    }
    if (options.quitAfter) running = false;
    const bool prompt = ::isatty(0);
    std::string line;
    while (running) {
      if (prompt) std::cout << "tolvanesim> " << std::flush;
      if (!std::getline(std::cin, line)) break;
      try {
        running = RunLine(server, line);
      } catch (const std::exception& e) {
        std::cerr << "tolvanesim: " << e.what() << "\n";
      }
    }
    server.WaitTransfers(10s);
    server.Shutdown();
  } catch (const std::exception& e) {
    std::cerr << "tolvanesim: " << e.what() << "\n";
    return 1;
  }
  return ExpectFailed ? 1 : 0;
}
