#include "cli/hosts.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "base/strings.h"

namespace vesk::cli {
namespace {

constexpr std::string_view kHostBlank = "--host 要写主机名或编号（vesk hosts 可以看到）";
constexpr size_t kMaxListed = 10;

bool isLocal(const Host& h) { return h.Me || h.Slot <= 0; }

std::optional<int64_t> positiveInt(std::string_view s) {
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || ptr != s.data() + s.size() || v <= 0) return std::nullopt;
  return v;
}

}  // namespace

std::string HostPath(const Host& h, std::string_view path) {
  if (isLocal(h)) return std::string(path);
  return fmt::format("/h/{}{}", h.Slot, path);
}

std::string Target::api(std::string_view path) const {
  if (Remote && Host.Slot > 0) return fmt::format("/h/{}{}", Host.Slot, path);
  return std::string(path);
}

Result<std::pair<std::vector<Host>, Host>> hostsOf() {
  jsx::ObjectPtr reply = TRY(must("/api/group"));
  std::vector<Host> hosts = DecodeHosts(reply->Get("hosts"));
  Host me;
  if (auto it = std::ranges::find_if(hosts, &Host::Me); it != hosts.end()) me = *it;
  return std::pair{std::move(hosts), std::move(me)};
}

Result<std::vector<Session>> sessionsOfHost(const Host& h) {
  return TRY(sessionsReplyOf(HostPath(h, "/api/sessions"))).rows;
}

Result<std::vector<Session>> archivedOfHost(const Host& h) {
  return TRY(sessionsReplyOf(HostPath(h, "/api/archive"), "archived")).rows;
}

Result<std::string> hostFlagOf(const Options& opts) {
  auto it = opts.find("host");
  if (it == opts.end()) return std::string();
  std::string_view t = jsx::Trim(it->second);
  if (t.empty()) return Fail(Code::kInvalid, std::string(kHostBlank));
  return std::string(t);
}

Result<Host> resolveHostOption(std::string_view text) {
  if (text.empty()) return Host{.Me = true};
  auto [hosts, me] = TRY(hostsOf());
  return ResolveHost(hosts, text);
}

Result<Host> ResolveHost(const std::vector<Host>& hosts, std::string_view raw) {
  const std::string_view text = jsx::Trim(raw);
  if (text.empty()) return Fail(Code::kInvalid, std::string(kHostBlank));
  auto first = [&](auto pred) -> const Host* {
    auto it = std::ranges::find_if(hosts, pred);
    return it == hosts.end() ? nullptr : &*it;
  };
  if (auto slot = positiveInt(text)) {
    if (const Host* h = first([&](const Host& x) { return x.Slot == *slot; })) return *h;
  }
  if (const Host* h = first([&](const Host& x) { return AsciiEqualFold(x.ID, text); })) return *h;
  if (const Host* h = first([&](const Host& x) { return AsciiEqualFold(x.Name, text); })) return *h;
  if (text == "本机" || AsciiEqualFold(text, "me")) {
    if (const Host* h = first(&Host::Me)) return *h;
  }
  const std::string lower = AsciiLower(text);
  std::vector<const Host*> candidates;
  if (IsIDPrefix(text)) {
    for (const Host& h : hosts) {
      if (AsciiLower(h.ID).starts_with(lower)) candidates.push_back(&h);
    }
  }
  if (candidates.empty()) {
    for (const Host& h : hosts) {
      if (AsciiLower(h.Name).find(lower) != std::string::npos) candidates.push_back(&h);
    }
  }
  if (candidates.size() == 1) return *candidates.front();
  if (candidates.empty()) {
    return Fail(Code::kNotFound, fmt::format("没有找到主机「{}」（运行 vesk hosts 查看主机列表）", text));
  }
  std::vector<std::string> lines;
  for (const Host* h : candidates) lines.push_back(fmt::format("{:2}  {}", h->Slot, h->Name));
  return Fail(Code::kInvalid, fmt::format("「{}」对上了 {} 台主机，请写得更具体：\n{}", text, candidates.size(),
                                          Join(lines, "\n")));
}

std::string SkippedHostLine(const Host& h, const Error& err) {
  if (IsOffline(err) || IsNetError(err)) return fmt::format("主机「{}」离线，已跳过", h.Name);
  return fmt::format("主机「{}」不可用（{}），已跳过", h.Name, err.message);
}

void noteSkippedHost(const Host& h, const Error& err) { fmt::print(stderr, "{}\n", SkippedHostLine(h, err)); }

void FanOut(size_t n, const std::function<void(size_t)>& fn) {
  if (n == 0) return;
  std::atomic<size_t> next{0};
  auto worker = [&] {
    for (size_t i; (i = next.fetch_add(1)) < n;) fn(i);
  };
  std::vector<std::jthread> workers;
  const size_t width = std::min(n, kFanOut);
  for (size_t i = 1; i < width; ++i) workers.emplace_back(worker);
  worker();
}  // the jthreads join here

