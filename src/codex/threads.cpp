// Threads onto and off the shared app-server: start, resume, close,
// unarchive and rename, and the text-only runtime's private home.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "agent/fail.h"
#include "base/strings.h"
#include "clikit/find.h"
#include "clikit/login.h"
#include "codex/runtime.h"
#include "config/config.h"

namespace vesk::codex {

namespace {

// Close gets no context from its caller, so this bounds its unsubscribe call.
constexpr auto kUnsubscribeDeadline = std::chrono::seconds(5);

// Answered when client_ is no longer the client that made the call, so the thread it returned does
// not belong to the current connection.
ClientError replacedFailure() { return agent::NewFail(503, "Codex 服务连接已断开，请重试"); }

bool isFastTier(std::string_view tier) { return AsciiLower(TrimSpace(tier)) == "fast"; }

// Sandbox and approval policy of a thread.
std::pair<std::string, std::string> policy(bool skipPermissions) {
  // The pair is sandbox first, approval policy second; both callers rely on that order.
  if (skipPermissions) return {"danger-full-access", "never"};
  return {"workspace-write", "on-request"};
}

// The tier the app-server answered with: the result's, else its thread's.
std::string tierReadBack(const jsx::Value& result) {
  std::string t = jsx::Str(jsx::Get(result, "serviceTier"));
  if (t.empty()) t = jsx::Str(jsx::Get(jsx::Get(result, "thread"), "serviceTier"));
  return t;
}

}  // namespace

// Becomes the whole config.toml of a text-only home, so a setting not listed here is left to
// Codex's own default.
const std::string_view kTextOnlyConfig =
    "web_search = \"disabled\"\n"
    "[features]\n"
    "shell_tool = false\n"
    "unified_exec = false\n"
    "apps = false\n"
    "plugins = false\n"
    "multi_agent = false\n";

// CODEX_HOME wins when it is not blank, even in an isolated run. An empty result means there is no
// Codex home to use.
std::string codexHomeDir() {
  if (const char* h = std::getenv("CODEX_HOME"); h && !TrimSpace(h).empty())
    return std::string(TrimSpace(h));
  // A test home or a program of its own has no claim on the user's Codex home.
  const char* bin = std::getenv("VESK_CODEX_BIN");
  if (config::Isolated() || (bin && *bin)) return "";
  return (std::filesystem::path(clikit::UserHome()) / ".codex").string();
}

// Prepares the home before the runtime exists: the login file is copied, then the config written,
// and a failure in either returns an error and no runtime.
std::expected<std::unique_ptr<Runtime>, Error> NewTextOnlyRuntime(const std::string& home,
                                                                   Runtime::ChangeFn onChange) {
  if (auto st = clikit::CopyLoginFile(codexHomeDir(), home, "auth.json"); !st)
    return std::unexpected(st.error());
  const std::string path = (std::filesystem::path(home) / "config.toml").string();
  // The mode given to open applies only when the file is created, so fchmod follows to narrow a
  // file that was already there. O_TRUNC removes the earlier config.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(Error(fmt::format("write {}: {}", path, std::strerror(errno))));
  (void)::fchmod(fd, 0600);
  std::string_view rest = kTextOnlyConfig;
  // write may take only part of the text, so the loop advances by what was written. An interrupted
  // call is repeated; a result of zero counts as failure, which keeps the loop from spinning.
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved first, because close may overwrite errno before the message is built.
      int e = errno;
      ::close(fd);
      return std::unexpected(Error(fmt::format("write {}: {}", path, std::strerror(e))));
    }
    rest.remove_prefix(size_t(n));
  }
  // Some file systems report a failed write only at close, so its result counts too.
  if (::close(fd) != 0)
    return std::unexpected(Error(fmt::format("write {}: {}", path, std::strerror(errno))));
  auto rt = std::make_unique<Runtime>(home);
  rt->SetChangeHandler(std::move(onChange));
  return rt;
}

