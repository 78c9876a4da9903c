#include "live/live.h"

#include <dirent.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>

#include <re2/re2.h>

#include "config/config.h"
#include "config/files.h"
#include "jsx/jsx.h"

namespace vesk::live {
namespace {

constexpr std::string_view kDefaultHost = "(^|/)vesk-desktop$";
constexpr int kHostWalk = 8;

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

}  // namespace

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
