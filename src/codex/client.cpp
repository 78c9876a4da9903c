/*
 * Runs the Codex app-server as a child process and talks JSON-RPC to it. Start resolves a command
 * plan, launches the process and does the initialize handshake; if that fails in a way that points
 * at the added options, it retries with fewer of them and remembers what worked for that binary.
 * The other client methods turn parameters into one or more calls on the same connection and
 * decode the replies leniently. Failures end in ErrorStatus, which maps them to an HTTP status and
 * a Chinese message for the user. The binary cache and the remembered fallbacks are shared by the
 * whole process.
 */
#include "codex/client.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include <re2/re2.h>

#include "alerts/errortext.h"
#include "base/strings.h"
#include "clikit/find.h"
#include "osutil/process.h"
#include "osutil/procgroup.h"

#ifndef VESK_VERSION
// Goes out as the clientInfo version in the handshake when the build defines no version.
#define VESK_VERSION "0.0.0"
#endif

namespace vesk::codex {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kFallbackCacheMax = 64;
constexpr auto kHandshakeTimeout = std::chrono::seconds(15);
constexpr auto kQuickDrop = std::chrono::milliseconds(1500);

clikit::BinCache& binCache() { return CodexBinCache(); }

std::string findCodex() { return clikit::FindBin(&binCache(), CodexBinSpec()); }

// Remembers, per binary and argument list, which reduced command line a Codex needed. Readers take
// the mutex shared and writers take it exclusively.
struct FallbackCache {
  std::shared_mutex mu;
  std::map<BinFeatureKey, Fallback> entries;
};
FallbackCache& fallbacks() {
  // Allocated once and never freed, so it stays usable by code that still runs while static
  // objects are being destroyed at exit.
  static auto* cache = new FallbackCache();
  return *cache;
}

bool contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}
bool containsAny(std::string_view s, std::initializer_list<std::string_view> parts) {
  for (auto p : parts)
    if (contains(s, p)) return true;
  return false;
}

bool argvMentionsDefaultModeAsk(const std::vector<std::string>& argv) {
  for (size_t i = 1; i < argv.size(); ++i)
    if (contains(argv[i], "default_mode_request_user_input")) return true;
  return false;
}

std::string formatHandshakeError(const jsonrpc::CallError& err, std::string_view tail) {
  if (tail.empty()) return fmt::format("Codex 启动连接失败：{}", err.message());
  return fmt::format("Codex 启动连接失败：{}（{}）", err.message(), tail);
}

// The error of a context that has ended.
Error ctxError(const agent::Ctx& ctx) {
  // Cancellation wins when the deadline has passed as well. The code matters later: ErrorStatus
  // turns kCanceled into 409 and kTimeout into 504.
  if (ctx.stop.stop_requested()) return Error(Code::kCanceled, "context canceled");
  return Error(Code::kTimeout, "context deadline exceeded");
}

std::string startError(const Error& err) {
  return fmt::format("启动 codex app-server 失败：{}", err.message);
}

// Leaves the key out for an empty value, so the server sees an absent field and not an empty
// string.
template <class T>
void setIf(jsx::Object& o, std::string_view key, const T& v) {
  if (!v.empty()) o.Set(key, v);
}

}  // namespace

// ---- program memory -------------------------------------------------------

std::optional<BinFeatureKey> BuildFeatureCacheKey(std::string_view program,
                                                  const std::vector<std::string>& argv) {
  std::string path(jsx::Trim(program));
  if (path.empty()) return std::nullopt;
  struct stat st {};
  // Without a regular stat result there is no key. Callers then still run the program, but neither
  // look up nor store a fallback for it.
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return std::nullopt;
  BinFeatureKey key;
  key.path = AsciiLower(std::filesystem::path(path).lexically_normal().string());
  key.size = st.st_size;
  // Size and modification time tie the entry to one build of the binary: after an upgrade the key
  // differs and the full command line is tried again. A time of 5 s and 20 ns becomes 5000000020.
  key.modUnixNano = int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  for (size_t i = 1; i < argv.size(); ++i) {
    // The NUL separator keeps argument boundaries in the key, since an argv string cannot contain
    // one: {"a b"} and {"a", "b"} give different keys.
    if (i > 1) key.baseArgs.push_back('\0');
    key.baseArgs += argv[i];
  }
  return key;
}

Fallback LookupFallback(const BinFeatureKey& key) {
  auto& c = fallbacks();
  std::shared_lock lock(c.mu);
  auto it = c.entries.find(key);
  return it == c.entries.end() ? Fallback::kNone : it->second;
}

void RememberFallback(const BinFeatureKey& key, Fallback f) {
  auto& c = fallbacks();
  std::unique_lock lock(c.mu);
  // A full cache is emptied, not trimmed. With 64 entries stored, the next call drops them and
  // leaves just its own, even if its key was already there. The cost of a lost entry is a repeated
  // failed start, not a wrong result.
  if (c.entries.size() >= kFallbackCacheMax) c.entries.clear();
  c.entries[key] = f;
}