// Starts a thread, registers its session and then sends the first message, if there is one. The
// result can hold both an id and an error: the thread exists, but its client was replaced or the
// message was not sent. An error without an id means no usable thread came back.
Runtime::createResult Runtime::Create(const agent::Ctx& ctx, std::string_view cwd,
                                      std::string_view model, std::string_view effort,
                                      std::string_view text, const std::vector<agent::Part>& parts,
                                      bool skipPermissions, bool fast) {
  bool askFast = fast;
  if (askFast) {
    // Fast is dropped only when the model is known not to support it. A model missing from the
    // cache gives known = false, and the request still goes out.
    auto [known, supported] = cachedModelSupportsFast(model);
    if (known && !supported) askFast = false;
  }
  auto client = ensureClient(ctx);
  if (!client) return {{}, client.error()};

  jsx::Object p;
  if (textOnly()) p.Set("environments", jsx::List{});
  if (!cwd.empty()) p.Set("cwd", cwd);
  if (!model.empty()) p.Set("model", model);
  if (askFast) p.Set("serviceTier", "fast");
  auto [sandbox, approval] = textOnly() ? std::pair<std::string, std::string>{"read-only", "never"}
                                        : policy(skipPermissions);
  p.Set("sandbox", sandbox);
  p.Set("approvalPolicy", approval);
  if (textOnly()) p.Set("ephemeral", true);
  p.Set("threadSource", "user");

  jsx::Value result;
  auto res = (*client)->conn().Call(bounded(ctx, callKind::thread), "thread/start",
                                    p.MarshalJSON().value_or("{}"),
                                    [&](std::string_view raw) -> Status {
                                      // Decoding inside the callback makes an unreadable reply a
                                      // failure of the call itself, so result is only read after a
                                      // successful decode.
                                      auto v = jsx::Decode(raw);
                                      if (!v) return std::unexpected(v.error());
                                      result = std::move(*v);
                                      return {};
                                    });
  if (!res) return {{}, ClientError(res.error())};
  const std::string id = jsx::Str(jsx::Get(jsx::Get(result, "thread"), "id"));
  if (id.empty()) return {{}, agent::NewFail(502, "Codex 未返回有效的会话编号")};

  auto st = std::make_shared<sessionState>();
  st->id = id;
  st->cwd = std::string(cwd);
  // The caller's choice wins; the app-server's answer fills in only what was left empty.
  st->model = model.empty() ? jsx::Str(jsx::Get(result, "model")) : std::string(model);
  st->effort = effort.empty() ? jsx::Str(jsx::Get(result, "reasoningEffort")) : std::string(effort);
  const std::string tier = tierReadBack(result);
  auto [known, supported] = cachedModelSupportsFast(st->model);
  // Either the request or the returned tier makes the thread fast, unless the model is known not
  // to support it. With fast asked, no tier returned and an unknown model, it is fast.
  st->fast = (askFast || isFastTier(tier)) && !(known && !supported);
  // Stays false when fast was not asked for and no tier came back, so st->fast then rests on no
  // evidence.
  st->fastTouched = askFast || !tier.empty();
  st->skipPermissions = skipPermissions;
  st->changed = std::chrono::system_clock::now();
  st->stream = newStream();

  bool replaced = false;
  {
    std::lock_guard lk(mu_);
    // Preferences are kept either way: a thread the app-server made while
    // its client was replaced is resumed from them by the next message.
    if (!st->model.empty() || !st->effort.empty() || st->fast)
      savedPrefs_[id] = sessionPrefs{st->model, st->effort, st->fast, true};
    // Only a history made here is marked loaded; one already stored under this id is kept
    // untouched.
    auto& h = histories_[id];
    if (!h) {
      h = std::make_shared<threadHistory>();
      h->MarkLoaded();
    }
    // Checked under the same lock that registers the session, so a client replaced during the call
    // cannot leave a session of the old connection in sessions_.
    replaced = client_ != *client;
    if (!replaced) sessions_[id] = st;
  }
  if (replaced) {
    st->stream->Close();
    return {id, replacedFailure()};
  }
  notifyChange();

  // Comes last because sending works by thread id and needs the registered session, and mu_ must
  // be free by then. When the send fails, the id still goes back and the session stays live.
  if (!TrimSpace(text).empty() || !parts.empty()) {
    auto sent = sendInternal(ctx, id, text, false, false, parts, nullptr);
    if (!sent) return {id, sent.error()};
  }
  return {id, std::nullopt};
}

