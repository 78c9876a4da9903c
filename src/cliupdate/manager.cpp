/*
 * Keeps track of command-line agents: which are installed, whether a newer release is out, and the
 * upgrades it runs. A refresh probes the agents in parallel (find the binary, run --version, ask
 * the remote) and merges the results into one map behind a mutex. An upgrade is claimed in that
 * map, runs on a detached thread and writes its outcome back there. A flag turns away a second
 * refresh while one runs, and a counter per agent lets a refresh drop results an upgrade has
 * overtaken. Change and completion callbacks run unlocked, so they may call back in.
 */
#include <curl/curl.h>

#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/safe.h"
#include "base/strings.h"
#include "base/version.h"
#include "clikit/find.h"
#include "clikit/npmenv.h"
#include "clikit/stream.h"
#include "cliupdate/cliupdate.h"
#include "config/config.h"
#include "subenv/subenv.h"

namespace vesk::cliupdate {
namespace {

using clikit::RunContext;
using std::chrono::milliseconds;

int64_t unixMs(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<milliseconds>(t.time_since_epoch()).count();
}

// Tightens a deadline but never extends it: with 3 s left in parent and a limit of 5 s, the copy
// still ends in 3 s.
RunContext within(const RunContext& parent, milliseconds limit) {
  RunContext c = parent;
  c.Deadline = std::min(parent.Deadline, std::chrono::steady_clock::now() + limit);
  return c;
}

std::string envTrim(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(TrimSpace(v)) : std::string();
}

// CheckedAt is not compared, so a refresh that only moves the check time does not count as a
// change and sends no notification.
bool sameInfo(const Info& a, const Info& b) {
  return a.Agent == b.Agent && a.Installed == b.Installed && a.Latest == b.Latest && a.HasUpdate == b.HasUpdate &&
         a.CanUpgrade == b.CanUpgrade && a.Command == b.Command && a.Upgrading == b.Upgrading &&
         a.LastError == b.LastError;
}

// Returns the full chunk length even when part is dropped, because libcurl treats a smaller count
// as a write error and aborts the transfer. The body is thus cut at the cap: with a cap of 1048576
// and 1048000 bytes stored, a 16384-byte chunk adds only 576.
size_t curlWrite(char* data, size_t size, size_t n, void* user) {
  auto* ctx = static_cast<std::pair<std::string*, size_t>*>(user);
  size_t len = size * n;
  size_t room = ctx->second > ctx->first->size() ? ctx->second - ctx->first->size() : 0;
  ctx->first->append(data, std::min(len, room));
  return len;
}

}  // namespace

bool ValidAgent(std::string_view agent) {
  for (auto a : kAgents)
    if (a == agent) return true;
  return false;
}

std::string DisplayName(std::string_view agent) {
  if (agent == "agy") return "Antigravity";
  if (agent == "claude") return "Claude Code";
  if (agent == "codex") return "Codex";
  if (agent == "codebuddy") return "WorkBuddy";
  return std::string(agent);
}

// Takes the first three-part version that does not follow a letter or digit, dropping a leading v
// and keeping a pre-release tail: "codex-cli v0.46.0-beta.1 (x)" gives "0.46.0-beta.1". Text
// without one gives an empty string, which callers read as unknown.
std::string ExtractVersion(std::string_view text) {
  static const RE2 re("(?i)(?:^|[^0-9A-Za-z])v?(\\d{1,4}\\.\\d{1,4}\\.\\d{1,4}(?:-[0-9A-Za-z][0-9A-Za-z.-]*)?)");
  std::string v;
  if (RE2::PartialMatch(TrimSpace(text), re, &v)) return v;
  return "";
}

bool Newer(std::string_view a, std::string_view b) { return !a.empty() && !b.empty() && CompareVersion(a, b) > 0; }

jsx::ObjectPtr Info::ToJSON() const {
  auto o = jsx::NewObject();
  o->Set("agent", Agent);
  if (!Installed.empty()) o->Set("installed", Installed);
  if (!Latest.empty()) o->Set("latest", Latest);
  if (HasUpdate) o->Set("hasUpdate", true);
  if (CanUpgrade) o->Set("canUpgrade", true);
  if (!Command.empty()) o->Set("command", Command);
  if (Upgrading) o->Set("upgrading", true);
  if (!LastError.empty()) o->Set("lastError", LastError);
  if (CheckedAt != 0) o->Set("checkedAt", CheckedAt);
  return o;
}

jsx::ObjectPtr InfoMapJSON(const InfoMap& m) {
  auto o = jsx::NewObject();
  for (auto a : kAgents)
    if (auto it = m.find(std::string(a)); it != m.end()) o->Set(a, it->second.ToJSON());
  return o;
}

// Blocks the calling thread for one GET. An HTTP error status still comes back as a reply, so the
// caller has to check Status; only transport failures become errors.
Result<HTTPReply> CurlGet(const std::string& url, const std::vector<std::string>& headers, milliseconds timeout,
                          size_t maxBody) {
  CURL* h = curl_easy_init();
  if (!h) return Fail(Code::kUnavailable, "curl_easy_init");
  HTTPReply reply;
  std::pair<std::string*, size_t> sink{&reply.Body, maxBody};
  curl_slist* list = nullptr;
  for (const auto& hd : headers) list = curl_slist_append(list, hd.c_str());
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, curlWrite);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  // Zero would mean no time limit to libcurl, so a spent budget is raised to 1 ms.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(timeout.count(), 1)));
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(list);
  curl_easy_cleanup(h);
  if (rc != CURLE_OK)
    return Fail(rc == CURLE_OPERATION_TIMEDOUT ? Code::kTimeout : Code::kUnavailable, curl_easy_strerror(rc));
  reply.Status = static_cast<int>(status);
  return reply;
}

