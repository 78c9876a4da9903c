// The scripted native desktop-control helper, started the way the service
// starts a helper program:
//
//   vesk_fake_helper <socket> <data home>
//
// It listens on <socket> (0600) for the service's control connections: one
// JSON object per line, each request checked against <home>/computer.token
// and logged. Answers come from a script a test sends on the control socket
// <socket>.ctl (fake_helper.h), else from defaults: "auth.hello" and
// "env.probe" report the probe record (VESK_FAKE_HELPER_PROBE merges into it
// at start), "host.yield" steps aside, a few methods answer their usual
// shapes ("ui.shot" a 1x1 PNG) and everything else {}. Each request is logged
// with its arrival time on the steady clock.
//
// A connection whose request is "stream.attach" or "stream.window" turns
// into a video stream after the reply: the fixture clip's frames (the HEVC
// one when "hevc" is asked) in V264 packets, looped at the asked frame rate,
// jumping to the next keyframe on "stream.keyframe"; or synthetic frames of
// a scripted size, or nothing at all while scripted silent. "audio.attach" and "audio.browser" stream VAUD packets of
// a 440 Hz tone every 20 ms, keep-alives while scripted silent, and an end
// packet on command. Presentation times are the sender's monotonic clock.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/strings.h"
#include "jsx/jsx.h"
#include "localipc/localipc.h"
#include "support/fake_helper/media.h"

namespace {

using namespace vesk;

struct Answer {
  bool scripted = false;  // a result or an error of the script; else the method's default result
  jsx::Value result;
  bool isError = false;
  std::string code;
  std::string message;
  int delayMs = 0;
  bool silent = false;  // no reply at all
  bool hangup = false;  // the connection ends after the reply
};

struct Conn {
  int fd = -1;
  int id = 0;
  std::mutex writeMu;
  std::string token;  // read at the connection's first request
  bool tokenRead = false;
  std::atomic<bool> stream{false};  // carries packets now