CStatus Runtime::Resume(const agent::Ctx& ctx, std::string_view threadID, std::string_view cwd,
                        std::string_view model, std::string_view effort, bool skipPermissions) {
  // One resume per thread at a time: a second caller waits for the first
  // and finds the thread live, or makes its own attempt after a failure.
  std::optional<jsonrpc::Signal> mine;
  // Each round either claims the thread or picks up another caller's signal to wait on. After a
  // wait it looks again, as the other resume may have failed.
  while (!mine) {
    std::optional<jsonrpc::Signal> other;
    {
      std::lock_guard lk(mu_);
      // An already live thread is a success as it stands; the given model, effort and permissions
      // are not applied to it.
      if (sessions_.contains(threadID)) return {};
      if (auto it = resuming_.find(threadID); it != resuming_.end()) {
        other = it->second;
      } else {
        mine.emplace();
        // Claimed under the same lock as the two lookups above; otherwise two callers could both
        // find no entry and resume the thread twice.
        resuming_.emplace(std::string(threadID), *mine);
      }
    }
    // A failed wait ends this caller only, reported as cancelled when a stop was requested and as
    // a timeout otherwise. The resume it waited for goes on.
    if (other && !other->WaitCtx(ctx))
      return std::unexpected(ClientError(ctx.stop.stop_requested()
                                             ? Error(Code::kCanceled, "context canceled")
                                             : Error(Code::kTimeout, "context deadline exceeded")));
  }
  // Runs on every return below, so waiters wake after failures too. The entry is erased before the
  // signal fires: a waiter woken earlier could find the spent signal again and loop on it. The
  // destructor takes mu_, so no return may reach it with that lock still held.
  struct done {
    Runtime* rt;
    std::string id;
    jsonrpc::Signal sig;
    ~done() {
      {
        std::lock_guard lk(rt->mu_);
        if (auto it = rt->resuming_.find(id); it != rt->resuming_.end() && it->second == sig)
          rt->resuming_.erase(it);
      }
      sig.Fire();
    }
  } finish{this, std::string(threadID), *mine};

  // Model and effort are settled in order: the caller's, the saved preference, then whatever the
  // app-server answers.
  std::string wantModel(model), wantEffort(effort);
  auto stored = effectivePrefs(threadID);
  bool explicitFast = false, fast = false;
  if (stored.found) {
    if (wantModel.empty()) wantModel = stored.prefs.model;
    if (wantEffort.empty()) wantEffort = stored.prefs.effort;
    if (stored.prefs.fastSet) {
      explicitFast = true;
      fast = stored.prefs.fast;
    }
  }
  // Without an explicit choice, a thread that last ran fast stays fast.
  if (!explicitFast)
    if (auto u = UsageFromRollout(threadID); u && u->Fast) explicitFast = fast = true;
  bool supported = true;
  if (fast) {
    auto [known, sup] = cachedModelSupportsFast(wantModel);
    supported = !known || sup;
  }
  auto client = ensureClient(ctx);
  if (!client) return std::unexpected(client.error());

  ThreadResumeParams p;
  p.threadId = std::string(threadID);
  p.cwd = std::string(cwd);
  p.model = wantModel;
  // Set whenever a choice exists, even a negative one. A stored "not fast", or fast on a model
  // known not to support it, is present but not Valid; with no choice at all the field is left
  // out.
  if (explicitFast) p.serviceTier = NullableString{"fast", fast && supported};
  p.effort = wantEffort;
  std::tie(p.sandbox, p.approvalPolicy) = policy(skipPermissions);
  p.excludeTurns = true;
  p.config = jsx::Obj(
      {{"shell_environment_policy",
        jsx::Obj({{"set", jsx::Obj({{"VESK_SESSION_ID", std::string(threadID)}})}})}});
  ThreadResumeResult out;
  if (auto res = (*client)->ThreadResume(bounded(ctx, callKind::thread), p, out); !res)
    return std::unexpected(res.error());

  auto st = std::make_shared<sessionState>();
  st->id = std::string(threadID);
  st->cwd = cwd.empty() ? out.cwd : std::string(cwd);
  st->model = wantModel.empty() ? out.model : wantModel;
  st->effort = wantEffort.empty() ? out.reasoningEffort : wantEffort;
  std::string tier = out.serviceTier;
  if (tier.empty()) tier = jsx::Str(jsx::Get(out.thread, "serviceTier"));
  const bool sentTier = p.serviceTier.has_value();
  // The tier read back overrides the one sent: after asking for fast, an answer of "default" gives
  // false, while an empty answer keeps the request's true.
  bool isFast = !tier.empty() ? isFastTier(tier) : (sentTier && p.serviceTier->Valid);
  auto [known, sup] = cachedModelSupportsFast(st->model);
  st->fast = isFast && !(known && !sup);
  st->fastTouched = sentTier || !tier.empty();
  st->skipPermissions = skipPermissions;
  st->changed = std::chrono::system_clock::now();
  st->stream = newStream();
  {
    std::lock_guard lk(mu_);
    // As in Create, the check and the registration share one lock. Here a replaced client leaves
    // neither session nor preferences behind, so the caller can simply resume again.
    if (client_ != *client) {
      st->stream->Close();
      return std::unexpected(replacedFailure());
    }
    sessions_[st->id] = st;
    savedPrefs_[st->id] = sessionPrefs{st->model, st->effort, st->fast, true};
  }
  if (stored.found) {
    const auto& s = stored.prefs;
    // An empty stored field expresses no wish and cannot differ, and case is ignored: "High"
    // against "high" writes nothing. A model the app-server substituted does differ and is saved.
    const bool differs = (!s.model.empty() && AsciiLower(s.model) != AsciiLower(st->model)) ||
                         (!s.effort.empty() && AsciiLower(s.effort) != AsciiLower(st->effort)) ||
                         (s.fastSet && s.fast != st->fast);
    if (differs) persistPrefs(st->id, st->model, st->effort, st->fast, s.fastSet);
  }
  notifyChange();
  return {};
}