void ResetBinCache() {
  binCache().Reset();
  auto& c = fallbacks();
  std::unique_lock lock(c.mu);
  c.entries.clear();
}

// ---- command line ---------------------------------------------------------

std::vector<std::string> DesktopToolOverrides(const std::vector<std::string>& env) {
  // Builds "-c" pairs that turn off bundled desktop plugins for this child process. The result is
  // empty when the environment carries a non-empty browser pipe path. Otherwise there are five
  // pairs, plus a sixth if the config file declares the node_repl server.
  std::string home;
  for (const auto& kv : env) {
    size_t eq = kv.find('=');
    if (eq == std::string::npos) continue;
    std::string_view k(kv.data(), eq), v(kv.data() + eq + 1, kv.size() - eq - 1);
    if (k == "CODEX_HOME") home = std::string(v);
    if (k == "BROWSER_USE_ACCESS_PIPE_PATH" && !v.empty()) return {};
  }
  std::vector<std::string> out;
  for (std::string_view name :
       {"browser", "chrome", "computer-use", "unified-computer-use", "codex-app-tools"}) {
    out.push_back("-c");
    out.push_back(fmt::format("plugins.{}@openai-bundled.enabled=false", name));
  }
  // An unset or empty CODEX_HOME falls back to .codex in the user's home. A config file that
  // cannot be opened just means no sixth pair.
  if (home.empty()) home = (std::filesystem::path(clikit::UserHome()) / ".codex").string();
  std::ifstream in(std::filesystem::path(home) / "config.toml", std::ios::binary);
  if (in) {
    std::stringstream ss;
    ss << in.rdbuf();
    // The (?m) flag makes ^ and $ work per line. "[mcp_servers.node_repl] # note" matches, with or
    // without a trailing carriage return, while "[mcp_servers.node_repl.env]" and a commented-out
    // header do not.
    static const RE2 header(R"((?m)^[ \t]*\[mcp_servers\.node_repl\][ \t]*(#.*)?\r?$)");
    if (RE2::PartialMatch(ss.str(), header)) {
      out.push_back("-c");
      out.push_back("mcp_servers.node_repl.enabled=false");
    }
  }
  return out;
}

bool CodexInstalled() { return !findCodex().empty(); }

// Prepares three command lines that differ only in what follows the base: the base alone, the base
// with the desktop overrides, and that with the ask feature as well. argv is the one to try first;
// Start falls back to the others. Fails with 503 when no Codex program is found.
CResult<CommandPlan> ResolveCommandPlan(const std::map<std::string, std::string>& extraEnv) {
  std::string program = findCodex();
  if (program.empty()) return std::unexpected(agent::NewFail(503, "这台电脑上没有安装 Codex CLI"));
  CommandPlan plan;
  plan.baseArgv = clikit::CommandSpecFromEnv(
      program, "VESK_CODEX_ARGS", {"app-server", "--stdio", "-c", "thread_unload_delay_secs=0"});
  plan.env = clikit::BuildSubprocessEnv(program, "", extraEnv);
  auto overrides = DesktopToolOverrides(plan.env);
  plan.withoutAskArgv = plan.baseArgv;
  plan.withoutAskArgv.insert(plan.withoutAskArgv.end(), overrides.begin(), overrides.end());
  // The key is built from the arguments without the ask flag, so it is the same whichever variant
  // ends up running. A fallback learned in one start is therefore found by the next.
  plan.featureKey = BuildFeatureCacheKey(program, plan.withoutAskArgv);
  Fallback r = plan.featureKey ? LookupFallback(*plan.featureKey) : Fallback::kNone;
  if (r == Fallback::kBaseOnly) {
    // A remembered fallback skips the attempts already known to fail. If the base arguments
    // mention the ask setting themselves, no second value is added and askFlagAdded stays false,
    // so later warnings about it are not put down to this code.
    plan.argv = plan.baseArgv;
  } else if (r == Fallback::kNoAskFlag || argvMentionsDefaultModeAsk(plan.baseArgv)) {
    plan.argv = plan.withoutAskArgv;
  } else {
    plan.argv = plan.baseArgv;
    plan.argv.push_back("-c");
    plan.argv.emplace_back(kAskFeatureOverride);
    plan.argv.insert(plan.argv.end(), overrides.begin(), overrides.end());
    plan.askFlagAdded = true;
  }
  return plan;
}

bool IsIgnoredDefaultModeAskWarning(std::string_view stderrText) {
  if (stderrText.empty()) return false;
  std::string s = AsciiLower(stderrText);
  // Needs both the setting's name and a word of complaint, because the name alone could appear in
  // harmless output. The search covers the whole text after lowercasing.
  return contains(s, "default_mode_request_user_input") &&
         containsAny(
             s, {"unrecognized", "unknown", "ignored", "deprecated", "unsupported", "invalid"});
}

