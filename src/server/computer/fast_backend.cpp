#include "server/computer/fast_backend.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "agent/caps.h"
#include "base/log.h"
#include "base/strings.h"
#include "server/state/registry.h"

namespace vesk::server {

using computer::Scope;
using namespace std::chrono_literals;

namespace {

constexpr auto kPollTick = 25ms;
constexpr auto kInterruptDeadline = 1500ms;
constexpr auto kShutdownDeadline = 3s;
constexpr size_t kReplyCodePoints = 48;

std::string trimmed(std::string_view s) { return std::string(TrimSpace(s)); }
std::string lowered(std::string_view s) { return AsciiLower(TrimSpace(s)); }
bool blank(std::string_view s) { return TrimSpace(s).empty(); }

// The first `n` code points of valid UTF-8 text, and whether it had more.
std::pair<std::string, bool> cutCodePoints(std::string_view s, size_t n) {
  size_t i = 0, count = 0;
  while (i < s.size()) {
    if (count == n) return {std::string(s.substr(0, i)), true};
    const unsigned char c = static_cast<unsigned char>(s[i]);
    i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    ++count;
  }
  return {std::string(s), false};
}

std::string displayNameOf(std::string_view kind, std::string_view providerName) {
  if (!blank(providerName)) return trimmed(providerName);
  if (kind == "agy") return "Antigravity";
  if (kind == "claude") return "Claude Code";
  if (kind == "codex") return "Codex";
  if (kind == "codebuddy") return "WorkBuddy";
  return std::string(kind);
}

}  // namespace

// A queue of one wake signal: a signal already waiting absorbs further ones.
struct subscriptionFastBackend::wakeQueue {
  std::mutex mu;
  std::condition_variable_any cv;
  bool signalled = false;  // guarded by mu
  void Signal() {
    {
      std::lock_guard lk(mu);
      signalled = true;
    }
    cv.notify_all();
  }
};

struct subscriptionFastBackend::hotFastWorker {
  std::string domain, kind, model, effort;
  bool fast = false;
  std::string sid;
  std::unique_ptr<fastRuntimeDriver> driver;
  std::shared_ptr<wakeQueue> wake;
  std::string dir;
  uint64_t idleGen = 0;             // guarded by the backend's stateMu_
  std::function<void()> idleStop;   // guarded by the backend's stateMu_
};

// One thread for every real idle timer, sleeping until the earliest. It
// starts with the first timer: a service whose fast model never ran has none.
struct subscriptionFastBackend::timers {
  std::mutex mu;
  std::condition_variable_any cv;
  uint64_t nextID = 0;                                                                       // guarded by mu
  std::multimap<std::chrono::steady_clock::time_point, std::pair<uint64_t, std::function<void()>>> due;  // guarded by mu
  std::jthread thread;  // guarded by mu; last, so it ends before the rest

