#include "live/live.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <unordered_map>

#include <re2/re2.h>

#include "config/config.h"
#include "config/files.h"
#include "jsx/jsx.h"

namespace vesk::live {
namespace {

constexpr std::string_view kDefaultHost = "(^|/)vesk-desktop$";
constexpr int kHostWalk = 8;
constexpr int kCallerWalk = 50;

std::unique_ptr<re2::RE2> hostRE(std::string_view pattern) {
  re2::RE2::Options opts;
  opts.set_log_errors(false);
  if (!pattern.empty()) {
    auto re = std::make_unique<re2::RE2>(pattern, opts);
    if (re->ok()) return re;
  }
  return std::make_unique<re2::RE2>(kDefaultHost, opts);
}

// Fixed when first needed, from `VESK_HOST`.
const re2::RE2& processHost() {
  static const std::unique_ptr<re2::RE2> re = [] {
    const char* env = std::getenv("VESK_HOST");
    return hostRE(env ? env : "");
  }();
  return *re;
}

bool sessionFileName(std::string_view name) {
  if (!name.ends_with(".json")) return false;
  std::string_view digits = name.substr(0, name.size() - 5);
  if (digits.empty()) return false;
  return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool macTTY(std::string_view tty) {
  if (!tty.starts_with("ttys") || tty.size() == 4) return false;
  return std::all_of(tty.begin() + 4, tty.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool inFernhop(const Table& procs, int64_t pid, const re2::RE2& host) {
  auto parentOf = [&](int64_t id) -> int64_t {
    auto it = procs.find(id);
    return it == procs.end() ? 0 : it->second.PPid;
  };
  int64_t cur = parentOf(pid);
  for (int looked = 0; cur > 1 && looked < kHostWalk; ++looked) {
    auto it = procs.find(cur);
    if (it == procs.end()) return false;
    if (re2::RE2::PartialMatch(it->second.Comm, host)) return true;
    cur = it->second.PPid;
  }
  return false;
}

std::vector<Session> sessionsIn(const std::string& dir, const Table& procs, const re2::RE2& host) {
  std::vector<Session> out;
  if (procs.empty()) return out;
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (sessionFileName(e->d_name)) names.emplace_back(e->d_name);
    }
    ::closedir(d);
  } else {
    return out;
  }
  std::sort(names.begin(), names.end());
  std::map<std::string, size_t> index;  // session id -> position in `out`
  for (const auto& name : names) {
    auto bytes = config::ReadFile(dir + "/" + name);
    if (!bytes) continue;
    jsx::Object obj;
    if (!obj.UnmarshalJSON(*bytes)) continue;
    double pidNum = jsx::Num(obj.Get("pid"));
    if (!std::isfinite(pidNum)) continue;
    const int64_t pid = static_cast<int64_t>(std::trunc(pidNum));
    auto proc = procs.find(pid);
    const std::string* id = obj.Get("sessionId").AsString();
    if (proc == procs.end() || id == nullptr) continue;

    Session s;
    s.Session = *id;
    s.Pid = pid;
    s.Cwd = jsx::Str(obj.Get("cwd"));
    s.Name = jsx::Str(obj.Get("name"));
    s.Status = jsx::Str(obj.Get("status"));
    s.FileStatus = s.Status;
    s.Derived = jsx::Str(obj.Get("nameSource")) == "derived";
    s.WaitingFor = jsx::Str(obj.Get("waitingFor"));
    const jsx::Value& statusAt = obj.Get("statusUpdatedAt");
    double updated = jsx::Num(statusAt.IsAbsent() ? obj.Get("updatedAt") : statusAt);
    s.Updated = std::isfinite(updated) ? updated : 0;
    if (macTTY(proc->second.TTY)) s.TTY = proc->second.TTY;
    s.Fernhop = inFernhop(procs, pid, host);
    s.Version = jsx::Str(obj.Get("version"));

    auto seen = index.find(s.Session);
    if (seen == index.end()) {
      index.emplace(s.Session, out.size());
      out.push_back(std::move(s));
      continue;
    }
    Session& kept = out[seen->second];
    const bool laterTTY = !s.TTY.empty();
    const bool keptTTY = !kept.TTY.empty();
    if ((laterTTY && !keptTTY) || (laterTTY == keptTTY && s.Updated > kept.Updated)) kept = std::move(s);
  }
  return out;
}

// The terminal of a /proc stat tty_nr: the pseudo-terminals (majors 136 to
// 143) and the virtual consoles (major 4, minors below 64) by name.
std::string ttyName(uint64_t nr) {
  if (nr == 0) return "";
  const uint64_t major = (nr >> 8) & 0xfff;
  const uint64_t minor = (nr & 0xff) | ((nr >> 12) & 0xfff00);
  if (major >= 136 && major <= 143) return "pts/" + std::to_string((major - 136) * 256 + minor);
  if (major == 4 && minor < 64) return "tty" + std::to_string(minor);
  return "";
}

std::optional<std::string> readSmall(const std::string& path) {
  auto bytes = config::ReadFile(path);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// One /proc/<pid>/stat line: "pid (comm) state ppid pgrp session tty_nr ...";
// the command name may hold any byte, so the fields are read after the last ')'.
std::optional<Proc> procOf(const std::string& pid, double uptime, long ticks) {
  auto stat = readSmall("/proc/" + pid + "/stat");
  if (!stat) return std::nullopt;
  const size_t open = stat->find('(');
  const size_t close = stat->rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  std::vector<std::string_view> fields;  // from the state on: field 3 is fields[0]
  std::string_view rest = std::string_view(*stat).substr(close + 1);
  while (!rest.empty()) {
    size_t start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    size_t end = rest.find_first_of(" \n");
    fields.push_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  if (fields.size() < 20) return std::nullopt;
  auto num = [](std::string_view f) {
    uint64_t v = 0;
    std::from_chars(f.data(), f.data() + f.size(), v);
    return v;
  };
  Proc p;
  p.PPid = static_cast<int64_t>(num(fields[1]));
  p.TTY = ttyName(num(fields[4]));
  if (ticks > 0) {
    const double started = static_cast<double>(num(fields[19])) / static_cast<double>(ticks);
    p.Age = uptime > started ? static_cast<int64_t>(uptime - started) : 0;
  }
  if (auto cmd = readSmall("/proc/" + pid + "/cmdline"); cmd && !cmd->empty()) {
    p.Comm = cmd->substr(0, cmd->find('\0'));
  }
  if (p.Comm.empty()) p.Comm = stat->substr(open + 1, close - open - 1);
  return p;
}

}  // namespace

Table Processes() {
  Table out;
  double uptime = 0;
  if (auto up = readSmall("/proc/uptime")) uptime = std::strtod(up->c_str(), nullptr);
  const long ticks = ::sysconf(_SC_CLK_TCK);
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    int64_t pid = 0;
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec != std::errc() || end != name.data() + name.size() || pid <= 0) continue;
    if (auto p = procOf(std::string(name), uptime, ticks)) out.emplace(pid, std::move(*p));
  }
  ::closedir(d);
  return out;
}

std::string SessionAbove(const std::vector<Session>& live, const Table& procs, int64_t from) {
  std::unordered_map<int64_t, const std::string*> byPid;
  for (const auto& s : live) byPid.emplace(s.Pid, &s.Session);
  int64_t cur = from;
  for (int step = 0; cur > 0 && step < kCallerWalk; ++step) {
    if (auto it = byPid.find(cur); it != byPid.end()) return *it->second;
    auto p = procs.find(cur);
    if (p == procs.end()) break;
    cur = p->second.PPid;
  }
  return "";
}

std::string SessionsDir() {
  const char* env = std::getenv("VESK_SESSIONS");
  if (env != nullptr && *env != '\0') return env;
  return config::UserHome() + "/.claude/sessions";
}

std::vector<Session> Sessions(const Table& procs) { return sessionsIn(SessionsDir(), procs, processHost()); }

std::vector<Session> SessionsIn(const std::string& dir, const Table& procs, std::string_view hostPattern) {
  auto re = hostRE(hostPattern);
  return sessionsIn(dir, procs, *re);
}

}  // namespace vesk::live