namespace {

// Tells whether the connection broke so soon that the command line is the likely cause. A
// cancelled or timed-out handshake does not count, nor does one that took 1500 ms or more. An exit
// after 300 ms counts even if stderr says nothing useful.
bool isQuickHandshakeDrop(const InitFailure& f) {
  if (!f.handshakeErr) return false;
  const Error& e = f.handshakeErr->err;
  if (e.code == Code::kCanceled || e.code == Code::kTimeout) return false;
  if (f.elapsed >= kQuickDrop) return false;
  if (f.exitedEarly || jsonrpc::IsConnClosed(*f.handshakeErr)) return true;
  std::string s = AsciiLower(e.message);
  return containsAny(s, {"broken pipe", "pipe is being closed", "file already closed", "eof",
                         "closed pipe", "use of closed file"});
}

}  // namespace

Fallback ChooseFallback(const InitFailure& f, bool askFlagAdded) {
  // Both sources are searched as one text, since Codex may complain on stderr or in the RPC error.
  // The newline stops a phrase from matching across the join.
  std::string s = AsciiLower(f.stderrTail) + "\n" +
                  (f.handshakeErr ? AsciiLower(f.handshakeErr->message()) : std::string());
  // Must come before the broader tests. "Unknown feature default_mode_request_user_input" would
  // also match the list below and give kBaseOnly, which would drop the desktop overrides along
  // with the ask flag.
  if (askFlagAdded && contains(s, "default_mode_request_user_input")) return Fallback::kNoAskFlag;
  if (isQuickHandshakeDrop(f)) return Fallback::kBaseOnly;
  if (containsAny(
          s, {"unknown config", "unrecognized configuration", "invalid configuration",
              "unknown feature", "unrecognized feature", "unsupported feature", "invalid feature",
              "unknown field", "unknown variant", "unknown setting", "unrecognized setting",
              "unexpected argument", "unrecognized option", "unknown option", "unknown flag"}))
    return Fallback::kBaseOnly;
  return Fallback::kNone;
}

// ---- records --------------------------------------------------------------

std::string Encode(const ThreadResumeParams& p) {
  jsx::Object o;
  o.Set("threadId", p.threadId);
  setIf(o, "cwd", p.cwd);
  setIf(o, "model", p.model);
  // Three states are kept apart: an unset tier leaves the key out, a tier that is set but not
  // Valid is sent as an explicit null, and a Valid one is sent as it is, even when empty.
  if (p.serviceTier) {
    if (p.serviceTier->Valid)
      o.Set("serviceTier", p.serviceTier->Value);
    else
      o.Set("serviceTier", jsx::Value(nullptr));
  }
  setIf(o, "effort", p.effort);
  setIf(o, "sandbox", p.sandbox);
  setIf(o, "approvalPolicy", p.approvalPolicy);
  if (p.excludeTurns) o.Set("excludeTurns", true);
  if (p.config && !p.config->empty()) o.Set("config", p.config);
  return o.MarshalJSON().value_or("{}");
}

std::string ThreadResumeResult::ThreadID() const { return jsx::Str(jsx::Get(thread, "id")); }

// ---- client ---------------------------------------------------------------

Client::~Client() {
  // Closes the child with a short 200 ms grace. Unlike Close, this path does not look at stderr
  // for the feature warning, so nothing is learned from it.
  if (proc_) (void)proc_->Close(std::chrono::milliseconds(200));
}

// Wraps a connection that has no child process behind it. proc_ stays null, which is why the
// methods dealing with the process test it first.
std::unique_ptr<Client> Client::Over(std::unique_ptr<jsonrpc::Conn> conn) {
  auto c = std::unique_ptr<Client>(new Client());
  c->ownConn_ = std::move(conn);
  c->conn_ = c->ownConn_.get();
  return c;
}

std::string Client::CodexHome() const {
  // Returns a copy taken under the lock, because Initialize writes this field under the exclusive
  // lock.
  std::shared_lock lock(mu_);
  return codexHome_;
}
std::string Client::UserAgent() const {
  std::shared_lock lock(mu_);
  return userAgent_;
}
std::string Client::StderrForUser(size_t maxChars) const {
  return proc_ ? proc_->StderrForUser(maxChars) : std::string();
}

Status Client::Close(std::chrono::nanoseconds grace) {
  if (!proc_) return conn_->Close();
  // The process is closed before its stderr is read, so a warning printed late in the session is
  // still seen. The remembered result makes the next Start leave the ask flag out from the
  // beginning.
  Status st = proc_->Close(grace);
  if (trackFeatureWarn_ && featureKey_ && IsIgnoredDefaultModeAskWarning(proc_->Stderr()))
    RememberFallback(*featureKey_, Fallback::kNoAskFlag);
  return st;
}

