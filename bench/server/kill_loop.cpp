// `kill -9` at a random moment beside writers of every store: a real
// `vesk serve` on its own data home, writers changing the stores through
// the admin socket (and pairing over the loopback port), the service killed
// 50 to 600 ms into each trial. After each kill: every store must decode,
// every acknowledged write must be there (for a value written again and
// again: the last acknowledged one, or the one still in flight), and once
// the next start answers no temporary file may be left.
//
//   build/bench/server/server_kill_loop [trials]     (200 by default)
#include <fcntl.h>
#include <sys/file.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "config/files.h"
#include "devices/crypto.h"
#include "devices/keys.h"
#include "jsx/jsx.h"
#include "localipc/localipc.h"
#include "osutil/procgroup.h"
#include "testkit/testkit.h"

namespace {

using namespace std::chrono_literals;
using namespace vesk;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Writers share these sessions by fixed roles: Sid(0) is pinned and unpinned, Sid(1) is renamed,
// Sid(2) takes shell commands, and the order writer permutes Sid(1) to Sid(7). Check reads the
// stores back by the same numbers, so a changed role must be changed in MakeWriters and Check
// together.
constexpr int kSessions = 8;
std::string Sid(int i) { return fmt::format("killloop{:04d}", i); }

// The paths and the port stay the same over every trial; proc is replaced at each restart. Writer
// threads read home, work and port without a lock, so these must not change while they run.
struct Service {
  std::string home, work;
  int port = 0;
  std::unique_ptr<osutil::ProcGroup> proc;
};

// Refusals by route and status, printed at the end.
std::mutex refusalsMu;
std::map<std::string, int> refusals;  // guarded by refusalsMu

// Session ids are folded into one route so that refusals group: "/api/sessions/killloop0003/seen"
// counts under "/api/sessions/<id>/seen". The order route has no id and is kept as it is. At most
// 120 bytes of the body go into the key. Writer threads call this at the same time, hence the
// lock.
void NoteRefusal(std::string_view target, int status, std::string_view body) {
  std::string route(target.substr(0, target.find('?')));
  if (route.starts_with("/api/sessions/") && route != "/api/sessions/order") route = "/api/sessions/<id>" + route.substr(route.rfind('/'));
  std::lock_guard lock(refusalsMu);
  ++refusals[fmt::format("{} {} {}", route, status, body.substr(0, 120))];
}

// An empty result means that no answer came, so the request may or may not have taken effect;
// StatusOf turns it into 0. A refusal is still returned to the caller, after it has been noted.
// The target is copied into the request because NoteRefusal needs it afterwards.
std::optional<localipc::Response> Ask(const std::string& home, std::string method, std::string target,
                                      std::string body = {}, std::chrono::milliseconds limit = 5s) {
  localipc::Request req{.method = std::move(method), .target = target, .body = std::move(body)};
  auto res = localipc::Call(home, req, {.deadline = localipc::After(limit)});
  if (!res) return std::nullopt;
  if (res->status / 100 != 2) NoteRefusal(target, res->status, res->body);
  return *res;
}

// One POST on the loopback port; the status, or 0.
int PostHTTP(int port, const std::string& target, const std::string& body) {
  const int fd = testkit::ConnectLoopback(port);
  if (fd < 0) return 0;
  // Without a limit on the read, a service that accepts but never answers would hold this writer,
  // and main could not join its thread after the kill.
  timeval tv{.tv_sec = 5, .tv_usec = 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const std::string req = fmt::format(
      "POST {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\nContent-Type: application/json\r\n"
      "Content-Length: {}\r\n\r\n{}",
      target, port, body.size(), body);
  // The service may die between connect and send; MSG_NOSIGNAL makes that an error here instead of
  // a SIGPIPE that would end the whole program.
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    ::close(fd);
    return 0;
  }
  char buf[512];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  // "HTTP/1.1 200" is 12 bytes long with the status at offset 9, so a shorter answer holds no
  // whole status and counts as no answer.
  if (n < 12) return 0;
  return std::atoi(buf + 9);
}

// Sets *corrupt when the text does not decode and never clears it, so the caller must start with
// false. A file that cannot be read gives an absent value without the flag; an acknowledged write
// that should be in it then shows up as lost, not as corrupt.
jsx::Value ReadJSON(const std::string& path, bool* corrupt) {
  auto bytes = config::ReadFile(path);
  if (!bytes) return {};  // missing: nothing written yet
  auto v = jsx::Decode(*bytes);
  if (!v) {
    *corrupt = true;
    return {};
  }
  return *v;
}

// A value written again and again: what the store may hold after a kill.
struct Register {
  std::mutex mu;
  std::optional<std::string> acked;  // the last acknowledged value
  std::set<std::string> flying;      // sent, never answered
  // Checks what the store holds and takes it as the value from now on.
  bool Settle(const std::string& stored) {
    // With 主机4 acknowledged and 主机5 in flight, a stored 主机4 or 主机5 passes and 主机3 fails. Before
    // the first acknowledgement, whatever is stored passes.
    std::lock_guard lock(mu);
    const bool ok = !acked || stored == *acked || flying.contains(stored);
    // Taken over even after a failure: the next trial starts from what the disk really holds, so
    // one lost value is counted once and not again after each later kill.
    acked = stored;
    flying.clear();
    return ok;
  }
};

// Values only ever added: each acknowledged one must be there.
struct Added {
  std::mutex mu;
  std::set<std::string> acked;
};

// Each Register or Added belongs to one writer and to one store that Check reads. The two counters
// are shared by the writer threads, which is why they are atomic.
struct Writers {
  Register order, pins, hostName, profile, title, disabled, category;
  Added seen, dirs, devices, shell;
  std::atomic<int> acks = 0, refused = 0;
};

// The work of one writer until `stop`; `n` counts its requests over every trial.
using Writer = std::function<void(Service&, Writers&, int& n)>;

// The value goes into flying before it is sent, because the kill can come after the store has
// changed and before the answer arrives. The lock is not held during send, so a slow request does
// not block it. A refused value leaves flying and acked keeps the earlier one, so finding the
// refused value on disk counts as a loss.
void Registered(Register& r, const std::string& value, const std::function<int()>& send, Writers& w) {
  {
    std::lock_guard lock(r.mu);
    r.flying.insert(value);
  }
  const int status = send();
  std::lock_guard lock(r.mu);
  if (status == 0) return;  // no answer: it stays in flight until the kill is checked
  if (status / 100 == 2) {
    r.acked = value;
    ++w.acks;
  } else {
    ++w.refused;
  }
  r.flying.erase(value);
}

// A request without an answer (status 0) is recorded nowhere: Check looks for acknowledged values
// that are missing, so an extra value in the store does no harm.
void AddedOne(Added& a, const std::string& value, int status, Writers& w) {
  if (status / 100 != 2) {
    if (status != 0) ++w.refused;
    return;
  }
  std::lock_guard lock(a.mu);
  a.acked.insert(value);
  ++w.acks;
}

int StatusOf(const std::optional<localipc::Response>& r) { return r ? r->status : 0; }

// Gives an empty string when the key file is missing. The home starts without that file, so main
// calls this after the first start has answered.
std::string HostID(const std::string& home) {
  bool ignored = false;
  return jsx::Str(jsx::Get(ReadJSON(home + "/host-key.json", &ignored), "id"));
}

// The position in this list is also the index into main's counts, and each writer runs on its own
// thread. The lambdas copy hostId and body, so they outlive this call.
std::vector<Writer> MakeWriters(const std::string& hostId) {
  auto body = [](std::initializer_list<std::pair<std::string_view, jsx::Value>> m) {
    return jsx::Marshal(jsx::Value(jsx::Obj(m))).value_or("{}");
  };
  return {
      [=](Service& s, Writers& w, int& n) {
        // Goes round the eight sessions, so the acknowledged set stops growing at eight ids and
        // later requests stamp the same ones again.
        const std::string id = Sid(n++ % kSessions);
        AddedOne(w.seen, id, StatusOf(Ask(s.home, "POST", "/api/sessions/" + id + "/seen", "{}")), w);
      },
      [=](Service& s, Writers& w, int& n) {
        // Every session but the pinned one, which the pin writer moves.
        jsx::List ids;
        std::vector<std::string> text;
        for (int i = 0; i < kSessions - 1; ++i) {
          // Rotates sessions 1 to 7 by one place per request: n = 2 gives 3, 4, 5, 6, 7, 1, 2. The
          // comma-joined text is the value that Check rebuilds from order.json, so both must join
          // in the same way.
          text.push_back(Sid(1 + (i + n) % (kSessions - 1)));
          ids.emplace_back(text.back());
        }
        ++n;
        Registered(w.order, fmt::format("{}", fmt::join(text, ",")), [&] {
          return StatusOf(Ask(s.home, "POST", "/api/sessions/order", body({{"order", jsx::Value(std::move(ids))}})));
        }, w);
      },
      [=](Service& s, Writers& w, int& n) {
        // Even counts pin and odd ones unpin, so consecutive requests ask for a change. The "1"
        // and "0" must match what Check derives from the pins list.
        const bool pin = n++ % 2 == 0;
        Registered(w.pins, pin ? "1" : "0", [&] {
          return StatusOf(Ask(s.home, "POST", "/api/sessions/" + Sid(0) + "/pin", body({{"pinned", pin}})));
        }, w);
      },
      [=](Service& s, Writers& w, int& n) {
        std::string from;
        {
          // The rename starts from the last name known to be stored; after a kill, that is the
          // name Settle read from disk. The lock ends with this block because Registered takes the
          // same mutex, which is not recursive.
          std::lock_guard lock(w.category.mu);
          from = w.category.acked.value_or("分类0");
        }
        // Counts up first, so the first new name is 分类1 and differs from the 分类0 that main
        // creates.
        const std::string to = fmt::format("分类{}", ++n);
        Registered(w.category, to, [&] {
          return StatusOf(Ask(s.home, "POST", "/api/groups/rename", body({{"from", from}, {"to", to}})));
        }, w);
      },
      [=](Service& s, Writers& w, int& n) {
        const std::string name = fmt::format("主机{}", n++);
        Registered(w.hostName, name, [&] {
          return StatusOf(Ask(s.home, "POST", "/api/host/rename", body({{"id", hostId}, {"name", name}})));
        }, w);
      },
      [=](Service& s, Writers& w, int& n) {
        const std::string name = fmt::format("用户{}", n++);
        Registered(w.profile, name, [&] {
          return StatusOf(Ask(s.home, "POST", "/api/profile", body({{"name", name}})));
        }, w);
      },
      [=](Service& s, Writers& w, int& n) {
        const std::string title = fmt::format("标题{}", n++);
        Registered(w.title, title, [&] {
          return StatusOf(Ask(s.home, "POST", "/api/sessions/" + Sid(1) + "/rename", body({{"title", title}})));
        }, w);
      },
      [=](Service& s, Writers& w, int& n) {
        // The request carries "enabled", the opposite of off, while the recorded value says what
        // the disabled list should hold: "codex" when switched off, "-" when not.
        const bool off = n++ % 2 == 0;
        Registered(w.disabled, off ? "codex" : "-", [&] {
          return StatusOf(Ask(s.home, "POST", "/api/agents/toggle", body({{"agent", "codex"}, {"enabled", !off}})));
        }, w);
      },
      [=](Service& s, Writers& w, int& n) {
        // The count runs on over the trials, so each request names a new directory and the
        // acknowledged set keeps growing.
        const std::string dir = fmt::format("{}/d{}", s.work, n++);
        fs::create_directories(dir);
        AddedOne(w.dirs, dir, StatusOf(Ask(s.home, "POST", "/api/files/authorized/add", body({{"path", dir}}))), w);
      },
      [=](Service& s, Writers& w, int& n) {
        // A few devices at a time, as a user has: the oldest goes (no longer
        // counted from the moment it is asked to) once there are 16.
        std::string gone;
        {
          std::lock_guard lock(w.devices.mu);
          // The set sorts as text, and ids are eight hex digits counted up from 10000000, so its
          // first element is the oldest one. It is taken out before the request because a removal
          // without an answer may still have happened, and the missing device would then look like
          // a lost write.
          if (w.devices.acked.size() >= 16) gone = w.devices.acked.extract(w.devices.acked.begin()).value();
        }
        if (!gone.empty()) {
          const int status = StatusOf(Ask(s.home, "POST", "/api/device/remove", body({{"id", gone}})));
          if (status / 100 == 2) ++w.acks;
          return;
        }
        // Pairing takes two steps: a code from the admin socket, then a POST with that code on the
        // loopback port. Without a code the turn ends before n is counted up, so the id is used on
        // a later turn.
        auto code = Ask(s.home, "POST", "/api/code", "{}");
        if (!code || code->status != 200) return;
        const std::string id = fmt::format("{:08x}", 0x10000000 + n++);
        devices::EcKey key = devices::EcKey::Generate();
        const std::string pair = body({{"key", jsx::Value(devices::ToJSON(devices::JWKFromKey(key)))},
                                       {"code", jsx::Get(jsx::Decode(code->body).value_or(jsx::Value()), "code")},
                                       {"id", id},
                                       {"name", id}});
        AddedOne(w.devices, id, PostHTTP(s.port, "/pair", pair), w);
      },
      [=](Service& s, Writers& w, int& n) {
        const std::string cmd = fmt::format("echo {}", n++);
        // The message is sent with a leading "!", but the acknowledged value leaves it out, since
        // Check compares it with the "cmd" member of the shell record.
        AddedOne(w.shell, cmd,
                 StatusOf(Ask(s.home, "POST", "/api/sessions/" + Sid(2) + "/send", body({{"text", "!" + cmd}}))), w);
      },
  };
}

// What one kill left: corrupt stores and acknowledged writes that are gone.
struct Damage {
  int corrupt = 0, lost = 0;
  std::vector<std::string> notes;
};

// Run this only when the service is dead and the writer threads are joined: it reads acked without
// the lock, and a running service could change the files between two reads. It also changes w,
// since Settle makes the stored values the starting point of the next trial.
Damage Check(const std::string& home, Writers& w, const std::string& hostId) {
  Damage d;
  auto note = [&](int& counter, std::string what) {
    ++counter;
    d.notes.push_back(std::move(what));
  };
  auto json = [&](std::string_view name) {
    bool corrupt = false;
    jsx::Value v = ReadJSON(home + "/" + std::string(name), &corrupt);
    if (corrupt) note(d.corrupt, fmt::format("{} does not decode", name));
    return v;
  };
  auto registered = [&](Register& r, const std::string& stored, std::string_view what) {
    // Copied before Settle, which overwrites acked, so that the note can still name the value that
    // was expected.
    const std::string before = r.acked.value_or("");
    if (!r.Settle(stored)) note(d.lost, fmt::format("{}: holds 「{}」, acknowledged 「{}」", what, stored, before));
  };
  auto added = [&](Added& a, const std::set<std::string>& stored, std::string_view what) {
    std::lock_guard lock(a.mu);
    // A missing value stays in acked, so unlike a Register's value it is reported again in each
    // later trial until it is back in the store.
    for (const std::string& v : a.acked)
      if (!stored.contains(v)) note(d.lost, fmt::format("{}: 「{}」 is gone", what, v));
  };
  // Without a member name the list elements themselves are taken, as for pins; with one, that
  // member of each element. Anything that is not a list gives an empty set.
  auto strings = [](const jsx::Value& list, std::string_view member = {}) {
    std::set<std::string> out;
    if (const jsx::List* l = list.AsList())
      for (const jsx::Value& v : *l) out.insert(jsx::Str(member.empty() ? v : jsx::Get(v, member)));
    return out;
  };

  const jsx::Value sessions = json("sessions.json");
  // main seeds sessions.json as a plain map from id to record; a document that keeps its records
  // under "items" is read through that member instead.
  const jsx::Value items = jsx::Get(sessions, "items").IsAbsent() ? sessions : jsx::Get(sessions, "items");
  registered(w.title, jsx::Str(jsx::Get(jsx::Get(items, Sid(1)), "title")), "sessions.json title");
  const jsx::Value order = json("order.json");
  // The pin writer's session comes and goes in front of the others.
  std::vector<std::string> ids;
  if (const jsx::List* l = jsx::Get(order, "order").AsList())
    for (const jsx::Value& v : *l)
      if (jsx::Str(v) != Sid(0)) ids.push_back(jsx::Str(v));
  registered(w.order, fmt::format("{}", fmt::join(ids, ",")), "order.json order");
  const std::set<std::string> pins = strings(jsx::Get(order, "pins"));
  registered(w.pins, pins.contains(Sid(0)) ? "1" : "0", "order.json pins");
  const std::set<std::string> categories = strings(jsx::Get(json("groups.json"), "items"), "name");
  // main makes one category and the writer only renames it, so one name is compared. An empty list
  // gives an empty string, which fails once a name has been acknowledged.
  registered(w.category, categories.empty() ? "" : *categories.begin(), "groups.json");
  std::set<std::string> seen;
  const jsx::Value stamps = json("seen.json");
  if (const jsx::Object* o = stamps.AsObject())
    for (const auto& [k, _] : o->entries()) seen.insert(k);
  added(w.seen, seen, "seen.json");
  std::string hostName;
  const jsx::Value doc = json("group.json");
  if (const jsx::List* l = jsx::Get(doc, "hosts").AsList())
    for (const jsx::Value& h : *l)
      if (jsx::Str(jsx::Get(h, "id")) == hostId) hostName = jsx::Str(jsx::Get(h, "name"));
  registered(w.hostName, hostName, "group.json host name");
  registered(w.profile, jsx::Str(jsx::Get(json("profile.json"), "name")), "profile.json");
  const std::set<std::string> off = strings(jsx::Get(json("disabled-agents.json"), "disabled"));
  registered(w.disabled, off.contains("codex") ? "codex" : "-", "disabled-agents.json");
  added(w.dirs, strings(jsx::Get(json("authorized_dirs.json"), "items"), "path"), "authorized_dirs.json");
  added(w.devices, strings(jsx::Get(json("access.json"), "devices"), "id"), "access.json");
  std::set<std::string> cmds;
  // One JSON record per line. If the file cannot be read, cmds stays empty and each acknowledged
  // command is reported as gone.
  if (auto bytes = config::ReadFile(home + "/shell/" + Sid(2) + ".jsonl")) {
    size_t at = 0;
    while (at < bytes->size()) {
      size_t end = bytes->find('\n', at);
      // A last line without a newline is read too, so a record cut off by the kill counts as
      // corrupt if it does not decode.
      if (end == std::string::npos) end = bytes->size();
      const std::string_view line(bytes->data() + at, end - at);
      if (auto v = jsx::Decode(line)) cmds.insert(jsx::Str(jsx::Get(*v, "cmd")));
      else if (!line.empty()) note(d.corrupt, "a shell record does not decode");
      at = end + 1;
    }
  }
  added(w.shell, cmds, "shell records");
  return d;
}

// Whether a writer holds the file locked (one being written now).
bool Held(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // A lock held through another open of the file makes this non-blocking try fail. If it succeeds,
  // the close below gives the lock back.
  const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
  ::close(fd);
  return held;
}

// The temporary files of the stores and of uploads anywhere in the home.
std::vector<std::string> Temporaries(const std::string& home) {
  std::vector<std::string> found;
  std::error_code ec;
  // The error_code forms end the walk at an error instead of throwing, which matters when a
  // running service removes entries during it.
  for (auto it = fs::recursive_directory_iterator(home, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const bool upload = it->path().parent_path().filename() == ".tmp";
    if (it->is_regular_file(ec) && (config::IsLeftoverTempName(name) || upload)) found.push_back(it->path().string());
  }
  return found;
}

// Those no writer holds: the started service writes some of its stores at
// once, beside this look.
std::vector<std::string> Leftovers(const std::string& home) {
  std::vector<std::string> found = Temporaries(home);
  if (found.empty()) return found;
  std::error_code ec;
  // Gives writes that were under way time to finish. Only files from the first look are tested
  // again, so a temporary file created during the pause is not counted.
  std::this_thread::sleep_for(200ms);
  std::vector<std::string> out;
  for (const std::string& f : found)
    if (fs::exists(f, ec) && !Held(f)) out.push_back(f);
  return out;
}

// Returns once the process is started, not once it serves; callers must wait with Ready before
// they send requests.
bool Start(Service& s, const std::vector<std::string>& env) {
  auto proc = osutil::StartProcGroup({.program = VESK_BINARY, .args = {"serve"}, .env = env, .dieWithParent = true});
  if (!proc) {
    fmt::print(stderr, "start: {}\n", proc.error().message);
    return false;
  }
  s.proc = std::move(*proc);
  return true;
}

// Until the admin socket answers; how long that took.
std::optional<double> Ready(Service& s) {
  const auto t0 = Clock::now();
  while (Clock::now() - t0 < 20s) {
    // The short limit keeps one unanswered call from using up the 20 seconds. With a 5 ms pause
    // between tries, the measured time can be a few milliseconds too long.
    if (auto r = Ask(s.home, "GET", "/api/profile", {}, 500ms); r && r->status == 200)
      return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    std::this_thread::sleep_for(5ms);
  }
  return std::nullopt;
}

double Pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // For 200 values, p = 0.9 gives index 180. p = 1.0 would give 200, one past the end, and is held
  // to 199, the largest value.
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  const int trials = argc > 1 ? std::atoi(argv[1]) : 200;
  testkit::TempDir tmp;
  Service s{.home = tmp / "home", .work = tmp / "work"};
  fs::create_directories(s.home);
  fs::create_directories(s.work);
  s.port = testkit::FreePort();
  // Written once, before the first start, so each restart uses the same port and s.port stays
  // right for the pairing writer.
  testkit::WriteAll(s.home + "/config.json",
                    fmt::format(R"({{"port": {}, "tlsPort": {}, "tlsHost": "127.0.0.1"}})", s.port, testkit::FreePort()));
  jsx::Object listed;
  for (int i = 0; i < kSessions; ++i)
    listed.Set(Sid(i), jsx::Obj({{"title", Sid(i)}, {"workspace", s.work}, {"added", 1700000000000.0 + i}}));
  testkit::WriteAll(s.home + "/sessions.json", listed.MarshalJSON().value_or("{}"));

  const std::string run = tmp / "run";
  fs::create_directories(run);
  // A runtime directory must belong to its user with mode 0700. This process and the service get
  // the same path, one through setenv and the other through env.
  fs::permissions(run, fs::perms::owner_all);
  ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
  std::vector<std::string> env;
  for (const std::string& e : osutil::Environ())
    if (!e.starts_with("VESK_")) env.push_back(e);
  osutil::SetEnv(env, "VESK_HOME", s.home);
  osutil::SetEnv(env, "VESK_INDEX", tmp / "index/talk.sqlite");
  osutil::SetEnv(env, "VESK_NO_BROWSER", "1");
  osutil::SetEnv(env, "XDG_RUNTIME_DIR", run);
  osutil::SetEnv(env, "HOME", tmp / "user");

  if (!Start(s, env) || !Ready(s)) return fmt::print(stderr, "the service did not start\n"), 1;
  const std::string hostId = HostID(s.home);
  // The name must be the one the category writer falls back to before its first acknowledgement,
  // or its first rename would start from a category that does not exist.
  if (auto made = Ask(s.home, "POST", "/api/groups", R"({"name":"分类0"})"); !made || made->status != 200)
    return fmt::print(stderr, "the category was not made\n"), 1;
  const std::vector<Writer> writers = MakeWriters(hostId);
  Writers w;
  // Kept outside the trial loop so that numbered values go on from trial to trial. Each thread
  // changes its own element, and the vector is never resized, so no lock is needed.
  std::vector<int> counts(writers.size(), 0);
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> after(50, 600);

  int corrupt = 0, lost = 0, leftover = 0, slowest = 0, killedMidWrite = 0, leftByKills = 0;
  std::vector<double> ready;
  for (int t = 0; t < trials; ++t) {
    std::atomic<bool> stop = false;
    std::vector<std::thread> threads;
    for (size_t i = 0; i < writers.size(); ++i)
      threads.emplace_back([&, i] {
        while (!stop) {
          // The counters are shared, so a writer without an answer pauses only if no other writer
          // was answered in the meantime.
          const int acks = w.acks + w.refused;
          writers[i](s, w, counts[i]);
          if (w.acks + w.refused == acks) std::this_thread::sleep_for(5ms);  // the service is down
        }
      });
    std::this_thread::sleep_for(std::chrono::milliseconds(after(rng)));
    (void)s.proc->Kill();
    (void)s.proc->Terminate(5s);  // waits for the exit
    // Set after the kill, so that writers are still sending when the service dies; the requests
    // cut off there are what flying is for. The joins must come before Check.
    stop = true;
    for (std::thread& th : threads) th.join();

    // Comes before the restart, since a started service writes some stores at once and would hide
    // what the kill left.
    Damage d = Check(s.home, w, hostId);
    corrupt += d.corrupt;
    lost += d.lost;
    for (const std::string& n : d.notes) fmt::print("trial {}: {}\n", t, n);

    // Counts kills, while the next line counts files: a kill that leaves three temporary files
    // adds 1 here and 3 there.
    killedMidWrite += Temporaries(s.home).empty() ? 0 : 1;
    leftByKills += static_cast<int>(Temporaries(s.home).size());
    s.proc.reset();
    if (!Start(s, env)) return 1;
    auto up = Ready(s);
    if (!up) return fmt::print(stderr, "trial {}: the service did not come back\n", t), 1;
    ready.push_back(*up);
    for (const std::string& f : Leftovers(s.home)) {
      ++leftover;
      fmt::print("trial {}: left {}\n", t, f);
    }
    if (*up > ready[slowest]) slowest = t;
  }
  (void)s.proc->Terminate(5s);

  int requests = 0;
  for (int c : counts) requests += c;
  fmt::print("{} trials, {} writers, {} requests ({} acknowledged, {} refused): {} corrupt stores, {} lost "
             "acknowledged writes; {} kills left {} temporary files, {} of them after the next start; ready again "
             "p50 {:.0f} ms, p90 {:.0f} ms, max {:.0f} ms\n",
             trials, writers.size(), requests, w.acks.load(), w.refused.load(), corrupt, lost, killedMidWrite,
             leftByKills, leftover, Pct(ready, 0.5), Pct(ready, 0.9), Pct(ready, 1.0));
  for (const auto& [what, n] : refusals) fmt::print("refused {}×: {}\n", n, what);
  // Refused requests and temporary files that the next start removed do not fail the run.
  return corrupt + lost + leftover == 0 ? 0 : 1;
}