  ~Conn() {
    if (fd >= 0) ::close(fd);
  }
  bool Send(std::string line) {
    line += '\n';
    return SendRaw(line);
  }
  bool SendRaw(std::string_view line) {
    std::lock_guard lock(writeMu);
    for (size_t off = 0; off < line.size();) {
      const ssize_t n = ::send(fd, line.data() + off, line.size() - off, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }
  void HangUp() { ::shutdown(fd, SHUT_RDWR); }
};

std::string g_socket;
std::string g_home;
std::mutex g_mu;
jsx::ObjectPtr g_probe;                              // guarded by g_mu
bool g_exitOnYield = false;                          // guarded by g_mu
std::map<std::string, std::deque<Answer>> g_once;    // guarded by g_mu
std::map<std::string, Answer> g_always;              // guarded by g_mu
jsx::List g_log;                                     // guarded by g_mu
std::map<int, std::shared_ptr<Conn>> g_conns;        // guarded by g_mu
int g_nextConn = 0;                                  // guarded by g_mu
localipc::Listener g_helperSock, g_controlSock;

// What the streams send; guarded by g_mu.
struct StreamScript {
  int fps = 0;            // 0: the rate the attach asked for (30 when none)
  size_t synthBytes = 0;  // > 0: synthetic frames of this size instead of the clip
  int breakAfter = 0;     // > 0: the stream breaks off after this many frames
  bool silence = false;   // audio: keep-alives instead of the tone; video: nothing at all
};
StreamScript g_stream;                   // guarded by g_mu
std::string g_unlockSecret;              // guarded by g_mu; base64; empty: any password
std::string g_clipboard;                 // guarded by g_mu
int64_t g_clipboardChanges = 0;          // guarded by g_mu
std::atomic<uint64_t> g_keyframes{0};    // "stream.keyframe" requests so far
std::atomic<uint64_t> g_audioEnds{0};    // end packets asked for
std::atomic<int64_t> g_sharpFrames{0};

// A 1x1 PNG.
constexpr std::string_view kPNG =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";

int64_t monotonicUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

const std::vector<testsupport::media::Frame>& clipFrames(bool hevc) {
  static const auto h264 = testsupport::media::CutAccessUnits(
      testsupport::media::readFile(std::string(VESK_FAKE_HELPER_FIXTURES) + "/clip.h264"), false);
  static const auto h265 = testsupport::media::CutAccessUnits(
      testsupport::media::readFile(std::string(VESK_FAKE_HELPER_FIXTURES) + "/clip.h265"), true);
  return hevc ? h265 : h264;
}

[[noreturn]] void quit(int code) {
  g_helperSock.Close();
  g_controlSock.Close();
  std::fflush(stderr);
  ::_exit(code);
}

std::string encode(const jsx::Value& v) {
  auto s = jsx::Marshal(v);
  return s ? *s : "null";
}

jsx::ObjectPtr defaultProbe() {
  return jsx::Obj({{"version", VESK_VERSION},
                   {"helperMode", "helper"},
                   {"screenLocked", false},
                   {"permissions", jsx::Obj({{"accessibility", true}, {"screenRecording", true}, {"automation", true}})},
                   {"displays", jsx::List{jsx::Obj({{"id", "1"},
                                                    {"name", "内建显示器"},
                                                    {"primary", true},
                                                    {"width", 1920},
                                                    {"height", 1080},
                                                    {"visibleWidth", 1920},
                                                    {"visibleHeight", 1080},
                                                    {"scale", 1}})}},
                   {"activeDisplayId", "1"}});
}

void merge(jsx::Object& into, const jsx::Value& from) {
  if (const jsx::Object* o = from.AsObject())
    for (const auto& [k, v] : o->entries()) into.Set(k, v);
}

// Reads one line; false at the end.
bool readLine(int fd, std::string& buf, std::string& line) {
  for (;;) {
    if (auto nl = buf.find('\n'); nl != std::string::npos) {
      line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      return true;
    }
    char chunk[65536];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
  }
}

std::string readToken() {
  FILE* f = std::fopen((g_home + "/computer.token").c_str(), "rb");
  if (!f) return "";
  char buf[256];
  const size_t n = std::fread(buf, 1, sizeof buf, f);
  std::fclose(f);
  return std::string(TrimSpace(std::string_view(buf, n)));
}

// The answer to one request, and whether the helper steps aside after it.
Answer answerFor(const std::string& method, const jsx::Value& params, bool& exitAfter) {
  std::lock_guard lock(g_mu);
  Answer a;
  if (auto it = g_once.find(method); it != g_once.end() && !it->second.empty()) {
    a = std::move(it->second.front());
    it->second.pop_front();
  } else if (auto always = g_always.find(method); always != g_always.end()) {
    a = always->second;
  }
  if (a.scripted) return a;
  if (method == "auth.hello" || method == "env.probe") {
    a.result = g_probe->Clone();
  } else if (method == "host.yield") {
    a.result = jsx::Obj({{"yielded", g_exitOnYield}, {"mode", jsx::Str(g_probe->Get("helperMode"))}});
    exitAfter = g_exitOnYield;
  } else if (method == "act.resume") {
    a.result = jsx::Obj({{"resumed", true}});
  } else if (method == "act.remoteInput") {
    a.result = jsx::Obj({{"cursorShape", jsx::Str(g_probe->Get("cursorShape"))}});
  } else if (method == "session.unlock") {
    if (g_unlockSecret.empty() || jsx::Str(jsx::Get(params, "secretBase64")) == g_unlockSecret) {
      a.result = jsx::Obj({{"ok", true}, {"alreadyUnlocked", false}, {"screenLocked", false}});
    } else {
      a.isError = true;
      a.code = "invalid_credential";
      a.message = "密码不正确";
    }
  } else if (method == "clipboard.get") {
    a.result = jsx::Obj({{"text", g_clipboard}, {"changeCount", g_clipboardChanges}});
  } else if (method == "clipboard.set") {
    g_clipboard = jsx::Str(jsx::Get(params, "text"));
    a.result = jsx::Obj({{"changeCount", ++g_clipboardChanges}});
  } else if (method == "ui.shot") {
    a.result = jsx::Obj({{"data", kPNG},
                         {"width", 1},
                         {"height", 1},
                         {"logicalBounds", jsx::List{0, 0, 1, 1}},
                         {"scale", 1}});
  } else if (method == "stream.sharpFrame") {
    a.result = jsx::Obj({{"mimeType", "image/png"},
                         {"data", kPNG},
                         {"width", 1},
                         {"height", 1},
                         {"displayId", jsx::Str(g_probe->Get("activeDisplayId"))},
                         {"frameSeq", ++g_sharpFrames}});
  } else {
    a.result = jsx::NewObject();
  }
  return a;
}

std::string replyLine(const jsx::Value& id, const Answer& a) {
  auto out = jsx::NewObject();
  out->Set("id", id);
  if (a.isError) {
    out->Set("error", jsx::Obj({{"code", a.code}, {"message", a.message}}));
  } else {
    out->Set("result", a.result);
  }
  return encode(jsx::Value(out)) + "\n";
}

void reply(const std::shared_ptr<Conn>& c, const jsx::Value& id, const Answer& a) {
  if (a.silent) {
    if (a.hangup) c->HangUp();  // the connection breaks before any reply
    return;
  }
  c->SendRaw(replyLine(id, a));
  if (a.hangup) c->HangUp();
}

bool isStreamMethod(const std::string& m) {
  return m == "stream.attach" || m == "stream.window" || m == "audio.attach" || m == "audio.browser";
}

void streamVideo(const std::shared_ptr<Conn>& c, const jsx::Value& params) {
  StreamScript script;
  {
    std::lock_guard lock(g_mu);
    script = g_stream;
  }
  if (script.silence) {
    // Opened, but nothing comes until the service hangs up.
    for (;;) {
      pollfd p{.fd = c->fd, .events = POLLRDHUP};
      if (::poll(&p, 1, 50) != 0) return;
    }
  }
  const bool hevc = jsx::Str(jsx::Get(params, "codec")) == "hevc";
  const auto& frames = clipFrames(hevc);
  const double asked = jsx::Num(jsx::Get(params, "fps"));
  const int fps = script.fps > 0 ? script.fps : asked > 0 ? static_cast<int>(asked) : 30;
  const auto every = std::chrono::nanoseconds(1'000'000'000 / fps);
  const std::string codec = hevc ? "hvc1.1.6.L93.B0" : "avc1.42E01E";
  uint64_t keysSeen = g_keyframes.load();
  size_t next = 0;
  auto due = std::chrono::steady_clock::now();
  for (uint64_t sent = 0;; ++sent) {
    if (script.breakAfter > 0 && sent >= static_cast<uint64_t>(script.breakAfter)) break;
    bool keyAsked = false;
    if (const uint64_t k = g_keyframes.load(); k != keysSeen) {
      keysSeen = k;
      keyAsked = true;
    }
    std::string packet;
    if (script.synthBytes > 0) {
      std::string payload(script.synthBytes, '\x5a');
      for (int i = 0; i < 8; ++i) payload[i] = static_cast<char>((sent >> (56 - 8 * i)) & 0xff);
      packet = testsupport::media::V264Packet(keyAsked || sent % 30 == 0, 1920, 1080, monotonicUs(), codec, payload);
    } else {
      if (frames.empty()) break;
      if (keyAsked) {
        size_t k = next % frames.size();
        while (!frames[k].key) k = (k + 1) % frames.size();
        next = k;
      }
      const auto& f = frames[next % frames.size()];
      ++next;
      packet = testsupport::media::V264Packet(f.key, 320, 240, monotonicUs(), codec, f.data);
    }
    if (!c->SendRaw(packet)) return;
    due += every;
    std::this_thread::sleep_until(due);
  }
  c->HangUp();
}

void streamAudio(const std::shared_ptr<Conn>& c) {
  testsupport::media::ImaEncoder enc;
  const uint64_t endsSeen = g_audioEnds.load();
  uint64_t sample = 0;
  uint32_t seq = 0;
  auto due = std::chrono::steady_clock::now();
  for (;;) {
    bool silence = false;
    {
      std::lock_guard lock(g_mu);
      silence = g_stream.silence;
    }
    const auto ptsMs = static_cast<uint64_t>(monotonicUs() / 1000);
    if (g_audioEnds.load() != endsSeen) {
      c->SendRaw(testsupport::media::VAUDPacket(0x40, 0, 0, seq, ptsMs, ""));
      break;
    }
    std::string packet;
    if (silence) {
      packet = testsupport::media::VAUDPacket(0x80, 0, 0, seq++, ptsMs, "");
    } else {
      const int16_t pred = enc.predictor();
      const uint8_t step = enc.step();
      const std::string payload = enc.Encode(testsupport::media::Tone(sample, 480));
      sample += 480;
      packet = testsupport::media::VAUDPacket(0, pred, step, seq++, ptsMs, payload);
    }
    if (!c->SendRaw(packet)) return;
    due += std::chrono::milliseconds(20);
    std::this_thread::sleep_until(due);
  }
  c->HangUp();
}

void serveHelper(std::shared_ptr<Conn> c) {
  std::string buf, line;
  // Replies to requests that came together go out together, before the
  // next read waits.
  std::string replies;
  auto flush = [&] {
    if (!replies.empty()) c->SendRaw(replies);
    replies.clear();
  };
  for (;;) {
    if (buf.find('\n') == std::string::npos) flush();
    if (!readLine(c->fd, buf, line)) break;
    auto v = jsx::Decode(line);
    if (!v || !v->AsObject()) continue;
    const jsx::Value& id = jsx::Get(*v, "id");
    const std::string method = jsx::Str(jsx::Get(*v, "method"));
    const std::string token = jsx::Str(jsx::Get(*v, "token"));
    if (!c->tokenRead) {
      c->token = readToken();
      c->tokenRead = true;
    }
    const bool tokenOK = !c->token.empty() && token == c->token;
    {
      std::lock_guard lock(g_mu);
      g_log.push_back(jsx::Obj({{"conn", c->id},
                                {"id", id},
                                {"method", method},
                                {"params", jsx::Get(*v, "params")},
                                {"token", token},
                                {"tokenOK", tokenOK},
                                {"atUs", monotonicUs()}}));
    }
    if (id.IsAbsent()) continue;
    if (!tokenOK) {
      replies += replyLine(id, Answer{.scripted = true, .isError = true, .code = "unauthorized", .message = "电脑控制令牌不符"});
      continue;
    }
    bool exitAfter = false;
    const jsx::Value& params = jsx::Get(*v, "params");
    if (method == "stream.keyframe") ++g_keyframes;
    Answer a = answerFor(method, params, exitAfter);
    if (isStreamMethod(method) && !a.isError && !a.silent) {
      flush();
      if (a.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(a.delayMs));
      reply(c, id, a);
      if (a.hangup) break;
      c->stream = true;
      if (method.starts_with("audio.")) {
        streamAudio(c);
      } else {
        streamVideo(c, params);
      }
      break;
    }
    if (a.delayMs > 0) {
      std::thread([c, id, a] {
        std::this_thread::sleep_for(std::chrono::milliseconds(a.delayMs));
        reply(c, id, a);
      }).detach();
    } else if (a.hangup || exitAfter) {
      flush();
      reply(c, id, a);
    } else if (a.silent && a.hangup) {
      flush();
      reply(c, id, a);
    } else if (!a.silent) {
      replies += replyLine(id, a);
    }
    if (exitAfter) quit(0);
  }
  std::lock_guard lock(g_mu);
  g_conns.erase(c->id);
}

Answer answerOf(const jsx::Value& v) {
  Answer a;
  if (const jsx::Object* o = v.AsObject(); o && o->Has("result")) {
    a.scripted = true;
    a.result = o->Get("result");
  }
  if (const jsx::Value& e = jsx::Get(v, "error"); e.AsObject()) {
    a.scripted = true;
    a.isError = true;
    a.code = jsx::Str(jsx::Get(e, "code"));
    a.message = jsx::Str(jsx::Get(e, "message"));
  }
  a.delayMs = static_cast<int>(jsx::Num(jsx::Get(v, "delayMs")) > 0 ? jsx::Num(jsx::Get(v, "delayMs")) : 0);
  a.silent = jsx::Truthy(jsx::Get(v, "silent"));
  a.hangup = jsx::Truthy(jsx::Get(v, "hangup"));
  return a;
}

jsx::ObjectPtr control(const jsx::Value& cmd) {
  const std::string what = jsx::Str(jsx::Get(cmd, "cmd"));
  std::lock_guard lock(g_mu);
  if (what == "answer") {
    const std::string method = jsx::Str(jsx::Get(cmd, "method"));
    Answer a = answerOf(jsx::Get(cmd, "answer"));
    const double times = jsx::Num(jsx::Get(cmd, "times"));
    if (times == 0) {
      g_always[method] = std::move(a);
    } else {
      for (int i = 0; i < static_cast<int>(times); ++i) g_once[method].push_back(a);
    }
    return jsx::Obj({{"ok", true}});
  }
  if (what == "probe") {
    merge(*g_probe, jsx::Get(cmd, "probe"));
    return jsx::Obj({{"ok", true}});
  }
  if (what == "exitOnYield") {
    g_exitOnYield = jsx::Truthy(jsx::Get(cmd, "on"));
    return jsx::Obj({{"ok", true}});
  }
  if (what == "notify") {
    auto note = jsx::NewObject();
    note->Set("method", jsx::Get(cmd, "method"));
    if (const jsx::Value& p = jsx::Get(cmd, "params"); !p.IsAbsent()) note->Set("params", p);
    const std::string line = encode(jsx::Value(note));
    int sent = 0;
    for (auto& [id, c] : g_conns) sent += c->Send(line) ? 1 : 0;
    return jsx::Obj({{"ok", true}, {"sent", sent}});
  }
  if (what == "requests") {
    int streams = 0;
    for (auto& [id, c] : g_conns) streams += c->stream ? 1 : 0;
    return jsx::Obj({{"ok", true},
                     {"requests", g_log},
                     {"open", static_cast<int>(g_conns.size())},
                     {"streams", streams}});
  }
  if (what == "hangup") {
    for (auto& [id, c] : g_conns) c->HangUp();
    return jsx::Obj({{"ok", true}});
  }
  if (what == "stream") {
    const jsx::Value& sc = jsx::Get(cmd, "script");
    g_stream = StreamScript{.fps = static_cast<int>(jsx::Num(jsx::Get(sc, "fps"))),
                            .synthBytes = static_cast<size_t>(jsx::Num(jsx::Get(sc, "synthBytes"))),
                            .breakAfter = static_cast<int>(jsx::Num(jsx::Get(sc, "breakAfter"))),
                            .silence = jsx::Truthy(jsx::Get(sc, "silence"))};
    return jsx::Obj({{"ok", true}});
  }
  if (what == "audioEnd") {
    ++g_audioEnds;
    return jsx::Obj({{"ok", true}});
  }
  if (what == "breakStreams") {
    int broken = 0;
    for (auto& [id, c] : g_conns)
      if (c->stream) {
        c->HangUp();
        ++broken;
      }
    return jsx::Obj({{"ok", true}, {"broken", broken}});
  }
  if (what == "unlockSecret") {
    g_unlockSecret = jsx::Str(jsx::Get(cmd, "secretBase64"));
    return jsx::Obj({{"ok", true}});
  }
  return jsx::Obj({{"error", "unknown command " + what}});
}

void serveControl(int fd) {
  std::string buf, line;
  while (readLine(fd, buf, line)) {
    auto v = jsx::Decode(line);
    if (!v) break;
    if (jsx::Str(jsx::Get(*v, "cmd")) == "exit") quit(0);
    std::string out = encode(jsx::Value(control(*v))) + "\n";
    if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) break;
  }
  ::close(fd);
}

// Accepts on both sockets until the process ends.
void acceptLoop() {
  pollfd p[2] = {{.fd = g_controlSock.fd(), .events = POLLIN, .revents = 0},
                 {.fd = g_helperSock.fd(), .events = POLLIN, .revents = 0}};
  for (;;) {
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      std::perror("poll");
      quit(1);
    }
    for (int i = 0; i < 2; ++i) {
      if (!(p[i].revents & POLLIN)) continue;
      const int fd = ::accept4(p[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      if (!localipc::CheckPeer(fd)) {
        ::close(fd);
        continue;
      }
      if (i == 0) {
        std::thread(serveControl, fd).detach();
        continue;
      }
      auto c = std::make_shared<Conn>();
      c->fd = fd;
      {
        std::lock_guard lock(g_mu);
        c->id = ++g_nextConn;
        g_conns[c->id] = c;
      }
      std::thread(serveHelper, c).detach();
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <socket> <data home>\n", argv[0]);
    return 2;
  }
  g_socket = argv[1];
  g_home = argv[2];
  g_probe = defaultProbe();
  if (const char* extra = std::getenv("VESK_FAKE_HELPER_PROBE"); extra && *extra) {
    auto v = jsx::Decode(extra);
    if (!v) {
      std::fprintf(stderr, "fake helper: bad VESK_FAKE_HELPER_PROBE: %s\n", v.error().message.c_str());
      return 2;
    }
    merge(*g_probe, *v);
  }
  // The control socket first: a test that waits for the helper's socket
  // can talk to the fake at once.
  auto ctl = localipc::ListenEndpoint(g_socket + ".ctl");
  if (!ctl) {
    std::fprintf(stderr, "fake helper: %s\n", ctl.error().message.c_str());
    return 1;
  }
  g_controlSock = std::move(*ctl);
  auto sock = localipc::ListenEndpoint(g_socket);
  if (!sock) {
    std::fprintf(stderr, "fake helper: %s\n", sock.error().message.c_str());
    quit(1);
  }
  g_helperSock = std::move(*sock);
  acceptLoop();
}