jsonrpc::CallStatus Client::Initialize(const agent::Ctx& ctx) {
  jsx::Object params;
  params.Set("clientInfo", jsx::Obj({{"name", "vesk"}, {"version", VESK_VERSION}}));
  params.Set("capabilities", jsx::Obj({{"experimentalApi", true}}));
  InitializeResult res;
  auto decode = [&res](std::string_view raw) -> Status {
    auto v = TRY(jsx::Decode(raw));
    res.userAgent = jsx::Str(jsx::Get(v, "userAgent"));
    res.codexHome = jsx::Str(jsx::Get(v, "codexHome"));
    res.platformFamily = jsx::Str(jsx::Get(v, "platformFamily"));
    res.platformOs = jsx::Str(jsx::Get(v, "platformOs"));
    return {};
  };
  auto st = conn_->Call(ctx, "initialize", params.MarshalJSON().value_or("{}"), decode);
  if (!st) {
    const auto& e = st.error();
    // A server that reports it is already initialized counts as success. There is no result to
    // read then, so the user agent and Codex home end up empty and the notification is still sent.
    bool already = e.rpc && e.rpc->code == -32600 &&
                   contains(AsciiLower(e.rpc->message), "already initialized");
    if (!already) return st;
    res = {};
  }
  {
    // The block limits the lock to the two assignments, so it is not held while the notification
    // is written.
    std::unique_lock lock(mu_);
    userAgent_ = res.userAgent;
    codexHome_ = res.codexHome;
  }
  auto n = conn_->Notify("initialized", std::nullopt);
  if (!n) return std::unexpected(jsonrpc::CallError(n.error()));
  return {};
}

namespace {

// Outcome of one launch. Either client is set, or failure holds startErr (nothing was running) or
// handshakeErr (it ran but did not initialize). Callers check in that order before reading
// handshakeErr.
struct Attempt {
  std::unique_ptr<Client> client;
  InitFailure failure;
};

}  // namespace

// One process and its handshake; a failed process is closed before returning.
static Attempt startAndInitialize(
    const agent::Ctx& ctx, const std::vector<std::string>& argv, const std::string& dir,
    const std::vector<std::string>& env, const Client::NotifyFn& onNotify,
    const Client::RequestFn& onRequest,
    std::unique_ptr<Client> (*make)(std::unique_ptr<jsonrpc::Process>)) {
  Attempt a;
  if (ctx.Done()) {
    a.failure.startErr = ctxError(ctx);
    return a;
  }
  const auto t0 = Clock::now();
  auto proc = jsonrpc::StartProcessWithOptions(argv, dir, env,
                                               {.onNotify = onNotify, .onRequest = onRequest},
                                               {.omitJSONRPC = false,
                                                .maxLineBytes = jsonrpc::kDefaultMaxLineBytes,
                                                .inlineRequests = true});
  if (!proc) {
    a.failure.startErr = proc.error();
    a.failure.elapsed = Clock::now() - t0;
    return a;
  }
  // The process moves into the client on the next line. This pointer remains valid for as long as
  // the local client lives, which on failure is until the function returns.
  jsonrpc::Process* raw = proc->get();
  auto client = make(std::move(*proc));
  // A caller without a deadline gets 15 seconds, so a silent child cannot block the start forever.
  // A deadline set by the caller is used unchanged, even if it is longer.
  agent::Ctx hctx = ctx.deadline == agent::Ctx::Clock::time_point::max()
                        ? ctx.WithTimeout(kHandshakeTimeout)
                        : ctx;
  auto st = client->Initialize(hctx);
  if (st) {
    a.client = std::move(client);
    return a;
  }
  a.failure.handshakeErr = st.error();
  // Measured before the wait and the close below, so that their time does not push a quick failure
  // past the 1500 ms limit used by ChooseFallback.
  a.failure.elapsed = Clock::now() - t0;
  // The connection can break slightly before the exit is noticed, so the child gets 80 ms to be
  // seen as gone. An ended context skips the wait.
  if (!ctx.Done()) a.failure.exitedEarly = raw->Exited().WaitFor(std::chrono::milliseconds(80));
  (void)raw->Close(std::chrono::seconds(1));
  // Read after Close so that the child's last words are included. The tail is for ChooseFallback,
  // the other text for the message shown to the user.
  a.failure.stderrTail = raw->Stderr();
  a.failure.stderrShown = raw->StderrForUser();
  return a;
}

