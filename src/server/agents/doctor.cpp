/*
 * Builds the health report of the service as JSON, covering agents, relay, hosts, browser and
 * recent errors, and registers the routes for it and for the agent checks. Log lines come in
 * through RecordDoctorLog, which keeps those containing an error word, sanitises them and puts
 * them into a ring shared by the whole process. The report takes its errors from that ring and
 * reads the end of server.log only while the ring is empty. Agents are handled in two passes:
 * probes are queued first, then run together, and their results are matched back by index.
 */
#include "server/agents/doctor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <mutex>

#include <re2/re2.h>

#include "agent/caps.h"
#include "base/strings.h"
#include "clikit/stream.h"
#include "config/config.h"
#include "directnet/directnet.h"
#include "group/group.h"
#include "osutil/unique_fd.h"
#include "server/state/registry.h"
#include "server/agents/check.h"
#include "server/core/routes.h"
#include "server/agents/part.h"

namespace vesk::server {
namespace {

// The ring holds more lines than the kRecentErrors a report shows; CollectDoctorErrors takes the
// newest of them.
constexpr size_t kRingSize = 32;
constexpr int kRecentErrors = 10;
// Bytes read from the end of server.log, which bounds the work however large the log has grown.
constexpr int64_t kLogWindow = 16384;
// Counted in characters, not bytes; the ellipsis of a shortened text comes on top.
constexpr size_t kMaxChars = 240;

// Searched for anywhere in a line that was lowered with AsciiLower, so Latin entries must be lower
// case here. "Failed" matches through "fail".
constexpr std::string_view kErrorWords[] = {"失败", "出错", "错误",   "异常",  "超时",    "断开",
                                            "未连接", "拒绝", "无法",   "无效",  "不可达",  "error",
                                            "fail", "panic", "timeout", "refused", "denied", "unreachable"};

class Ring {
 public:
  void Add(std::string text) {
    std::lock_guard lock(mu_);
    // Compares with the newest line alone: A, A, B, A is kept as A, B, A. A message repeated in a
    // loop therefore cannot push the others out.
    if (!lines_.empty() && lines_.back() == text) return;
    lines_.push_back(std::move(text));
    while (lines_.size() > kRingSize) lines_.pop_front();
  }
  // Returns a copy, so callers can filter and sanitise without holding the lock that logging
  // threads need.
  std::vector<std::string> Copy() {
    std::lock_guard lock(mu_);
    return {lines_.begin(), lines_.end()};
  }
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  std::mutex mu_;
  std::deque<std::string> lines_;  // guarded by mu_
};

// Never destroyed, so a line logged while the process is shutting down still finds a live ring.
Ring& ring() {
  static Ring* r = new Ring();  // lives for the process
  return *r;
}

// In `rewrite`, \1 and \2 put back what the pattern's groups matched, such as the name in front of
// a hidden value.
struct Rule {
  std::unique_ptr<RE2> re;
  std::string rewrite;
};

// Turns the comma-separated prefixes into one regex alternation: " ab, ,cd" gives "ab|cd". The
// environment variable replaces the defaults when it is set and not empty. The result is empty
// when no entry is left, and tokenRule() then has no rule.
std::string tokenPrefixes() {
  const char* env = std::getenv("VESK_DOCTOR_TOKEN_PREFIXES");
  std::string_view list = env && *env ? std::string_view(env) : kDefaultTokenPrefixes;
  std::string alt;
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view part = jsx::Trim(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (part.empty()) continue;
    if (!alt.empty()) alt += '|';
    // Quoted, so a prefix with a dot or plus matches only itself.
    alt += RE2::QuoteMeta(part);
  }
  return alt;
}

// Null for a pattern RE2 rejects: rules() then leaves the rule out and tokenRule() stores null.
// RE2 has no lookaround or backreferences in patterns, so a new rule must do without them.
std::unique_ptr<RE2> compile(const std::string& pattern) {
  auto re = std::make_unique<RE2>(pattern);
  return re->ok() ? std::move(re) : nullptr;
}

// The sanitiser's rules in the order they apply (RE2 syntax); the token
// rule sits between the two lists because its prefixes are a setting.
struct Rules {
  std::vector<Rule> before, after;
};
// Compiled once, at first use, and kept for the life of the process. Order matters, since each
// rule sees the text the earlier ones left behind.
const Rules& rules() {
  static const Rules* all = [] {
    auto* r = new Rules();
    auto add = [](std::vector<Rule>& to, std::string pattern, std::string rewrite) {
      if (auto re = compile(pattern)) to.push_back({std::move(re), std::move(rewrite)});
    };
    std::vector<Rule>& b = r->before;
    // The lazy middle part stops at the first END line, so text between two blocks survives.
    add(b, R"((?is)-----BEGIN [^-]*-----.*?-----END [^-]*-----)", "[REDACTED_KEY]");
    add(b, R"((?i)-----BEGIN (?:[A-Z0-9 ]* )?KEY-----)", "[REDACTED_KEY]");
    add(b, R"re("(d|secret|apiKey|orgToken|token|code|pairCode|invite|key)"\s*:\s*"[^"]*")re", R"("\1":"[REDACTED]")");
    // The value ends at the next &, so "/p?code=12&a=1" becomes "/p[REDACTED_URI]&a=1".
    add(b, R"re((?i)(vesk://pair[^\s"'<>]*|[?&](code|token|key|secret|invite)=[^&\s"'<>]+))re", "[REDACTED_URI]");
    // The value needs at least six characters, so "token bad" stays readable while "Bearer
    // abcdef12" becomes "Bearer [REDACTED]".
    add(b, R"((?i)\b(bearer|token)\s+[A-Za-z0-9._~+/=-]{6,})", R"(\1 [REDACTED])");
    // Credentials as the install output's masker knows them, here in the
    // report's own wording; a quoted value goes whole.
    add(b, fmt::format(R"re((?i)"({})"\s*:\s*"(?:[^"\\]|\\.)*"?)re", clikit::kSecretName), R"("\1":"[REDACTED]")");
    add(b, fmt::format(R"re((?i)\b({})\s*=\s*(?:"[^"]*"?|'[^']*'?|[^\s"',;]+))re", clikit::kSecretName), R"(\1=[REDACTED])");
    add(b, fmt::format(R"(\b{})", clikit::kKnownTokens), "[REDACTED_TOKEN]");
    // Removes the user and password in front of the @ and keeps scheme and host, which a reader
    // needs to understand a connection error.
    add(b, R"((https?://)[^/\s:@]+:[^/\s@]+@)", R"(\1[REDACTED]@)");
    // \2 keeps the separator as written: "code: 123" becomes "code:[REDACTED]". An unquoted value
    // needs three characters, so this rule leaves "code=12" alone.
    add(b, R"re((?i)\b(api[_-]?key|org[_-]?token|access[_-]?token|auth[_-]?token|secret|password|passwd|cookie|authorization|x-api-key|x-api-app-key|x-vesk-sign|x-vesk-host-sign|pair[_-]?code|invite[_-]?code|code)\s*([=:])\s*(?:"[^"]*"|'[^']*'|["']?[^\s"',;}{]{3,}["']?))re",
        R"(\1\2[REDACTED])");
    // The colon may be ASCII or full-width, or missing altogether; the word itself is kept.
    add(b, R"((配对码|邀请码|口令)[：:\s]*[A-Za-z0-9_-]{4,})", R"(\1[REDACTED])");
    std::vector<Rule>& a = r->after;
    // Accepts <VESK_HOME> as the start of a path because SanitizeDoctorText has put that marker in
    // before the rules run. Changing the marker there means changing it here.
    add(a, R"re((?i)(<VESK_HOME>[/\\]|[A-Za-z]:[/\\]|~[/\\]|/)[^\s"'<>]*(\.ssh|\.aws|\.gnupg|\.claude|\.codex|\.gemini|host-key\.json|access\.json|voice\.json|tunnel-key|push-key\.pem|id_rsa|id_ed25519)[^\s"'<>]*)re",
        "[REDACTED_PATH]");
    // Covers home folders other than the configured one, which was replaced earlier: "/home/bob/x"
    // becomes "~/x".
    add(a, R"re((/Users/[^/\s"'<>]+|/home/[^/\s"'<>]+|[A-Za-z]:[/\\]Users[/\\][^/\\\s"'<>]+))re", "~");
    add(a, R"(\b[A-Fa-f0-9]{32,}\b)", "[REDACTED_HEX]");
    return r;
  }();
  return *all;
}

// The prefixed-token rule for the prefixes in force, rebuilt when the
// setting changes.
std::shared_ptr<RE2> tokenRule() {
  static std::mutex mu;
  static std::string* key = new std::string("\x01");  // never a real value
  static std::shared_ptr<RE2>* re = new std::shared_ptr<RE2>();
  const std::string alt = tokenPrefixes();
  // Guards both `key` and `re`. The prefixes are read before the lock is taken, so only the
  // comparison and a rare rebuild happen under it.
  std::lock_guard lock(mu);
  if (*key != alt) {
    *key = alt;
    *re = alt.empty() ? nullptr : std::shared_ptr<RE2>(compile(R"(\b(?:)" + alt + R"()-[A-Za-z0-9_-]{8,})"));
  }
  // The returned shared_ptr keeps the expression alive for a caller that is still matching when
  // another thread replaces it.
  return *re;
}

void replaceAll(std::string& s, std::string_view what, std::string_view with) {
  // An empty `what` is found at every position, so the loop would never end.
  if (what.empty()) return;
  size_t at = 0;
  while ((at = s.find(what, at)) != std::string::npos) {
    s.replace(at, what.size(), with);
    // Continues behind the inserted text, so a replacement that contains `what` is not replaced
    // again.
    at += with.size();
  }
}

// Decodes one UTF-8 sequence at `i` (a stray byte counts as one character).
char32_t codePoint(std::string_view s, size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  // The lead byte gives the length: 0xE4 shifted right by four is 0xE, so three bytes.
  // Continuation bytes and invalid leads fall through to 1.
  int len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  // A sequence cut off at the end of the text is taken byte by byte, which keeps the loop below
  // from reading past the end.
  if (i + len > s.size()) len = 1;
  // 0x7F >> len leaves the payload bits of the lead byte, 0x0F for three bytes. E4 B8 AD then runs
  // 0x4, 0x138, 0x4E2D.
  char32_t c = len == 1 ? b : b & (0x7F >> len);
  for (int k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return c;
}

std::string readyText(bool ready) { return ready ? "就绪" : "未就绪"; }

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Shortening comes last: done earlier, it could cut a credential below the length its rule asks
// for and leave the rest readable.
std::string SanitizeDoctorText(std::string_view text) {
  std::string s(jsx::Trim(text));
  if (s.empty()) return s;
  for (char& ch : s)
    if (ch == '\r' || ch == '\n') ch = ' ';
  // The service's folder goes before the user's home because it may lie inside it; the other way
  // round its path would already start with ~ and no longer match. The length check keeps a home
  // such as "/" from replacing every slash.
  if (std::string home(jsx::Trim(config::Home())); home.size() > 3) replaceAll(s, home, "<VESK_HOME>");
  if (std::string user(jsx::Trim(config::UserHome())); user.size() > 3) replaceAll(s, user, "~");
  for (const Rule& r : rules().before) RE2::GlobalReplace(&s, *r.re, r.rewrite);
  if (std::shared_ptr<RE2> token = tokenRule()) RE2::GlobalReplace(&s, *token, "[REDACTED_TOKEN]");
  for (const Rule& r : rules().after) RE2::GlobalReplace(&s, *r.re, r.rewrite);

  // One space between words, at most 240 characters.
  std::string out;
  out.reserve(s.size());
  size_t chars = 0;
  bool space = false;
  for (size_t i = 0; i < s.size();) {
    const size_t at = i;
    char32_t c = codePoint(s, i);
    if (jsx::IsSpace(c)) {
      // A space is only remembered here and written before the next visible character, so runs
      // shrink to one and none appears at either end.
      space = !out.empty();
      continue;
    }
    if (space) {
      if (chars == kMaxChars) return out + "…";
      out += ' ';
      ++chars;
      space = false;
    }
    // Reached only when another visible character follows, so a text of exactly 240 characters
    // comes back without an ellipsis.
    if (chars == kMaxChars) return out + "…";
    // Copies the original bytes instead of encoding `c` again, so a stray byte passes through
    // unchanged.
    out.append(s, at, i - at);
    ++chars;
  }
  return out;
}

bool IsDoctorErrorLine(std::string_view line) {
  if (line.empty()) return false;
  const std::string lower = AsciiLower(line);
  return std::any_of(std::begin(kErrorWords), std::end(kErrorWords),
                     [&](std::string_view w) { return lower.find(w) != std::string::npos; });
}

void RecordDoctorLog(std::string_view line) {
  // The word test sees the raw line and comes first, so ordinary log lines never pay for the regex
  // rules.
  if (!IsDoctorErrorLine(line)) return;
  std::string text = SanitizeDoctorText(line);
  if (text.empty()) return;
  ring().Add(std::move(text));
}

std::vector<std::string> DoctorRingLines() { return ring().Copy(); }
void ResetDoctorRing() { ring().Clear(); }

// Gives up to `n` different error lines, oldest first like the ring. A log that is missing,
// unreadable or empty gives an empty result, not an error, so the report can still be built.
std::vector<std::string> ReadRecentLogErrorsFromDisk(const std::string& folder, int n) {
  if (folder.empty() || n <= 0) return {};
  osutil::UniqueFd fd(::open((folder + "/server.log").c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.Get() < 0) return {};
  struct stat st{};
  if (::fstat(fd.Get(), &st) != 0 || st.st_size <= 0) return {};
  const int64_t size = st.st_size;
  // A log of 20000 bytes is read from offset 3616; one shorter than the window is read from 0.
  const int64_t start = std::max<int64_t>(0, size - kLogWindow);
  std::string buf(static_cast<size_t>(size - start), '\0');
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t r = ::pread(fd.Get(), buf.data() + got, buf.size() - got, start + static_cast<int64_t>(got));
    // Ends on an error, or at end of file when the log shrank after fstat. What was read so far is
    // used, and the resize below drops the unfilled rest.
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  buf.resize(got);
  std::vector<std::string> found;  // newest first
  size_t end = buf.size();
  while (static_cast<int>(found.size()) < n) {
    // Searches backwards for the newline in front of the current line: "a\nb\n" yields an empty
    // line, then "b", then "a". When `end` is 0 the subtraction would wrap and search the whole
    // buffer again, hence the test.
    size_t nl = end == 0 ? std::string::npos : buf.rfind('\n', end - 1);
    size_t from = nl == std::string::npos ? 0 : nl + 1;
    std::string_view line = jsx::Trim(std::string_view(buf).substr(from, end - from));
    if (IsDoctorErrorLine(line)) {
      std::string text = SanitizeDoctorText(line);
      // Compared after sanitising, so lines that differ only in hidden parts count as one, and a
      // repeated message keeps its newest place.
      if (!text.empty() && std::find(found.begin(), found.end(), text) == found.end()) found.push_back(text);
    }
    if (nl == std::string::npos) break;
    end = nl;
  }
  std::reverse(found.begin(), found.end());
  return found;
}

std::vector<std::string> CollectDoctorErrors(const std::string& home, const std::string& browserError) {
  std::vector<std::string> source = ring().Copy();
  if (!source.empty()) {
    if (source.size() > kRecentErrors) source.erase(source.begin(), source.end() - kRecentErrors);
  } else {
    source = ReadRecentLogErrorsFromDisk(home, kRecentErrors);
  }
  std::vector<std::string> out;
  auto add = [&](std::string_view raw) {
    // The browser's message has not been sanitised yet, the log lines have. Shortening twice does
    // no harm: 240 characters plus the ellipsis come out the same.
    std::string text = SanitizeDoctorText(raw);
    if (!text.empty() && std::find(out.begin(), out.end(), text) == out.end()) out.push_back(std::move(text));
  };
  for (const std::string& line : source) add(line);
  if (!browserError.empty()) add("远程浏览器：" + browserError);
  // The browser's message was added last, so with ten log lines before it the oldest of those
  // makes way.
  if (out.size() > kRecentErrors) out.erase(out.begin(), out.end() - kRecentErrors);
  return out;
}

bool RelayReachable(AgentsPart& s, int64_t slot) { return s.hostGroup && group::Reachable(*s.hostGroup, slot); }

jsx::ObjectPtr BuildDoctorReport(AgentsPart& s, const agent::Ctx& ctx, const DoctorOptions& opts) {
  // Agents. The enabled ones with a check card are probed at once, each
  // within its own deadline; a hung program reads as a timed-out check.
  struct Agent {
    std::string kind, name, status;
    bool installed = false, loggedIn = false, disabled = false, ready = false;
    // Index into `probes` and later `cards`; empty for an agent whose state is settled in this
    // first loop.
    std::optional<size_t> probe;
  };
  std::vector<Agent> agents;
  std::vector<Probe<agent::CheckCard>> probes;
  for (const auto& p : s.providers) {
    Agent a{.kind = p->Kind(), .name = ProviderDisplayName(p.get())};
    a.disabled = IsAgentDisabled(s, a.kind);
    // A disabled agent is not probed. If it offers a passive card, that fills in the fields;
    // otherwise installed and loggedIn stay false. It does not count as ready in either case.
    if (a.disabled) {
      if (auto* passive = agent::As<agent::PassiveCheckProvider>(p.get())) {
        agent::CheckCard c = passive->PassiveCheckCard();
        a.installed = c.Installed;
        a.loggedIn = c.LoggedIn;
        if (!c.Name.empty()) a.name = c.Name;
      }
      a.status = "已取消接入";
    } else if (auto* check = agent::As<agent::CheckProvider>(p.get())) {
      a.probe = probes.size();
      // `check` belongs to this round of the loop and is gone when RunProbes runs, so both
      // pointers are captured by value.
      probes.push_back([p, check](const agent::Ctx& c) { return check->CheckCard(c); });
    } else {
      // Without a check card, Info is called right here, outside the probes' deadline, and
      // CanCreate stands in for being logged in.
      agent::Info info = p->Info(ctx);
      a.installed = !info.Kind.empty();
      a.loggedIn = info.CanCreate;
      a.ready = a.installed && a.loggedIn;
      a.status = readyText(a.ready);
    }
    agents.push_back(std::move(a));
  }
  std::vector<std::optional<agent::CheckCard>> cards = RunProbes(s.agentTasks, std::move(probes), ProbeDeadline());
  for (Agent& a : agents) {
    if (!a.probe) continue;
    const std::optional<agent::CheckCard>& c = cards[*a.probe];
    // No card arrived in time, so installed and loggedIn keep their false and only the status
    // tells this from a missing program.
    if (!c) {
      a.status = std::string(kProbeTimedOut);
      continue;
    }
    a.installed = c->Installed;
    a.loggedIn = c->LoggedIn;
    if (!c->Name.empty()) a.name = c->Name;
    a.ready = a.installed && a.loggedIn;
    a.status = !a.installed ? "未安装" : a.loggedIn ? "就绪" : "已安装，未登录";
  }
  jsx::List agentList;
  int ready = 0;
  for (const Agent& a : agents) {
    // Counts by the status text, so the wording set in readyText() and in the loop above must stay
    // the same as here or the summary goes wrong.
    if (a.status == "就绪") ++ready;
    auto o = jsx::Obj({{"kind", a.kind}, {"name", a.name}, {"installed", a.installed}, {"loggedIn", a.loggedIn}});
    if (a.disabled) o->Set("disabled", true);
    o->Set("ready", a.ready);
    o->Set("status", a.status);
    agentList.emplace_back(std::move(o));
  }

  // Relay.
  bool relayOn = false, relayReach = false;
  std::string domain, state = "未开通";
  if (s.hostGroup) {
    if (auto relay = s.hostGroup->Relay()) {
      relayOn = true;
      domain = relay->domain;
      // Asked once, for this host's own slot, and reused for the relayed hosts below. Without a
      // `reachable` function in the options the relay counts as not reachable.
      relayReach = opts.reachable && opts.reachable(s, s.hostGroup->Me().slot);
      state = relayReach ? "已连通" : "未连通";
    }
  }
  auto relay = jsx::Obj({{"configured", relayOn}});
  if (!domain.empty()) relay->Set("domain", domain);
  relay->Set("reachable", relayReach);
  relay->Set("state", state);

  // Hosts.
  jsx::List hosts;
  int reachable = 0;
  if (s.hostGroup) {
    const group::Me me = s.hostGroup->Me();
    const std::vector<group::DirectHostStatus> direct = s.hostGroup->DirectStatus();
    for (const group::Listed& h : s.hostGroup->Hosts()) {
      const bool self = h.slot == me.slot;
      std::string transport, mode;
      size_t lanCandidates = 0;
      for (const group::DirectHostStatus& d : direct) {
        if (d.slot != h.slot) continue;
        mode = d.mode;
        lanCandidates = d.candidates.size();
        break;
      }
      bool reach = false;
      // The order decides: a direct connection wins over the relay and works without one. A host
      // with neither is offline, as is one without a name in the group. For a relayed host, this
      // host's own relay result stands in; the host itself is not contacted.
      if (self) {
        transport = "local";
        reach = true;
      } else if (mode == "direct") {
        transport = "lan";
        reach = true;
      } else if (!relayOn || s.hostGroup->HostName(h.slot).empty()) {
        transport = "offline";
      } else {
        transport = "relay";
        reach = relayReach;
      }
      if (reach) ++reachable;
      auto o = jsx::Obj({{"slot", h.slot}, {"name", SanitizeDoctorText(h.name)}});
      if (self) o->Set("self", true);
      if (!h.os.empty()) o->Set("os", h.os);
      if (!h.arch.empty()) o->Set("arch", h.arch);
      o->Set("lanCandidates", lanCandidates);
      o->Set("transport", transport);
      o->Set("reachable", reach);
      hosts.emplace_back(std::move(o));
    }
  }
  // The counts are taken before the lists are moved into the report, since a moved-from list can
  // no longer be relied on for its size.
  const size_t hostCount = hosts.size();

  // Voice input is not part of this build: it reads as an absent service.
  auto voice = jsx::Obj({{"configured", false}});
  auto browser = jsx::Obj({{"chromeAvailable", false}, {"connected", false}, {"managedRunning", false}});
  std::string browserError;
  // The hook is optional; when present it replaces the all-false defaults and supplies the error
  // text together with them.
  if (s.browserGate.doctor) std::tie(browser, browserError) = s.browserGate.doctor();

  std::vector<std::string> errors = CollectDoctorErrors(config::Home(), browserError);
  const size_t errorCount = errors.size();
  const size_t agentCount = agentList.size();

  return jsx::Obj({{"version", std::string(kVersion)},
                   {"os", std::string(group::kOS)},
                   {"arch", std::string(group::kArch)},
                   {"generatedAt", nowMs()},
                   {"agents", std::move(agentList)},
                   {"relay", std::move(relay)},
                   {"hosts", std::move(hosts)},
                   {"voice", std::move(voice)},
                   {"browser", std::move(browser)},
                   {"recentErrors", jsx::List(errors.begin(), errors.end())},
                   {"summary", jsx::Obj({{"agentsReady", ready},
                                         {"agentsTotal", agentCount},
                                         {"hostsReachable", reachable},
                                         {"hostsTotal", hostCount},
                                         {"recentErrors", errorCount}})}});
}

// Answers 200 even when everything in the report is down: the findings are in the body, not in the
// status.
void DoctorAPI(AgentsPart& s, ReqCtx& c) { c.x.Send(200, BuildDoctorReport(s, agent::Ctx::Background())); }

void InstallReportRoutes(Routes& r) {
  r.SetHandler("GET", "/local/doctor", DoctorAPI);
  r.SetHandler("GET", "/api/check", CheckAPI);
  r.SetHandler("POST", "/api/check/plugin", PluginPostAPI);
}

}  // namespace vesk::server