struct ProbeRes {
  std::string agent, installed, latest;
  Plan plan;
};

// State shared with the worker threads. It must be owned by a shared_ptr: doRefresh calls
// shared_from_this, and the detached threads hold a reference that outlives the Manager.
struct Manager::Impl : std::enable_shared_from_this<Manager::Impl> {
  // Filled in by the constructor and only read afterwards, hence no lock. FindBin, LookTool,
  // RunCommand, FetchLatest and HTTPClient can be called from several probe threads at once, so
  // they must cope with that.
  Options opts;
  std::mutex mu;
  InfoMap states;                                   // guarded by mu
  std::chrono::system_clock::time_point lastSync;  // guarded by mu
  bool refreshing = false, hasLoaded = false;       // guarded by mu
  // Bumped when an upgrade starts or ends: a refresh that probed before
  // then must not put the old version back over the upgrade's record.
  std::map<std::string, uint64_t, std::less<>> upgradeSeq;  // guarded by mu

  // Snapshot, doRefresh and runUpgrade call this with mu held, so opts.Now must not call into the
  // Manager: mu is not recursive.
  std::chrono::system_clock::time_point now() const {
    return opts.Now ? opts.Now() : std::chrono::system_clock::now();
  }
  void notify() const {
    if (opts.OnChange) opts.OnChange();
  }
  std::string findBin(std::string_view agent) const {
    return opts.FindBin ? std::string(TrimSpace(opts.FindBin(agent))) : std::string();
  }
  // The caller holds mu. Entries with no installed version, no running upgrade and no error stay
  // hidden.
  InfoMap copyInstalledLocked() const {
    InfoMap out;
    for (const auto& [k, v] : states)
      if (!v.Installed.empty() || v.Upgrading || !v.LastError.empty()) out[k] = v;
    return out;
  }

  CommandResult runCommand(const RunContext& ctx, const std::vector<std::string>& argv,
                           const std::vector<std::string>& env) const {
    if (opts.RunCommand) return opts.RunCommand(ctx, argv, env);
    if (argv.empty()) return {"", Fail(Code::kInvalid, "空命令")};
    auto r = clikit::RunStreaming(ctx.Stop, argv, env, {.MaxOutputBytes = 65536, .Timeout = ctx.Remaining()});
    return {std::move(r.Output), std::move(r.Err)};
  }

  // The command's error is ignored and only its output is searched, so a tool that prints its
  // version and then exits with a failure still counts as installed.
  std::string probeInstalledVersion(const RunContext& ctx, const std::string& bin,
                                    const std::vector<std::string>& dirs) const {
    auto env = subenv::Build({.ExtraPathDirs = dirs});
    auto r = runCommand(within(ctx, opts.VersionTimeout), {bin, "--version"}, env);
    return ExtractVersion(r.Output);
  }