CResult<std::unique_ptr<Client>> Client::Start(const agent::Ctx& ctx, std::string dir,
                                               std::map<std::string, std::string> extraEnv,
                                               NotifyFn onNotify, RequestFn onRequest) {
  CommandPlan plan = TRY(ResolveCommandPlan(extraEnv));
  // startAndInitialize takes a plain function pointer, so this lambda must not capture anything.
  // conn_ points into the process held by proc_ and is valid only as long as it is.
  auto make = [](std::unique_ptr<jsonrpc::Process> p) {
    auto c = std::unique_ptr<Client>(new Client());
    c->proc_ = std::move(p);
    c->conn_ = &c->proc_->conn();
    return c;
  };
  auto attempt = [&](const std::vector<std::string>& argv) {
    return startAndInitialize(ctx, argv, dir, plan.env, onNotify, onRequest, +make);
  };
  Attempt a = attempt(plan.argv);
  if (a.client) {
    if (plan.askFlagAdded && plan.featureKey) {
      a.client->featureKey_ = plan.featureKey;
      // A warning already on stderr is remembered at once. If there is none yet, trackFeatureWarn_
      // asks Close to look again at the end. This session keeps running with the flag either way.
      if (IsIgnoredDefaultModeAskWarning(a.client->proc_->Stderr()))
        RememberFallback(*plan.featureKey, Fallback::kNoAskFlag);
      else
        a.client->trackFeatureWarn_ = true;
    }
    return std::move(a.client);
  }
  if (a.failure.startErr)
    return std::unexpected(Error(a.failure.startErr->code, startError(*a.failure.startErr)));
  auto handshakeFail = [](const InitFailure& f) {
    return std::unexpected(ClientError(
        Error(f.handshakeErr->err.code, formatHandshakeError(*f.handshakeErr, f.stderrShown))));
  };
  // The size comparison tells whether anything was added to the base command. If not, a retry
  // would run the same arguments again, so the first error is returned.
  if (plan.argv.size() <= plan.baseArgv.size() || ctx.Done()) return handshakeFail(a.failure);
  Fallback r = ChooseFallback(a.failure, plan.askFlagAdded);
  if (r == Fallback::kNone) return handshakeFail(a.failure);
  const auto& second = r == Fallback::kNoAskFlag ? plan.withoutAskArgv : plan.baseArgv;
  a = attempt(second);
  // A third and last launch, for when dropping the ask flag was not enough and desktop overrides
  // are still present. If the second command was already as short as the base, it is skipped.
  if (!a.client && a.failure.handshakeErr && second.size() > plan.baseArgv.size() && !ctx.Done()) {
    r = Fallback::kBaseOnly;
    a = attempt(plan.baseArgv);
  }
  if (a.failure.startErr)
    return std::unexpected(Error(a.failure.startErr->code, startError(*a.failure.startErr)));
  if (!a.client) return handshakeFail(a.failure);
  // Stored only once a fallback has really worked, so a failure with another cause does not reduce
  // later starts.
  if (plan.featureKey) RememberFallback(*plan.featureKey, r);
  return std::move(a.client);
}

// Resumes a thread with at most four resume calls, getting past two temporary obstacles: an
// archived thread is unarchived once, and a thread that is closing or has another writer is waited
// for. Other errors return at once. out is written only on success.
CStatus Client::ThreadResume(const agent::Ctx& ctx, const ThreadResumeParams& params,
                             ThreadResumeResult& out) {
  const std::string body = Encode(params);
  bool unarchived = false;
  for (int n = 0;; ++n) {
    // Reached when the fourth call is the first to report an archived thread: it is unarchived,
    // but no call is left to resume it.
    if (n >= 4) return std::unexpected(Error("thread/resume retries exhausted"));
    ThreadResumeResult res;
    auto st = conn_->Call(ctx, "thread/resume", body, [&res](std::string_view raw) -> Status {
      auto v = TRY(jsx::Decode(raw));
      res.thread = jsx::Get(v, "thread");
      res.cwd = jsx::Str(jsx::Get(v, "cwd"));
      res.model = jsx::Str(jsx::Get(v, "model"));
      res.modelProvider = jsx::Str(jsx::Get(v, "modelProvider"));
      res.serviceTier = jsx::Str(jsx::Get(v, "serviceTier"));
      res.reasoningEffort = jsx::Str(jsx::Get(v, "reasoningEffort"));
      return {};
    });
    if (st) {
      out = std::move(res);
      return {};
    }
    std::string m = AsciiLower(st.error().message());
    if (contains(m, "is archived") && !unarchived) {
      unarchived = true;
      jsx::Object p;
      p.Set("threadId", params.threadId);
      auto un = conn_->Call(ctx, "thread/unarchive", p.MarshalJSON().value_or("{}"), nullptr);
      // If unarchiving fails, the caller gets the error of the resume call, which ErrorStatus can
      // show as an archived session.
      if (!un) return std::unexpected(ClientError(st.error()));
      continue;
    }
    if (n == 3) return std::unexpected(ClientError(st.error()));
    if (contains(m, "is closing") || contains(m, "already has an active writer")) {
      // Waits 150, 300 and then 450 ms after the first three calls. Sleep returning false means
      // the context ended during the wait, which is reported instead of the server's error.
      if (!ctx.Sleep(std::chrono::milliseconds(150 * (n + 1))))
        return std::unexpected(ClientError(ctxError(ctx)));
      continue;
    }
    return std::unexpected(ClientError(st.error()));
  }
}

jsonrpc::CallStatus Client::TurnInterrupt(const agent::Ctx& ctx, std::string_view threadID,
                                          std::string_view turnID) {
  jsx::Object p;
  p.Set("threadId", std::string(threadID));
  // Without a turn id the key is left out, so the request names just the thread.
  if (!turnID.empty()) p.Set("turnId", std::string(turnID));
  return conn_->Call(ctx, "turn/interrupt", p.MarshalJSON().value_or("{}"), nullptr);
}