// Takes the session out of the map first, then saves its usage, closes its stream and tells the
// app-server. A second call finds no session and returns before any of that.
void Runtime::Close(std::string_view threadID) {
  std::shared_ptr<sessionState> st;
  std::shared_ptr<Client> client;
  {
    std::lock_guard lk(mu_);
    if (auto it = sessions_.find(threadID); it != sessions_.end()) {
      st = it->second;
      sessions_.erase(it);
    }
    client = client_;
    // Follows the erase, so the session being closed no longer counts as live, and runs even when
    // none was found.
    scheduleIdleStopLocked();
  }
  if (!st) return;
  // Read outside mu_, which is taken again just to store the result; the usage thus outlives the
  // session.
  if (auto u = st->snapshot(0).Usage()) {
    std::lock_guard lk(mu_);
    savedUsage_[st->id] = std::move(*u);
  }
  if (st->stream) st->stream->Close();
  // Uses the client seen when the session was removed. The call is best effort: its result is
  // dropped, and the thread counts as closed here either way.
  if (client) {
    auto p = jsx::Obj({{"threadId", std::string(threadID)}});
    (void)client->conn().Call(agent::Ctx::Background().WithTimeout(kUnsubscribeDeadline),
                              "thread/unsubscribe", jsx::Marshal(p).value_or("{}"), nullptr);
  }
  notifyChange();
}

// Only asks the app-server; no session is opened and no change is announced. The caller's own
// context limits the call.
CStatus Runtime::Unarchive(const agent::Ctx& ctx, std::string_view threadID) {
  auto client = ensureClient(ctx);
  if (!client) return std::unexpected(client.error());
  auto p = jsx::Obj({{"threadId", std::string(threadID)}});
  auto res = (*client)->conn().Call(ctx, "thread/unarchive", jsx::Marshal(p).value_or("{}"), nullptr);
  if (!res) return std::unexpected(ClientError(res.error()));
  return {};
}

CStatus Runtime::SyncTitle(const agent::Ctx& ctx, std::string_view threadID,
                           std::string_view title) {
  // Without a title, or when no Codex command can be resolved, there is nothing to sync. That is a
  // success, so a rename does not fail for lack of Codex, and no client is started.
  if (title.empty() || !ResolveCommandPlan({})) return {};
  auto client = ensureClient(ctx);
  if (!client) return std::unexpected(client.error());
  auto p = jsx::Obj({{"threadId", std::string(threadID)}, {"name", std::string(title)}});
  auto res = (*client)->conn().Call(ctx, "thread/name/set", jsx::Marshal(p).value_or("{}"), nullptr);
  if (!res) return std::unexpected(ClientError(res.error()));
  return {};
}

}  // namespace vesk::codex