  void startLocked() {
    thread = std::jthread([this](std::stop_token st) {
      std::unique_lock lk(mu);
      while (!st.stop_requested()) {
        if (due.empty()) {
          cv.wait(lk, st, [&] { return !due.empty(); });
          continue;
        }
        auto first = due.begin()->first;
        if (cv.wait_until(lk, st, first, [&] { return due.empty() || due.begin()->first < first; })) continue;
        if (st.stop_requested()) break;
        auto it = due.begin();
        if (it->first > std::chrono::steady_clock::now()) continue;
        auto fn = std::move(it->second.second);
        due.erase(it);
        lk.unlock();
        fn();
        lk.lock();
      }
    });
  }
  std::function<void()> arm(std::chrono::milliseconds d, std::function<void()> fn, std::weak_ptr<timers> self) {
    uint64_t id;
    {
      std::lock_guard lk(mu);
      id = ++nextID;
      due.emplace(std::chrono::steady_clock::now() + d, std::make_pair(id, std::move(fn)));
      if (!thread.joinable()) startLocked();
    }
    cv.notify_all();
    return [self, id] {
      auto t = self.lock();
      if (!t) return;
      std::lock_guard lk(t->mu);
      for (auto it = t->due.begin(); it != t->due.end(); ++it)
        if (it->second.first == id) {
          t->due.erase(it);
          return;
        }
    };
  }
};

subscriptionFastBackend::subscriptionFastBackend(FastBackendOptions o)
    : base_(blank(o.home) ? std::string() : trimmed(o.home) + "/computer-fast-ws"),
      idleTTL_(o.idleTTL),
      factory_(o.factory ? std::move(o.factory) : fastDriverFactory(defaultFastDriverFactory)),
      timer_(std::move(o.timer)),
      providers_(std::move(o.providers)) {
  if (!timer_) timers_ = std::make_shared<timers>();
  // Folders a crash left behind hold copies of sign-in files: none may stay.
  if (!base_.empty()) {
    std::error_code ec;
    if (std::filesystem::exists(base_, ec)) {
      std::filesystem::remove_all(base_, ec);
      if (ec) Log(fmt::format("快速模型：清理残留工作目录失败：{}", ec.message()));
    }
  }
}

subscriptionFastBackend::~subscriptionFastBackend() {
  if (timers_) {
    std::jthread running;
    {
      std::lock_guard lk(timers_->mu);
      running = std::move(timers_->thread);
    }
    // Joined outside the lock: the thread takes it to end.
    if (running.joinable()) {
      running.request_stop();
      running.join();
    }
  }
  ResetHotSession();
}

std::optional<Error> subscriptionFastBackend::acquireRun(const Scope& scope) {
  std::unique_lock lk(runMu_);
  if (!scope.WaitUntil(runCv_, lk, Scope::Clock::time_point::max(), [&] { return !running_; }))
    return scope.Cause().value_or(computer::ErrCanceled());
  running_ = true;
  return std::nullopt;
}

void subscriptionFastBackend::releaseRun() {
  {
    std::lock_guard lk(runMu_);
    running_ = false;
  }
  runCv_.notify_all();
}

std::vector<computerapi::FastModelAgentInfo> subscriptionFastBackend::Catalog(const Scope& scope) {
  std::vector<computerapi::FastModelAgentInfo> out;
  if (!providers_.named) return out;
  const agent::Ctx ctx = scope.Ctx();
  for (std::string_view kind : {"agy", "claude", "codex", "codebuddy"}) {
    agent::Provider* p = providers_.named(kind);
    if (!p) continue;
    computerapi::FastModelAgentInfo a;
    a.Kind = std::string(kind);
    a.Disabled = providers_.disabled && providers_.disabled(kind);
    a.Name = displayNameOf(kind, ProviderDisplayName(p));
    if (a.Disabled) {
      a.Status = "未接入";
      if (auto* pc = agent::As<agent::PassiveCheckProvider>(p)) {
        agent::CheckCard card = pc->PassiveCheckCard();
        a.Installed = card.Installed;
        a.LoggedIn = card.LoggedIn;
      }
    } else if (auto* cp = agent::As<agent::CheckProvider>(p)) {
      agent::CheckCard card = cp->CheckCard(ctx);
      a.Installed = card.Installed;
      a.LoggedIn = card.LoggedIn;
      a.Status = card.Status;
      if (!blank(card.Name)) a.Name = card.Name;
    } else {
      agent::Info info = p->Info(ctx);
      a.Installed = a.LoggedIn = info.CanCreate;
      if (!blank(info.Name)) a.Name = info.Name;
    }
    a.Available = !a.Disabled && a.Installed && a.LoggedIn;
    if (a.Status.empty()) a.Status = !a.Installed ? "未安装" : a.LoggedIn ? "已登录可用" : "未登录";
    if (!a.Disabled) {
      if (auto models = p->Models(ctx)) {
        for (const commands::Option& m : models->models)
          a.Models.push_back({.Value = m.value,
                              .Label = m.label,
                              .Provider = m.provider,
                              .Cost = m.cost,
                              .Hidden = m.hidden,
                              .Efforts = m.efforts,
                              .Fast = m.fast});
        for (const commands::Option& e : models->efforts)
          if (!e.hidden) a.Efforts.push_back({.Value = e.value, .Label = e.label});
      }
    }
    out.push_back(std::move(a));
  }
  return out;
}

void subscriptionFastBackend::ResetHotSession() {
  std::map<std::string, WorkerPtr, std::less<>> old;
  {
    std::lock_guard lk(stateMu_);
    old.swap(hot_);
    ++resetGen_;
  }
  for (auto& [_, w] : old) closeWorker(w);
}

bool subscriptionFastBackend::SupportsFastMode(std::string_view agent) { return agent == "codex"; }

Result<std::string> subscriptionFastBackend::StreamTurn(const Scope& scope, const computer::FastTurnRequest& req,
                                                        const LineFn& onLine) {
  TurnResult r = streamTurn(scope, onLine, "computer", req.Agent, req.Model, req.Effort, req.Fast, req.Prompt,
                            req.ImagePath);
  if (r.error) return Fail(std::move(*r.error));
  return r.text;
}

subscriptionFastBackend::TurnResult subscriptionFastBackend::StreamFastTurn(
    const Scope& scope, std::string_view business, std::string_view agent, std::string_view model,
    std::string_view effort, bool fast, std::string_view prompt, std::string_view imagePath, const LineFn& onLine) {
  return streamTurn(scope, onLine, business, agent, model, effort, fast, prompt, imagePath);
}

computer::FastTestOutcome subscriptionFastBackend::TestConnection(const Scope& scope, std::string_view agent,
                                                                  std::string_view model, std::string_view effort,
                                                                  bool fast) {
  const auto start = std::chrono::steady_clock::now();
  TurnResult r = streamTurn(scope, nullptr, "probe", agent, model, effort, fast, kFastProbePrompt, "");
  computer::FastTestOutcome out;
  out.latencyMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  if (r.error) {
    out.error = std::move(r.error);
    return out;
  }
  auto [head, more] = cutCodePoints(TrimSpace(r.text), kReplyCodePoints);
  out.reply = more ? head + "…" : head;
  return out;
}

subscriptionFastBackend::TurnResult subscriptionFastBackend::streamTurn(
    const Scope& scope, const LineFn& onLine, std::string_view businessIn, std::string_view agentIn,
    std::string_view modelIn, std::string_view effortIn, bool fast, std::string_view promptIn,
    std::string_view imagePath) {
  if (auto e = acquireRun(scope)) return {{}, std::move(*e)};
  struct releaser {
    subscriptionFastBackend* b;
    ~releaser() { b->releaseRun(); }
  } release{this};
  if (scope.Done()) return {{}, scope.Cause().value_or(computer::ErrCanceled())};

  const std::string business = lowered(businessIn), kind = lowered(agentIn);
  const std::string model = trimmed(modelIn), effort = trimmed(effortIn), prompt(promptIn);
  if (kind.empty()) return {{}, Error(Code::kInvalid, std::string(kFastNoAgent))};
  if (business != "probe" && business != "computer" && business != "browser")
    return {{}, Error(Code::kInvalid, fmt::format("未知的快速模型业务：{}", business))};

  std::vector<agent::Part> parts;
  if (!blank(imagePath)) parts = {{.Text = prompt}, {.Image = trimmed(imagePath)}};

  uint64_t gen = 0, idleGen = 0;
  WorkerPtr w;
  {
    std::lock_guard lk(stateMu_);
    gen = resetGen_;
    if (auto it = hot_.find(business); it != hot_.end()) {
      w = it->second;
      idleGen = ++w->idleGen;
      if (w->idleStop) std::exchange(w->idleStop, nullptr)();
    }
  }
  if (w) {
    bool keep = w->kind == kind && w->model == model && w->effort == effort && w->fast == fast;
    if (keep) {
      FastSessionStatus st = w->driver->Status(w->sid);
      keep = st.found && st.state == "idle";
    }
    if (!keep) {
      reclaim(w, idleGen);
      w = nullptr;
    }
  }

  const agent::Ctx ctx = scope.Ctx();
  for (int attempt = 0;; ++attempt) {
    TurnResult res;
    if (w) {
      w->driver->ClearLastTurnText(w->sid);
      if (vesk::Status st = w->driver->Send(ctx, w->sid, prompt, parts); !st) res.error = st.error();
    } else {
      auto started = startWorker(scope, business, kind, model, effort, fast, prompt, parts);
      if (!started) return {{}, started.error()};
      w = *started;
      bool changed = false;
      {
        std::lock_guard lk(stateMu_);
        if (resetGen_ != gen) {
          changed = true;
        } else {
          hot_[business] = w;
        }
      }
      if (changed) {
        closeWorker(w);
        return {{}, Error(Code::kCanceled, std::string(kFastConfigChanged))};
      }
    }
    if (!res.error) res = consumeStreamingTurn(scope, w, onLine);
    if (!res.error && blank(res.text)) res.error = Error(Code::kUnavailable, std::string(kFastNoReply));
    if (!res.error) {
      scheduleIdleReclaim(w);
      return res;
    }
    uint64_t g;
    {
      std::lock_guard lk(stateMu_);
      g = w->idleGen;
    }
    const bool removed = reclaim(w, g);
    if (removed && attempt == 0 && blank(res.text) && !scope.Done()) {
      w = nullptr;
      continue;
    }
    return res;
  }
}

Result<subscriptionFastBackend::WorkerPtr> subscriptionFastBackend::startWorker(
    const Scope& scope, const std::string& business, const std::string& kind, const std::string& model,
    const std::string& effort, bool fast, const std::string& prompt, const std::vector<agent::Part>& parts) {
  if (base_.empty()) return Fail(Code::kUnavailable, "快速模型工作目录不可用");
  std::error_code ec;
  std::filesystem::create_directories(base_, ec);
  if (ec) return Fail(Code::kIO, fmt::format("创建快速模型工作目录失败：{}", ec.message()));
  if (::chmod(base_.c_str(), 0700) != 0) return Fail(Error::FromErrno("chmod " + base_, errno));
  std::string tmpl = base_ + "/" + business + "-XXXXXX";
  if (!::mkdtemp(tmpl.data())) return Fail(Error::FromErrno("mkdtemp", errno));
  const std::string dir = tmpl;
  const std::string work = dir + "/work";
  if (::mkdir(work.c_str(), 0700) != 0) {
    Error e = Error::FromErrno("mkdir " + work, errno);
    std::filesystem::remove_all(dir, ec);
    return Fail(std::move(e));
  }

  auto wake = std::make_shared<wakeQueue>();
  auto driver = factory_(kind, dir, [wake] { wake->Signal(); });
  if (!driver) {
    std::filesystem::remove_all(dir, ec);
    return Fail(driver.error());
  }
  auto w = std::make_shared<hotFastWorker>();
  w->domain = business;
  w->kind = kind;
  w->model = model;
  w->effort = effort;
  w->fast = fast;
  w->driver = std::move(*driver);
  w->wake = std::move(wake);
  w->dir = dir;
  auto sid = w->driver->Create(scope.Ctx(), work, model, effort, prompt, parts, fast);
  if (!sid) {
    closeWorker(w);
    return Fail(sid.error());
  }
  w->sid = *sid;
  return w;
}

subscriptionFastBackend::TurnResult subscriptionFastBackend::consumeStreamingTurn(const Scope& scope,
                                                                                  const WorkerPtr& w,
                                                                                  const LineFn& onLine) {
  std::string seen;
  size_t offset = 0;
  bool stopped = false;
  FastSessionStatus st;
  for (;;) {
    std::string cur = w->driver->StreamText(w->sid);
    if (cur.size() > seen.size()) {
      seen = std::move(cur);
      while (!stopped && onLine) {
        const size_t nl = seen.find('\n', offset);
        if (nl == std::string::npos) break;
        std::string_view line(seen.data() + offset, nl - offset);
        if (line.ends_with('\r')) line.remove_suffix(1);
        offset = nl + 1;
        if (!onLine(line)) stopped = true;
      }
    }
    st = w->driver->Status(w->sid);
    if (!st.found || st.state != "busy") break;

    {
      std::unique_lock lk(w->wake->mu);
      scope.WaitUntil(w->wake->cv, lk, Scope::Clock::now() + kPollTick, [&] { return w->wake->signalled; });
      w->wake->signalled = false;
    }
    if (scope.Done()) {
      w->driver->Interrupt(agent::Ctx::Background().WithTimeout(kInterruptDeadline), w->sid);
      return {seen, scope.Cause().value_or(computer::ErrCanceled())};
    }
  }
  std::string text = w->driver->LastTurnText(w->sid);
  if (text.size() <= seen.size()) text = seen;
  if (!st.errorText.empty()) return {text, Error(Code::kUnavailable, st.errorText)};
  if (st.found && st.state == "idle") {
    flushTrailingLine(text, offset, stopped, onLine);
    return {text, std::nullopt};
  }
  return {text, Error(Code::kUnavailable, std::string(kFastConnectionLost))};
}

void flushTrailingLine(std::string_view text, size_t offset, bool stopped,
                       const subscriptionFastBackend::LineFn& onLine) {
  if (stopped || !onLine || offset >= text.size()) return;
  std::string_view rest = text.substr(offset);
  for (;;) {
    const size_t nl = rest.find('\n');
    std::string_view piece = rest.substr(0, nl);
    if (piece.ends_with('\r')) piece.remove_suffix(1);
    if (!blank(piece) && !onLine(piece)) return;
    if (nl == std::string_view::npos) return;
    rest.remove_prefix(nl + 1);
  }
}

void subscriptionFastBackend::scheduleIdleReclaim(const WorkerPtr& w) {
  std::lock_guard lk(stateMu_);
  auto it = hot_.find(w->domain);
  if (it == hot_.end() || it->second != w || idleTTL_ <= 0ms) return;
  const uint64_t g = w->idleGen;
  std::weak_ptr<hotFastWorker> weak = w;
  auto fire = [this, weak, g] {
    if (auto p = weak.lock()) reclaim(p, g);
  };
  w->idleStop = timer_ ? timer_(idleTTL_, std::move(fire)) : timers_->arm(idleTTL_, std::move(fire), timers_);
}

bool subscriptionFastBackend::reclaim(const WorkerPtr& w, uint64_t idleGen) {
  {
    std::lock_guard lk(stateMu_);
    auto it = hot_.find(w->domain);
    if (it == hot_.end() || it->second != w || w->idleGen != idleGen) return false;
    hot_.erase(it);
  }
  closeWorker(w);
  return true;
}

void subscriptionFastBackend::closeWorker(const WorkerPtr& w) {
  std::function<void()> stop;
  {
    std::lock_guard lk(stateMu_);
    stop = std::exchange(w->idleStop, nullptr);
  }
  if (stop) stop();
  if (w->driver) w->driver->Shutdown(agent::Ctx::Background().WithTimeout(kShutdownDeadline));
  std::error_code ec;
  if (!w->dir.empty()) std::filesystem::remove_all(w->dir, ec);
}

}  // namespace vesk::server