Status Client::RespondPermissions(std::string_view id, const jsx::Value& permissions,
                                  std::string_view scope) {
  jsx::Object o;
  // The permissions key is sent in every reply, with an empty object standing in for an absent
  // value.
  o.Set("permissions", permissions.IsAbsent() ? jsx::Value(jsx::NewObject()) : permissions);
  if (!scope.empty()) o.Set("scope", std::string(scope));
  return conn_->Respond(id, o.MarshalJSON().value_or("{}"));
}

Status Client::RespondUserInput(
    std::string_view id,
    const std::vector<std::pair<std::string, std::vector<std::string>>>& answers) {
  // Each question id maps to an object with its own "answers" list. One question q1 answered with
  // a and b becomes {"answers":{"q1":{"answers":["a","b"]}}}.
  auto all = jsx::NewObject();
  for (const auto& [qid, list] : answers) {
    jsx::List l;
    for (const auto& a : list) l.emplace_back(a);
    all->Set(qid, jsx::Obj({{"answers", jsx::Value(std::move(l))}}));
  }
  jsx::Object o;
  o.Set("answers", all);
  return conn_->Respond(id, o.MarshalJSON().value_or("{}"));
}

Status Client::RespondElicitation(std::string_view id, std::string_view action,
                                  const jsx::Value& content) {
  jsx::Object o;
  o.Set("action", std::string(action));
  if (!content.IsAbsent()) o.Set("content", content);
  return conn_->Respond(id, o.MarshalJSON().value_or("{}"));
}

// ---- models, skills, account ----------------------------------------------

namespace {

// Skips elements that are not strings and gives an empty list for a value that is no list, so odd
// model data does not fail the whole listing.
std::vector<std::string> strings(const jsx::Value& v) {
  std::vector<std::string> out;
  if (const auto* l = v.AsList())
    for (const auto& e : *l)
      if (const auto* s = e.AsString()) out.push_back(*s);
  return out;
}

ModelInfo modelOf(const jsx::Value& v) {
  ModelInfo m;
  m.id = jsx::Str(jsx::Get(v, "id"));
  m.model = jsx::Str(jsx::Get(v, "model"));
  m.displayName = jsx::Str(jsx::Get(v, "displayName"));
  m.description = jsx::Str(jsx::Get(v, "description"));
  m.isDefault = jsx::Truthy(jsx::Get(v, "isDefault"));
  m.hidden = jsx::Truthy(jsx::Get(v, "hidden"));
  m.defaultReasoningEffort = jsx::Str(jsx::Get(v, "defaultReasoningEffort"));
  if (const auto* l = jsx::Get(v, "supportedReasoningEfforts").AsList())
    for (const auto& e : *l)
      m.supportedReasoningEfforts.emplace_back(jsx::Str(jsx::Get(e, "reasoningEffort")),
                                               jsx::Str(jsx::Get(e, "description")));
  m.inputModalities = strings(jsx::Get(v, "inputModalities"));
  if (const auto* l = jsx::Get(v, "serviceTiers").AsList())
    for (const auto& e : *l) m.serviceTiers.push_back(jsx::Str(jsx::Get(e, "id")));
  m.additionalSpeedTiers = strings(jsx::Get(v, "additionalSpeedTiers"));
  m.defaultServiceTier = jsx::Str(jsx::Get(v, "defaultServiceTier"));
  return m;
}

// A decoder that hands the parsed result to `fn`.
jsonrpc::ResultDecoder parsed(std::function<void(const jsx::Value&)> fn) {
  // The functions passed in mostly write to the caller's locals by reference, and the callers read
  // those right after Call returns. They rely on the decoder having run by then. A reply that does
  // not parse becomes the call's error and fn is not run.
  return [fn = std::move(fn)](std::string_view raw) -> Status {
    fn(TRY(jsx::Decode(raw)));
    return {};
  };
}

std::string marshal(const jsx::Object& o) { return o.MarshalJSON().value_or("{}"); }

}  // namespace

bool IsFastServiceTier(std::string_view tier) { return AsciiLower(jsx::Trim(tier)) == "fast"; }

bool ModelInfo::SupportsFast() const {
  for (const auto& t : serviceTiers)
    if (IsFastServiceTier(t)) return true;
  for (const auto& t : additionalSpeedTiers)
    if (IsFastServiceTier(t)) return true;
  return IsFastServiceTier(defaultServiceTier);
}

jsonrpc::CallResult<std::vector<ModelInfo>> Client::ModelList(const agent::Ctx& ctx,
                                                              bool includeHidden) {
  std::vector<ModelInfo> all;
  std::set<std::string> seen;
  std::string cursor;
  // Asks for up to 20 pages of 100 models. An error on a later page fails the whole call, and the
  // models gathered so far are dropped.
  for (int page = 0; page < 20; ++page) {
    jsx::Object p;
    p.Set("includeHidden", includeHidden);
    p.Set("limit", 100);
    if (page > 0) p.Set("cursor", cursor);
    std::string next;
    TRY(conn_->Call(ctx, "model/list", marshal(p), parsed([&](const jsx::Value& v) {
                      if (const auto* l = jsx::Get(v, "data").AsList())
                        for (const auto& e : *l) all.push_back(modelOf(e));
                      next = std::string(jsx::Trim(jsx::Str(jsx::Get(v, "nextCursor"))));
                    })));
    // Stops on an empty cursor or one seen before, so a server that repeats itself cannot cause a
    // loop. With cursors A, B, A the third page is still kept and no fourth is requested.
    if (next.empty() || !seen.insert(next).second) break;
    cursor = next;
  }
  return all;
}