std::vector<HostSessions> fetchHostsSessions(const std::vector<Host>& hosts) {
  std::vector<HostSessions> out(hosts.size());
  FanOut(hosts.size(), [&](size_t i) {
    out[i].Host = hosts[i];
    auto rows = sessionsOfHost(hosts[i]);
    if (rows) {
      out[i].Sessions = std::move(*rows);
    } else {
      out[i].Err = std::move(rows.error());
    }
  });
  return out;
}

Result<Picked> pickTarget(std::string_view query, std::string_view hostText) {
  if (query.empty()) {
    return Fail(Code::kInvalid, "请写上会话：编号的前几位或会话名的一部分（vesk sessions 可以看到）");
  }
  if (!hostText.empty()) {
    Host h = TRY(resolveHostOption(hostText));
    auto rows = sessionsOfHost(h);
    if (!rows) {
      return Fail(rows.error().code, fmt::format("无法连接主机「{}」：{}", h.Name, rows.error().message));
    }
    Session s = TRY(Pick(*rows, query));
    Picked p{.target = {.Session = std::move(s), .Host = h, .Remote = !h.Me}};
    if (isLocal(h)) p.local = std::move(*rows);
    return p;
  }
  std::vector<Session> local = TRY(sessionsOf());
  auto hit = Pick(local, query);
  if (hit) return Picked{.local = std::move(local), .target = {.Session = std::move(*hit)}};
  if (!IsNoSession(hit.error())) return Fail(std::move(hit.error()));
  auto group = hostsOf();
  if (!group || group->first.size() <= 1) return Fail(std::move(hit.error()));
  std::vector<Host> others;
  for (const Host& h : group->first) {
    if (!h.Me) others.push_back(h);
  }
  Target t = TRY(PickCrossHost(fetchHostsSessions(others), query));
  return Picked{.target = std::move(t)};
}

Result<Target> PickCrossHost(const std::vector<HostSessions>& others, std::string_view query) {
  std::vector<std::string> unreachable;
  std::vector<std::pair<const Host*, std::vector<Session>>> hits;
  for (const HostSessions& hs : others) {
    if (hs.Err) {
      unreachable.push_back(hs.Host.Name);
      continue;
    }
    std::vector<Session> m = MatchSessions(hs.Sessions, query);
    if (!m.empty()) hits.emplace_back(&hs.Host, std::move(m));
  }
  if (hits.size() == 1) {
    const Host& h = *hits.front().first;
    auto s = Pick(hits.front().second, query);
    if (!s) return Fail(s.error().code, fmt::format("主机「{}」上{}", h.Name, s.error().message));
    return Target{.Session = std::move(*s), .Host = h, .Remote = !h.Me};
  }
  if (hits.size() > 1) {
    std::vector<std::string> lines;
    for (const auto& [h, rows] : hits) {
      for (const Session& s : rows) {
        if (lines.size() == kMaxListed) break;
        Session named = s;
        named.HostSlot = h->Slot;
        named.HostName = h->Name;
        lines.push_back("  " + row(named));
      }
    }
    return Fail(Code::kInvalid,
                fmt::format("「{}」在多台主机上都找到了匹配会话，请加 --host 指定目标主机：\n{}", query,
                            Join(lines, "\n")));
  }
  if (!unreachable.empty()) {
    // Not `errNoSession`: the session may well be on a host that did not answer.
    return Fail(Code::kUnavailable,
                fmt::format("没有找到会话「{}」（主机「{}」离线，未能查询）", query, Join(unreachable, "、")));
  }
  return Fail(Code::kNotFound, fmt::format("{}「{}」", errNoSession().message, query));
}

std::string FormatCrossSessionMessage(std::string_view msg, std::string_view callerID,
                                      const std::vector<Session>& local, const Host& me, const Target& t) {
  if (callerID.empty() || (!t.Remote && t.Session.ID == callerID) || msg.starts_with("/") ||
      msg.starts_with("!") || msg.starts_with("[来自 ")) {
    return std::string(msg);
  }
  std::string label(callerID.substr(0, std::min<size_t>(8, callerID.size())));
  for (const Session& s : local) {
    if (s.ID == callerID) {
      std::string_view title = jsx::Trim(s.Title);
      if (!title.empty()) label = std::string(title);
      break;
    }
  }
  if (t.Remote) {
    std::string_view name = jsx::Trim(me.Name);
    if (!name.empty()) label = std::string(name) + " · " + label;
  }
  return fmt::format("[来自 {}]\n{}", label, msg);
}

}  // namespace vesk::cli
