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
// shapes and everything else {}.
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
Answer answerFor(const std::string& method, bool& exitAfter) {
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
  if (a.silent) return;
  c->SendRaw(replyLine(id, a));
  if (a.hangup) c->HangUp();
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
                                {"tokenOK", tokenOK}}));
    }
    if (id.IsAbsent()) continue;
    if (!tokenOK) {
      replies += replyLine(id, Answer{.scripted = true, .isError = true, .code = "unauthorized", .message = "电脑控制令牌不符"});
      continue;
    }
    bool exitAfter = false;
    Answer a = answerFor(method, exitAfter);
    if (a.delayMs > 0) {
      std::thread([c, id, a] {
        std::this_thread::sleep_for(std::chrono::milliseconds(a.delayMs));
        reply(c, id, a);
      }).detach();
    } else if (a.hangup || exitAfter) {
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
  if (what == "requests") return jsx::Obj({{"ok", true}, {"requests", g_log}, {"open", static_cast<int>(g_conns.size())}});
  if (what == "hangup") {
    for (auto& [id, c] : g_conns) c->HangUp();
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