jsonrpc::CallResult<jsx::Value> Client::SkillsList(const agent::Ctx& ctx, std::string_view cwd) {
  jsx::Object p;
  if (!cwd.empty()) p.Set("cwds", jsx::List{jsx::Value(std::string(cwd))});
  jsx::Value data;
  TRY(conn_->Call(ctx, "skills/list", marshal(p),
                  parsed([&](const jsx::Value& v) { data = jsx::Get(v, "data"); })));
  return data;
}

jsonrpc::CallResult<AccountReadResult> Client::AccountRead(const agent::Ctx& ctx,
                                                           bool refreshToken) {
  jsx::Object p;
  p.Set("refreshToken", refreshToken);
  AccountReadResult out;
  TRY(conn_->Call(ctx, "account/read", marshal(p), parsed([&](const jsx::Value& v) {
                    const auto& a = jsx::Get(v, "account");
                    // account stays unset unless the reply holds an object, which lets callers
                    // tell "no account" from an account with empty fields.
                    if (a.AsObject())
                      out.account =
                          AccountInfo{jsx::Str(jsx::Get(a, "type")), jsx::Str(jsx::Get(a, "email")),
                                      jsx::Str(jsx::Get(a, "planType"))};
                    out.requiresOpenaiAuth = jsx::Truthy(jsx::Get(v, "requiresOpenaiAuth"));
                  })));
  return out;
}

jsonrpc::CallResult<LoginStartResult> Client::AccountLoginStart(const agent::Ctx& ctx,
                                                                std::string_view type) {
  jsx::Object p;
  p.Set("type", type.empty() ? std::string("chatgpt") : std::string(type));
  LoginStartResult out;
  TRY(conn_->Call(ctx, "account/login/start", marshal(p), parsed([&](const jsx::Value& v) {
                    out.type = jsx::Str(jsx::Get(v, "type"));
                    out.loginId = jsx::Str(jsx::Get(v, "loginId"));
                    out.authUrl = jsx::Str(jsx::Get(v, "authUrl"));
                    out.verificationUrl = jsx::Str(jsx::Get(v, "verificationUrl"));
                    out.userCode = jsx::Str(jsx::Get(v, "userCode"));
                  })));
  return out;
}

Status DecodeUserInput(std::string_view raw, UserInput& out) {
  std::string_view t = jsx::Trim(raw);
  // Empty input and null succeed and leave out untouched, so the caller's earlier value remains.
  if (t.empty() || t == "null") return {};
  // A bare JSON string is shorthand for a text input: "hi" in quotes gives type text and text hi.
  // A malformed string is an error here, whereas other malformed or non-object input below is
  // ignored with success.
  if (t.front() == '"') {
    auto v = TRY(jsx::Decode(t));
    out = UserInput{.type = "text", .text = jsx::Str(v)};
    return {};
  }
  auto v = jsx::Decode(t);
  if (!v || !v->AsObject()) return {};
  auto s = [&](std::string_view k) { return jsx::Str(jsx::Get(*v, k)); };
  out = UserInput{s("type"),     s("text"), s("url"),  s("fileId"),
                  s("imageRef"), s("path"), s("name"), s("detail")};
  return {};
}

std::string TargetMovePath(const jsx::Value& kind) {
  // Accepts both spellings of the key and prefers move_path. A value of only blanks counts as
  // missing.
  std::string a(jsx::Trim(jsx::Str(jsx::Get(kind, "move_path"))));
  if (!a.empty()) return a;
  return std::string(jsx::Trim(jsx::Str(jsx::Get(kind, "movePath"))));
}

// Accepts a list of strings or one non-empty string. ["a",1] is rejected as a whole, and "a" gives
// a list of one. An empty list returns an empty vector, which is different from nullopt for
// unusable input.
std::optional<std::vector<std::string>> DecodeStringList(std::string_view raw) {
  if (jsx::Trim(raw).empty()) return std::nullopt;
  auto v = jsx::Decode(raw);
  if (!v) return std::nullopt;
  if (const auto* l = v->AsList()) {
    std::vector<std::string> out;
    for (const auto& e : *l) {
      const auto* s = e.AsString();
      if (!s) return std::nullopt;
      out.push_back(*s);
    }
    return out;
  }
  if (const auto* s = v->AsString(); s && !s->empty()) return std::vector<std::string>{*s};
  return std::nullopt;
}

std::string CodexProgram() { return findCodex(); }