  // An empty string means there is no version to compare, which is not an error: an unknown agent,
  // no manifest address, or a reply without a usable version.
  Result<std::string> fetchLatestRemote(const RunContext& ctx, std::string_view agent) const {
    if (opts.FetchLatest) return opts.FetchLatest(ctx, agent);
    std::string base = opts.NPMRegistry.empty() ? envTrim("VESK_CLI_NPM_REGISTRY") : std::string(TrimSpace(opts.NPMRegistry));
    while (base.ends_with('/')) base.pop_back();
    std::string manifest = opts.AgyManifestURL.empty() ? envTrim("VESK_CLI_AGY_MANIFEST")
                                                       : std::string(TrimSpace(opts.AgyManifestURL));
    std::string url;
    if (agent == "agy") {
      if (manifest.empty()) return std::string();
      url = manifest;
    } else if (agent == "claude" || agent == "codex" || agent == "codebuddy") {
      if (base.empty()) {
        if (config::Isolated() && !opts.HTTPClient) return std::string();
        base = std::string(kPublicNPMRegistry);
      }
      std::string pkg = agent == "claude"  ? "@anthropic-ai/claude-code"
                        : agent == "codex" ? "@openai/codex"
                                           : "@tencent-ai/codebuddy-code";
      url = base + "/" + pkg + "/latest";
    } else {
      return std::string();
    }
    auto get = opts.HTTPClient ? opts.HTTPClient : HTTPGetFunc(CurlGet);
    milliseconds left = ctx.Remaining();
    milliseconds limit = left.count() > 0 ? std::min(left, opts.FetchTimeout) : opts.FetchTimeout;
    auto reply = get(url, {"Accept: application/json", "User-Agent: Vesk-CLI-Updater"}, limit, 1 << 20);
    if (!reply) return Fail(reply.error());
    if (reply->Status != 200) return Fail(Code::kUnavailable, fmt::format("远端返回 {}", reply->Status));
    if (agent == "agy") {
      Result<AgyManifest> m = ParseAgyManifest(reply->Body);
      if (!m) return Fail(m.error());
      return ExtractVersion(m->Version);
    }
    auto doc = jsx::Decode(reply->Body);
    if (!doc) return Fail(doc.error());
    auto* obj = doc->AsObject();
    if (!obj) return Fail(Code::kInvalid, "不是 JSON 对象");
    const auto* v = obj->Get("version").AsString();
    return v ? ExtractVersion(*v) : std::string();
  }

  ProbeRes probe(const RunContext& ctx, std::string_view agent) const {
    ProbeRes r{.agent = std::string(agent)};
    std::string bin = findBin(agent);
    if (bin.empty()) return r;
    r.plan = ResolvePlan(agent, bin, opts.LookTool);
    r.installed = probeInstalledVersion(ctx, bin, r.plan.ExtraPathDirs);
    if (r.installed.empty()) return r;
    auto latest = fetchLatestRemote(within(ctx, opts.FetchTimeout), agent);
    if (latest) r.latest = *latest;
    return r;
  }

  // The caller must have set refreshing under mu; this clears it after the merge. With force, an
  // old LastError is wiped unless the agent is being upgraded.
  InfoMap doRefresh(const RunContext& ctx, bool force) {
    std::map<std::string, uint64_t, std::less<>> seqAtStart;
    {
      std::lock_guard lock(mu);
      seqAtStart = upgradeSeq;
    }
    std::vector<std::future<ProbeRes>> tasks;
    for (auto a : kAgents) {
      auto self = shared_from_this();
      tasks.push_back(std::async(std::launch::async, [self, ctx, a] { return self->probe(ctx, a); }));
    }
    std::vector<ProbeRes> results;
    for (auto& t : tasks) results.push_back(t.get());
    int64_t checked = unixMs(now());
    bool changed = false;
    InfoMap out;
    {
      std::lock_guard lock(mu);
      for (const auto& r : results) {
        // A counter absent from both maps reads as 0 and matches. If the copy was taken at 0 and
        // an upgrade started and ended during the probe, the live value is 2 and the stale result
        // is skipped.
        if (upgradeSeq[r.agent] != seqAtStart[r.agent]) continue;  // an upgrade moved on meanwhile
        Info old = states.contains(r.agent) ? states[r.agent] : Info{};
        Info n{.Agent = r.agent, .Upgrading = old.Upgrading,
               .LastError = force && !old.Upgrading ? std::string() : old.LastError, .CheckedAt = checked};
        if (!r.installed.empty()) {
          n.Installed = r.installed;
          n.CanUpgrade = r.plan.CanUpgrade;
          n.Command = r.plan.Command;
          // With no answer from the remote the known version stands in: old.Latest 1.3.0 against
          // installed 1.2.0 keeps the update on show. Once installed reaches 1.3.0 the comparison
          // fails and Latest stays empty.
          std::string cand = r.latest.empty() ? old.Latest : r.latest;
          if (Newer(cand, n.Installed)) {
            n.Latest = cand;
            n.HasUpdate = true;
          }
        } else if (old.Upgrading) {
          // Mid-upgrade the binary may be briefly missing or unable to run, so the old record is
          // kept instead of showing the agent as uninstalled.
          n.Installed = old.Installed;
          n.Latest = old.Latest;
          n.HasUpdate = old.HasUpdate;
          n.CanUpgrade = old.CanUpgrade;
          n.Command = old.Command;
        }
        if (!sameInfo(old, n)) changed = true;
        states[r.agent] = n;
      }
      lastSync = now();
      hasLoaded = true;
      refreshing = false;
      out = copyInstalledLocked();
    }
    if (changed) notify();
    return out;
  }

  void runUpgrade(std::string agent, std::string bin, Plan plan, DoneFunc done) {
    RunContext ctx{.Deadline = std::chrono::steady_clock::now() + opts.UpgradeTimeout};
    auto env = subenv::Build({.ExtraPathDirs = plan.ExtraPathDirs});
    CommandResult res;
    std::vector<std::string> dropped;
    if (clikit::IsNPMInstallArgv(plan.Argv)) {
      clikit::NPMRunOptions nopts{
          .GOOS = std::string(clikit::kHostOS),
          .MirrorFallback = opts.MirrorFallbackNow ? opts.MirrorFallbackNow() : opts.MirrorFallback,
          .OnMirrorRetry = [&](std::string_view mirror) {
            if (opts.Log) opts.Log("升级 " + DisplayName(agent) + " 默认软件源不可达，切换国内镜像源重试：" + std::string(mirror));
          },
          .Run = [&](const RunContext& c, const std::vector<std::string>& a, const std::vector<std::string>& e) {
            auto r = runCommand(c, a, e);
            return clikit::NPMCommandResult{std::move(r.Output), std::move(r.Err)};
          }};
      auto r = clikit::RunNPMWithFallback(ctx, plan.Argv, env, nopts);
      res = {std::move(r.Output), std::move(r.Err)};
      dropped = std::move(r.Env.BypassedProxies);
    } else {
      res = runCommand(ctx, plan.Argv, env);
    }
    // The upgrade may have moved the binary or changed how it is installed, so path and plan are
    // worked out again; the old path serves if the lookup finds nothing.
    std::string again = findBin(agent);
    if (again.empty()) again = bin;
    Plan newPlan = ResolvePlan(agent, again, opts.LookTool);
    // A fresh deadline, since the upgrade may have used up all of ctx.
    RunContext vctx{.Deadline = std::chrono::steady_clock::now() + opts.VersionTimeout};
    std::string version = probeInstalledVersion(vctx, again, newPlan.ExtraPathDirs);
    Info info;
    {
      std::lock_guard lock(mu);
      Info& s = states[agent];
      // Second bump, paired with the one in StartUpgrade: it also voids a refresh that began while
      // the upgrade was running.
      ++upgradeSeq[agent];
      s.Agent = agent;
      s.Upgrading = false;
      s.CheckedAt = unixMs(now());
      s.CanUpgrade = newPlan.CanUpgrade;
      s.Command = newPlan.Command;
      if (!version.empty()) s.Installed = version;
      if (!res.Err) {
        s.LastError = SummarizeUpgradeError(res.Output, res.Err, dropped);
        s.HasUpdate = Newer(s.Latest, s.Installed);
      } else {
        s.LastError.clear();
        // Success alone does not clear the offer: with Latest 2.1.0 and a re-probe that still
        // reads 2.0.0, HasUpdate stays true.
        if (Newer(s.Latest, s.Installed)) {
          s.HasUpdate = true;
        } else {
          s.Latest.clear();
          s.HasUpdate = false;
        }
      }
      info = s;
    }
    notify();
    if (done) done(res.Err, info);
  }
};

// Zero or negative timeouts and TTL are replaced by defaults. A negative StartupDelay becomes 0,
// which Watch reads as 3 s.
Manager::Manager(Options opts) : impl_(std::make_shared<Impl>()) {
  if (opts.CacheTTL.count() <= 0) opts.CacheTTL = std::chrono::hours(12);
  if (opts.StartupDelay.count() < 0) opts.StartupDelay = milliseconds(0);
  if (opts.FetchTimeout.count() <= 0) opts.FetchTimeout = std::chrono::seconds(6);
  if (opts.VersionTimeout.count() <= 0) opts.VersionTimeout = std::chrono::seconds(5);
  if (opts.UpgradeTimeout.count() <= 0) opts.UpgradeTimeout = std::chrono::seconds(180);
  impl_->opts = std::move(opts);
}