// In an isolated data home only an explicit program or a Codex home of its
// own lets the search run.
const clikit::BinSpec& CodexBinSpec() {
  static const clikit::BinSpec spec{.Name = "codex",
                                    .EnvOverride = "VESK_CODEX_BIN",
                                    .IsolationAllowEnvs = {"VESK_CODEX_BIN", "CODEX_HOME"}};
  return spec;
}
clikit::BinCache& CodexBinCache() {
  static auto* cache = new clikit::BinCache();
  return *cache;
}

// The first value says whether Codex is logged in, the second whether that answer can be relied
// on. {false, true} means the command ran and reported failure; {false, false} means there is no
// program or it could not be run to its end.
std::pair<bool, bool> LoginStatusCLI(const agent::Ctx& ctx) {
  std::string program = findCodex();
  if (program.empty()) return {false, false};
  auto left = std::chrono::milliseconds(5000);
  // A context deadline replaces the 5 second default. One that has already passed gives 1 ms, so
  // the timeout is never zero or negative.
  if (ctx.deadline != agent::Ctx::Clock::time_point::max())
    left = std::max(
        std::chrono::milliseconds(1),
        std::chrono::duration_cast<std::chrono::milliseconds>(ctx.deadline - Clock::now()));
  osutil::Command cmd{.program = program,
                      .args = {"login", "status"},
                      .env = clikit::BuildSubprocessEnv(program, "")};
  auto run = osutil::Run(std::move(cmd), {.timeout = left, .stop = ctx.stop});
  // A run stopped at the deadline says nothing about the login.
  if (!run) return {false, false};
  return {run->status.Success(), true};
}

// ---- errors ---------------------------------------------------------------

std::pair<int, std::string> CodexErrorStatus(std::string_view message, std::string_view details) {
  static const std::string kNetwork = "网络异常，请检查电脑的网络连接或代理设置后重试";
  // Compares with the exact sentence ErrorText produces for network trouble, so the two texts must
  // stay identical. It comes first because the details can reveal a network cause that the message
  // hides.
  if (!details.empty() && alerts::ErrorText(details) == kNetwork) return {502, kNetwork};
  std::string m = AsciiLower(message);
  if (containsAny(m,
                  {"authentication required", "not logged in", "unauthorized", "invalid api key"}))
    return {401, "Codex 未登录或登录已失效，请在电脑端 Vesk 中重新登录"};
  if (contains(m, "already has an active writer"))
    return {409, "该会话正在其他终端或窗口中打开，请关闭后重试"};
  if (contains(m, "is archived")) return {409, "该会话已归档，请先恢复"};
  // "429" only as a number of its own, not inside a longer one.
  static const RE2 status429(R"((^|[^0-9])429([^0-9]|$))");
  if (containsAny(m, {"rate limit", "too many requests", "usage limit"}) ||
      RE2::PartialMatch(m, status429)) {
    static const RE2 again(R"((?i)try again at\s+([^.\n]+))");
    std::string when;
    // Searches the original message, not the lowercased copy, to keep the time as written. The
    // capture ends at a period or line break: "Try again at 5:00 PM. Thanks" yields 5:00 PM.
    if (RE2::PartialMatch(std::string(message), again, &when))
      return {429, fmt::format("已达 Codex 额度上限，预计 {} 后重置", jsx::Trim(when))};
    return {429, "已达 Codex 额度上限，请稍后再试"};
  }
  // A missing thread, not any "not found" (a shell's "command not found").
  static const RE2 notFound(
      R"((no rollout found|thread not found|thread .* not found|rollout .* not found|^not found))");
  if (RE2::PartialMatch(m, notFound)) return {404, "未找到该 Codex 会话记录"};
  if (containsAny(m, {"invalid params", "invalid argument"}))
    return {400, "参数不正确：" + std::string(message)};
  std::string text = alerts::ErrorText(message);
  // Text that comes back unchanged was not translated, so a Chinese prefix is put before the raw
  // message. Otherwise the translation is shown alone.
  if (text == jsx::Trim(message)) return {502, "Codex 执行失败：" + std::string(message)};
  return {502, text};
}

// Goes from the most specific source to the least: a failure that carries its own status, then
// timeout, cancellation and a closed connection by code, and last the wording of the message. The
// RPC message is preferred because its data can be passed along as details.
std::pair<int, std::string> ErrorStatus(const ClientError& err) {
  if (err.fail) return {err.fail->HTTPStatus(), err.fail->Msg};
  if (err.err.code == Code::kTimeout) return {504, "Codex 响应超时，请稍后重试"};
  if (err.err.code == Code::kCanceled) return {409, "操作已取消"};
  if (jsonrpc::IsConnClosed(err.err)) return {503, "Codex 服务连接已断开，请重试"};
  if (err.rpc && !jsx::Trim(err.rpc->message).empty())
    return CodexErrorStatus(err.rpc->message, err.rpc->data);
  return CodexErrorStatus(err.err.message, "");
}

std::pair<int, std::string> ErrorStatus(const std::optional<ClientError>& err) {
  if (!err) return {200, ""};
  return ErrorStatus(*err);
}

}  // namespace vesk::codex