Manager::~Manager() = default;

void Manager::Watch(std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  auto wait = [&](milliseconds d) {
    std::unique_lock lock(m);
    // The predicate is constantly false, so this returns true both after the delay and on a stop
    // request; the stop_requested checks at the call sites are what end the loop.
    return !cv.wait_for(lock, stop, d, [] { return false; });
  };
  milliseconds delay = impl_->opts.StartupDelay.count() == 0 ? milliseconds(3000) : impl_->opts.StartupDelay;
  if (!wait(delay) || stop.stop_requested()) return;
  for (;;) {
    Refresh({.Stop = stop});
    if (!wait(impl_->opts.CacheTTL) || stop.stop_requested()) return;
  }
}

InfoMap Manager::Snapshot() {
  bool stale;
  InfoMap out;
  {
    std::lock_guard lock(impl_->mu);
    stale = !impl_->refreshing && (!impl_->hasLoaded || impl_->now() - impl_->lastSync >= impl_->opts.CacheTTL);
    out = impl_->copyInstalledLocked();
  }
  if (stale) RefreshAsync();
  return out;
}

void Manager::RefreshAsync() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->refreshing) return;
    impl_->refreshing = true;
  }
  std::thread([impl = impl_] {
    // The sum covers one agent's two steps in a row, 6 s + 5 s = 11 s by default; agents run side
    // by side, so their number does not add to it.
    RunContext ctx{.Deadline = std::chrono::steady_clock::now() + impl->opts.FetchTimeout + impl->opts.VersionTimeout};
    bool ran = false;
    Safe("检查 CLI 版本", [&] {
      impl->doRefresh(ctx, false);
      ran = true;
    });
    // doRefresh clears the flag when it completes. If it broke off, clearing it here keeps later
    // refreshes from being turned away for good.
    if (!ran) {
      std::lock_guard lock(impl->mu);
      impl->refreshing = false;
    }
  }).detach();
}

InfoMap Manager::Refresh(const RunContext& ctx) { return RefreshWithOptions(ctx, false); }

// If a refresh is already running this returns the current records without waiting, and force has
// no effect.
InfoMap Manager::RefreshWithOptions(const RunContext& ctx, bool force) {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->refreshing) return impl_->copyInstalledLocked();
    impl_->refreshing = true;
  }
  return impl_->doRefresh(ctx, force);
}

Result<std::string> Manager::FetchLatestRemote(const RunContext& ctx, std::string_view agent) {
  return impl_->fetchLatestRemote(ctx, agent);
}

// Returns once the upgrade is claimed, not when it finishes. done is called only for an accepted
// upgrade, on the worker thread; a refusal is reported by the returned Status alone.
std::pair<Info, Status> Manager::StartUpgrade(std::string_view agent, DoneFunc done) {
  if (!ValidAgent(agent)) return {Info{}, Fail(Code::kInvalid, std::string(kErrUnsupportedAgent))};
  std::string a(agent);
  std::string bin = impl_->findBin(agent);
  if (bin.empty()) return {Info{.Agent = a}, Fail(Code::kNotFound, std::string(kErrNotInstalled))};
  Plan plan = ResolvePlan(agent, bin, impl_->opts.LookTool);
  Info info;
  {
    std::lock_guard lock(impl_->mu);
    Info& s = impl_->states[a];
    s.Agent = a;
    // Test and set happen under one lock, so two callers cannot both start the same agent. The
    // returned Info is copied before the guard unlocks.
    if (s.Upgrading) return {s, Fail(Code::kExists, std::string(kErrUpgrading))};
    s.CanUpgrade = plan.CanUpgrade;
    s.Command = plan.Command;
    if (!plan.CanUpgrade || plan.Argv.empty()) return {s, Fail(Code::kUnsupported, std::string(kErrManualOnly))};
    s.Upgrading = true;
    s.LastError.clear();
    ++impl_->upgradeSeq[a];
    info = s;
  }
  impl_->notify();
  std::thread([impl = impl_, a, bin, plan = std::move(plan), done = std::move(done)]() mutable {
    bool ran = false;
    Safe("升级 " + DisplayName(a), [&] {
      impl->runUpgrade(a, bin, std::move(plan), std::move(done));
      ran = true;
    });
    if (!ran) {
      std::lock_guard lock(impl->mu);
      impl->states[a].Upgrading = false;
    }
  }).detach();
  return {info, {}};
}

}  // namespace vesk::cliupdate
