// The service object: construction in the order the service needs its parts,
// `Run` with its entries and background tasks, and the stop operation.
#include "server/server.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <set>

#include "base/safe.h"
#include "base/tasks.h"
#include "browser/manager.h"
#include "browser/pool.h"
#include "computer/manager.h"
#include "config/config.h"
#include "config/files.h"
#include "files/paste.h"
#include "localipc/localipc.h"
#include "server/agents/agent_install.h"
#include "server/agents/cli_upgrade.h"
#include "server/agents/doctor.h"
#include "server/agents/onboard.h"
#include "server/state/events.h"
#include "server/state/history.h"
#include "server/core/host.h"
#include "server/group/box.h"
#include "server/group/direct_api.h"
#include "server/group/group_gates.h"
#include "server/group/group_life.h"
#include "server/group/join_api.h"
#include "server/core/net.h"
#include "server/group/pairing_api.h"
#include "server/group/push.h"
#include "server/group/tunnel.h"
#include "server/group/tunnel_sync.h"
#include "server/sessions/sessions_api.h"
#include "server/state/registry.h"
#include "server/agents/builtin.h"
#include "server/agents/sleep.h"
#include "server/browser/browser_api.h"
#include "server/computer/computer_api.h"
#include "server/computer/fast_backend.h"
#include "server/power/part.h"
#include "server/input/input.h"
#include "server/search/preview.h"
#include "server/state/profile.h"
#include "server/search/search.h"
#include "server/server_state.h"
#include "server/sessions/handoff.h"
#include "server/sessions/shell_cmd.h"
#include "osutil/procgroup.h"
#include "server/files/dirs.h"
#include "server/files/tickets.h"
#include "server/files/upload.h"
#include "server/state/watch.h"
#include "server/p2p/p2p.h"
#include "server/update/updater.h"
#include "server/voice/part.h"
#include "usage/usage.h"

namespace vesk::server {
namespace {

std::string OwnExecutable() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  buf[n] = '\0';
  char resolved[PATH_MAX];
  if (realpath(buf, resolved)) return resolved;
  return buf;
}

// A profile's browser as the input check uses it.
class BrowserManagerInput final : public BrowserInput {
 public:
  explicit BrowserManagerInput(std::shared_ptr<browser::Manager> m) : m_(std::move(m)) {}
  InputClaim BeginStreamInput(std::string_view owner, std::string_view stream, std::string_view target,
                              uint64_t seq) override {
    return m_->BeginStreamInput(owner, stream, target, seq);
  }
  Result<std::optional<bool>> SendInputToTarget(const agent::Ctx& ctx, std::string_view target,
                                                const jsx::List& events) override {
    std::vector<browser::InputEvent> list;
    list.reserve(events.size());
    for (const jsx::Value& v : events) list.push_back(TRY(browser::InputEventFromJSON(v)));
    browser::InputResult r = TRY(m_->SendInputToTarget(ctx, target, list));
    if (!r.HasEditable) return std::optional<bool>();
    return std::optional<bool>(r.Editable);
  }

 private:
  std::shared_ptr<browser::Manager> m_;
};

// Work that comes every few seconds or rarer shares one thread: each job
// runs under its own guard once `first` has passed after the start, then
// again `every` after it last ended. A job that may wait long (on the
// network, on a process) runs `aside`, on a thread that comes with it and
// leaves a few seconds after, so the others keep their times; it is not run
// again before its last run ended.
struct Periodic {
  std::string_view name;
  std::chrono::steady_clock::duration first, every;
  std::function<void()> run;
  bool aside = false;
};
void RunPeriodic(std::vector<Periodic> jobs, std::stop_token st) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  std::mutex mu;
  std::condition_variable_any cv;
  std::vector<Clock::time_point> due;  // guarded by mu
  for (const Periodic& j : jobs) due.push_back(start + j.first);
  std::vector<char> running(jobs.size(), 0);  // guarded by mu
  uint64_t ended = 0;                         // aside runs that ended; guarded by mu
  WorkerPool aside(static_cast<int>(jobs.size()), std::chrono::seconds(5));
  while (!st.stop_requested() && !jobs.empty()) {
    {
      std::unique_lock lock(mu);
      const uint64_t seen = ended;
      cv.wait_until(lock, st, *std::ranges::min_element(due), [&] { return ended != seen; });
      if (st.stop_requested()) break;
    }
    for (size_t i = 0; i < jobs.size() && !st.stop_requested(); ++i) {
      std::unique_lock lock(mu);
      if (Clock::now() < due[i] || running[i]) continue;
      if (jobs[i].aside) {
        running[i] = 1;
        due[i] = Clock::time_point::max();  // set again when the run ends
        aside.Submit([&, i] {
          Safe(jobs[i].name, jobs[i].run);
          std::lock_guard done(mu);
          running[i] = 0;
          due[i] = Clock::now() + jobs[i].every;
          ++ended;
          cv.notify_all();
        });
        continue;
      }
      lock.unlock();
      Safe(jobs[i].name, jobs[i].run);
      lock.lock();
      due[i] = Clock::now() + jobs[i].every;
    }
  }
  aside.Stop();
}

// "预热提供方模型与额度": once after start, every provider whose kind is not
// disabled prepares its models and quotas, told whether an active session
// of its kind exists (no kind is Claude Code's). The stop operation does
// not wait for it; the service object's end does.
void WarmProviders(Server::State& s) {
  std::vector<std::string> disabled = DisabledAgents(s);
  std::set<std::string, std::less<>> active;
  for (const sessions::Item& item : s.list->All())
    if (item.archived <= 0) active.insert(item.agent.empty() ? std::string("claude") : item.agent);
  std::vector<std::pair<std::shared_ptr<agent::Provider>, bool>> warm;
  for (const auto& p : s.providers) {
    std::string kind = p->Kind();
    if (std::find(disabled.begin(), disabled.end(), kind) == disabled.end()) warm.emplace_back(p, active.contains(kind));
  }
  s.tasks.push_back({.name = "预热提供方模型与额度", .awaited = false, .thread = std::jthread([warm = std::move(warm)] {
                       for (const auto& [p, hasSessions] : warm)
                         Safe("预热提供方模型与额度", [&] { p->Warmup(hasSessions); });
                     })});
}

std::string JoinHostPort(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

}  // namespace

void InstallLogSink() {
  static std::once_flag once;
  std::call_once(once, [] {
    SetLogSink([](std::string_view line) {
      static std::mutex mu;
      RecordDoctorLog(line);
      std::lock_guard lock(mu);
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fputc('\n', stdout);
      std::fflush(stdout);
    });
  });
}

// ---- construction -----------------------------------------------------------

Server::Server(std::unique_ptr<State> s) : s_(std::move(s)) {}

Server::State::~State() {
  DropUpdater(*this);  // its tasks call the providers and the overview
  shelf.reset();  // its delayed closes call the providers
  std::vector<std::unique_ptr<PromptCheck>> running;
  {
    std::lock_guard lock(checksMu);
    running.swap(checks);
  }
  running.clear();  // joins them
  tasks.clear();    // stops and joins them
  providerByKind.clear();
  providers.clear();
}

Result<std::unique_ptr<Server>> Server::New(std::shared_ptr<config::Config> cfg, ListenOptions listen) {
  InstallLogSink();
  auto s = std::make_unique<State>();
  s->listen = std::move(listen);
  s->cfg = std::move(cfg);
  // The route tables are indexed before anything else; a duplicate is a
  // programming error that stops start-up.
  s->routes = TRY(Routes::Build(ApiRoutes(), SessionRoutes()));
  InstallOverviewRoutes(s->routes);
  InstallSessionRoutes(s->routes);
  InstallReadRoutes(s->routes);
  InstallReportRoutes(s->routes);
  InstallSearchRoutes(s->routes);
  InstallInputRoutes(s->routes);
  InstallComputerRoutes(s->routes);
  InstallProfileRoutes(s->routes);
  InstallTicketRoutes(s->routes);
  InstallDirsRoutes(s->routes);
  InstallCLIUpgradeRoutes(s->routes);
  InstallUpdateRoutes(s->routes);
  InstallHandoffRoutes(s->routes);
  InstallAgentRoutes(s->routes);
  InstallPowerRoutes(s->routes);
  InstallBrowserRoutes(s->routes);
  InstallP2PRoutes(s->routes);
  InstallPairing(*s);
  InstallRelayRoutes(*s);
  InstallJoin(*s);
  InstallBoxForward(*s);
  InstallGroupRoutes(*s);
  InstallVoiceRoutes(*s);

  // The parts of the service, in the order each needs the ones before it.
  // A `Later` member is filled when its subsystem lands.
  //  1. the file service                                   (fileService)
  s->fileService = files::New(config::Home());
  s->fileService->SetUploadCaps(UploadCapsOf(SharedUploadLimits()));
  s->files.eligible = [](std::string_view path) { return files::Eligible(path); };
  //  2. the stamp stores seen, reported, done, touched     (seen, ...)
  s->seen = NewStamps("seen.json");
  s->reported = NewStamps("reported.json");
  s->done = NewStamps("done.json");
  s->touched = NewStamps("touched.json");
  //  3. the hook tracker, the event signal; the restart signal is ready
  s->hooks = std::make_unique<hooks::Tracker>();
  s->stream = std::make_unique<hooks::Tracker>();
  s->events = NewEventHub(*s);
  s->talk = std::make_shared<TalkSearch>();
  s->input = std::make_shared<InputTargets>();
  //  4. the disabled-agents store, reports, usage samples  (disabledAgents, ...)
  {
    s->disabledStore = std::make_unique<DisabledAgentsStore>(config::Home());
    DisabledAgentsStore* d = s->disabledStore.get();
    s->disabledAgents.list = [d] { return d->List(); };
    s->reports = std::make_unique<Reports>();
    State* sp = s.get();
    s->markReported = [sp](std::vector<Row>& rows, const std::map<std::string, live::Session>& live) {
      MarkReported(*sp, rows, live);
    };
    // A deleted session leaves the conversation index and the idle-sleep
    // bookkeeping, which live in the areas above the delete action.
    s->forgetDeleted = [sp](const std::vector<std::string>& ids) {
      {
        std::lock_guard lock(sp->sleeper.mu);
        for (const std::string& id : ids) {
          sp->sleeper.marks.erase(id);
          sp->sleeper.skip.erase(id);
        }
      }
      {
        // A session listed again under the id is read in full, not taken
        // for indexed because its history end matches.
        std::lock_guard lock(sp->talk->endsMu);
        for (const std::string& id : ids) sp->talk->ends.erase(id);
      }
      std::shared_ptr<talkindex::Index> index;
      {
        std::lock_guard lock(sp->talk->mu);
        index = sp->talk->index;
      }
      if (index)
        if (Status st = index->Remove(agent::Ctx::Background(), ids); !st)
          Log("从共享会话索引移除已删会话失败：" + st.error().message);
    };
  }
  //  5. session list, shell commands, error notes, order, session groups,
  //     pending groups, wakers                             (list, ...)
  {
    const std::string home = config::Home();
    s->list = sessions::New(home);
    s->order = sessions::NewOrder(home);
    s->groups = groups::New(home);
    s->shells = std::make_unique<ShellStore>(home + "/shell");
    s->errNotes = std::make_unique<ErrorNoteStore>();
    s->pending = std::make_unique<PendingGroups>();
    PendingGroups* pg = s->pending.get();
    s->pendingGrp.peek = [pg](std::string_view id) { return pg->Peek(id); };
    s->deferred = std::make_unique<DeferredHandoffStore>();
    s->profile = std::make_shared<ProfileStore>(home);
  }
  //  6. the archive shelf, the preview cache, the session tree
  s->previews = std::make_shared<PreviewCache>(s.get());
  s->tree = std::make_unique<Tree>(s->list.get());
  s->shelf = std::make_unique<ArchiveShelf>([st = s.get()](const std::string& root) { Shelve(*st, root); });
  //  7. providers: Claude Code, Antigravity, Codex, CodeBuddy (providers)
  if (s->listen.builtinProviders) TRY(RegisterProvider(*s, NewClaudeProvider(*s)));
  if (s->listen.builtinProviders) TRY(RegisterProvider(*s, NewAgyProvider(*s)));
  if (s->listen.builtinProviders) TRY(RegisterProvider(*s, NewCodexProvider(*s)));
  if (s->listen.builtinProviders) TRY(RegisterProvider(*s, NewCodeBuddyProvider(*s)));
  //  8. web files
  if (const char* web = std::getenv("VESK_WEB"); web && *web) {
    s->web = web;
  } else {
    s->webStatic = true;  // the built-in files are embedded with the web app
  }
  //  9. the program's own path
  s->exe = OwnExecutable();
  // 10. the host group                                     (group)
  TRY(BuildGroup(*s));
  s->hostForm = PlatformHostForm();
  // 11. the relay HTTP clients (relay, relayLong): made by BuildGroup, from the group's keys
  // 12. the relay enroller and its administration state    (enroll, relayAdmin)
  BuildRelay(*s);
  // 13. the profile store, traffic statistics              (profile)
  // 14. the voice service                                  (speech, voice)
  BuildVoice(*s);
  // 15. the computer manager and its fast-model backend     (computer, fastBackend)
  NewComputerManager(*s, config::Home());
  // 16. the browser pool and its local CDP proxy           (browserPool, browser)
  // What the service last heard of the host's lock: the computer manager's
  // cached probe, else the power manager's status; neither probes.
  s->hostScreenLocked = [sp = s.get()] {
    return (sp->computer && sp->computer->IsScreenLocked()) || (sp->power && sp->power->Status().Locked);
  };
  s->noteRemoteActivity = [sp = s.get()] { NoteRemoteActivity(*sp); };
  s->relayScreenLocked = [sp = s.get()](bool locked, bool force) {
    if (sp->computer) sp->computer->SyncScreenLocked(locked);
    NotifyBrowserScreenLocked(*sp, locked, force);
  };
  // A host someone watches, or touched a moment ago, does not fall asleep
  // under them.
  s->remoteViewers = [sp = s.get()] {
    return (sp->computer && sp->computer->RemoteActive()) ||
           (sp->browserPool && sp->browserPool->HasVideoSubscribers());
  };
  // The browser's goal runs take their turns on our backend's "browser" worker.
  s->browserFastTurn = [](computer::FastAgentBackend& b, const computer::Scope& scope,
                          const computer::FastTurnRequest& req,
                          const std::function<bool(std::string_view)>& onLine) -> Result<std::string> {
    auto* own = dynamic_cast<subscriptionFastBackend*>(&b);
    if (!own) return b.StreamTurn(scope, req, onLine);
    auto r = own->StreamFastTurn(scope, "browser", req.Agent, req.Model, req.Effort, req.Fast, req.Prompt,
                                 req.ImagePath, onLine);
    if (r.error) return Fail(std::move(*r.error));
    return std::move(r.text);
  };
  BuildBrowser(*s, config::Home());
  s->input->browser = [sp = s.get()](std::string_view profile) -> Result<std::shared_ptr<BrowserInput>> {
    Resolved r = ResolveBrowserManager(*sp, nullptr, profile);
    if (!r.manager) return Fail(BrowserResolveError(r.status, r.error));
    return std::shared_ptr<BrowserInput>(std::make_shared<BrowserManagerInput>(std::move(r.manager)));
  };
  // 17. the paired-device store                            (devices)
  BuildDevices(*s);
  WirePush(*s);
  BuildRelaySync(*s);
  s->sync.directAddr = isDirectRemoteAddr;
  // 18. the tunnel ingress: `FeedTunnel`                   (ingress)
  // 19. group life, wiring and reconciling the group
  s->life.clearTickets = [fs = s->fileService.get()] { fs->ClearTickets(); };
  WireGroupLife(*s);
  // Remote sessions (peer links, input channels) end with the group life.
  s->input->groupLife = [sp = s.get()] { return GroupContext(*sp); };
  WireJoin(*s);
  // 20. the updater, the agent updater, the power manager  (update, cliUpdate, power)
  NewUpdater(*s);
  NewCLIUpdater(*s);
  s->cliUpdates = [sp = s.get()] { return CLIUpdatesSnapshot(*sp); };
  NewAgentInstallers(*s);
  BuildPower(*s);
  // 21. clean-up tasks for pasted pictures and expired uploads (the chores task of Run)
  return std::unique_ptr<Server>(new Server(std::move(s)));
}


// ---- run and stop -----------------------------------------------------------

namespace {

void RemoveLeftovers(const std::string& home, files::Files* uploads) {
  config::RemoveLeftoverTemps(home);
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(home, ec))
    if (e.is_directory(ec) && !e.is_symlink(ec)) config::RemoveLeftoverTemps(e.path().string());
  if (uploads)
    if (int n = uploads->RemoveUploadTemps(); n > 0) Logf("已清理 {} 个未传完的上传文件", n);
}

void StopSequence(Server::State& s) {
  auto step = [&](std::string_view name, const std::function<void()>& fn) {
    fn();
    std::lock_guard lock(s.stopMu);
    s.stopSteps.emplace_back(name);
  };
  step("restart broadcast", [&] {
    auto wait = s.restartBroadcastWait;
    if (wait == std::chrono::milliseconds(0)) wait = std::chrono::milliseconds(150);
    s.restarting.Broadcast(wait);
  });
  step("close servers", [&] {
    if (s.net) s.net->CloseHTTP();
  });
  step("close admin", [&] {
    if (s.net) {
      s.net->CloseAdmin();
      s.net->StopIO();
    }
    // The home's lock goes with its listener: a service started right
    // after this one stops must not find the channel taken.
    if (s.adminListener) s.adminListener->Close();
  });
  step("cancel tasks", [&] {
    s.tasksStop.request_stop();
    EndShellCommands();
    s.previews->Stop();
    StopEvents(s);
    std::lock_guard lock(s.groupLifeMu);
    if (s.groupLife) s.groupLife->request_stop();
  });
  step("close updater", [&] {  // the updater; the archive shelf
    CloseUpdater(s);
    s.shelf->StopAll();
  });
  step("wait tasks", [&] {
    for (Task& t : s.tasks)
      if (t.awaited && t.thread.joinable()) t.thread.join();
    s.agentTasks.Stop();
  });
  step("close group", [&] {  // the search index of this service; the host group
    {
      std::lock_guard lock(s.talk->mu);
      s.talk->index.reset();
    }
    if (s.hostGroup) s.hostGroup->Close();
    // The group life ended above: its refreshes end now, while what they
    // call (the voice service among it) is still there.
    std::vector<std::pair<std::shared_ptr<UsageCache::Done>, std::jthread>> refreshes;
    {
      std::lock_guard lock(s.sync.mu);
      refreshes.swap(s.sync.refreshes);
    }
    refreshes.clear();
  });
  // One deadline for the providers and the browsers after them: a slow one
  // leaves the later ones less time, and the stop never waits more than 4 s
  // for them all (a browser past it is killed).
  const agent::Ctx ctx = agent::Ctx::Background().WithTimeout(std::chrono::seconds(4));
  step("shutdown providers", [&] {
    // In registration order. Here rather than in their destructors, which a
    // daemon that lets the process end take the service never reaches.
    for (const auto& p : s.providers) Safe("关闭 Agent", [&] { p->Shutdown(ctx); });
  });
  step("shutdown managers", [&] {  // peer links, browser pool, browser, computer, power
    s.links.Stop();
    ShutdownBrowser(s, ctx.deadline);
    ShutdownComputer(s);
    ClosePower(s);
  });
  s.running = false;
}

}  // namespace

Result<std::function<void()>> Server::Run(bool detached) {
  State& s = *s_;
  if (s.running || s.net) return Fail(Code::kExists, "服务已在运行");
  int port = s.listen.port >= 0 ? s.listen.port : s.cfg->Port();
  int tlsPort = s.listen.tlsPort >= 0 ? s.listen.tlsPort : s.cfg->TLSPort();
  std::string tlsHost = !s.listen.tlsHost.empty() ? s.listen.tlsHost : s.cfg->TLSHost();

  // Every connection and store takes a descriptor: use all the system grants.
  if (auto raised = RaiseOpenFileLimit(); !raised) Logf("无法提高文件描述符上限：{}", raised.error());

  State* sp = &s;
  NetOptions opt;
  opt.handle = [sp](Request& r, Reply& x) {
    try {
      Handle(*sp, r, x);
    } catch (const std::exception& e) {
      x.Fail(500, e.what());
    } catch (...) {
      x.Fail(500, "未知错误");
    }
  };
  opt.planBody = [sp](const Request& r) { return PlanBody(*sp, r); };
  opt.tlsName = [sp] { return sp->group.myName ? sp->group.myName() : std::string(); };
  // The host's own certificate from its TLS key, whose pin the pairing
  // strings and the group document carry.
  opt.hostCert = [sp](const std::string& name) -> Result<CertPem> {
    if (!sp->hostGroup) return Fail(Code::kUnavailable, "主机组未初始化");
    auto cert = sp->hostGroup->HostCert(name);
    if (!cert) return Fail(cert.error());
    return CertPem{.cert = cert->certPem, .key = cert->keyPem};
  };
  auto net = TRY(Net::New(std::move(opt)));

  // 1-2. The loopback listener, then the TLS listener.
  s.port = TRY(net->ListenLocal("127.0.0.1", port));
  auto bound = net->ListenTLS(tlsHost, tlsPort);
  if (!bound) return Fail(bound.error());  // `net` closes the loopback listener
  s.tlsPort = *bound;
  s.tlsAddr = JoinHostPort(tlsHost, s.tlsPort);

  // 3. The data home, owner-only.
  std::string home = config::Home();
  if (auto made = config::MakeDirs(home); !made) Logf("准备数据目录失败：{}", made.error());
  (void)config::ProtectPath(home);

  // 5. The admin socket; the service runs on without it, but never beside
  // another service of the same home (both would write the same stores).
  if (s.listen.adminSocket) {
    auto admin = localipc::Listen(home);
    if (!admin && admin.error().code == Code::kExists) return Fail(admin.error());
    if (!admin) {
      if (localipc::IsPathTooLong(admin.error()))
        Logf("数据目录的路径过长，本机命令行不可用：{}", localipc::Endpoint(home));
      else
        Logf("本机命令行的入口打不开：{}", admin.error());
    } else {
      auto owned = std::make_shared<localipc::Listener>(std::move(*admin));
      if (auto served = net->ServeAdmin(owned->ReleaseFd()); !served) {
        Logf("本机命令行的入口打不开：{}", served.error());
      } else {
        // The listener keeps the socket file and its lock until the stop
        // closes the admin entry.
        s.adminListener = owned;
      }
    }
  }
  // 6. What writers killed part-way left behind (the stores' temporary
  // files, uploads being received), before anything is served. Only the
  // sole service of the home may take the uploads' files: a service without
  // the home's lock leaves them to the hourly sweep.
  RemoveLeftovers(home, s.adminListener != nullptr ? s.fileService.get() : nullptr);
  // The start code is in the book before the first request can ask for one
  // of its own kind (which would replace it, or be replaced by it).
  std::optional<PairCode> startCode;
  if (!detached) startCode = NewCode(s, kCodeLocal);
  PrepareOverview(s);
  StartEvents(s);
  net->Start();
  s.net = std::move(net);
  s.running = true;
  {
    auto in = std::make_shared<tunnel::Ingress>();
    in->feed = [self = this](int fd) { return self->FeedTunnel(fd); };
    in->onConnect = [sp] {
      RaiseResync(*sp);
      RelayReady(*sp);
    };
    std::lock_guard lock(s.tunnel.mu);
    s.tunnel.ingress = std::move(in);
  }

  // 6. Background tasks start here, in their order, as their subsystems land.
  // Orphans of our children come to us (the chores below reap them).
  if (Status st = osutil::BecomeSubreaper(); !st) Log("服务：" + st.error().message);
  // The watch loop keeps the frame current and raises the alerts; it runs
  // each pass under its own guard.
  s.tasks.push_back({.name = "看会话状态", .awaited = true, .thread = std::jthread([sp](std::stop_token st) {
                       WatchLoop(*sp, st);
                     }, s.tasksStop.get_token())});

  StartPowerProbe(s);
  s.tasks.push_back({.name = "会话索引", .awaited = true, .thread = std::jthread([sp](std::stop_token st) {
                       Safe("会话索引", [&] { FollowTalk(*sp, st); });
                     }, s.tasksStop.get_token())});
  s.tasks.push_back({.name = "检查更新", .awaited = true, .thread = std::jthread([sp](std::stop_token st) {
                       Safe("检查更新", [&] { WatchUpdates(*sp, st); });
                     }, s.tasksStop.get_token())});
  if (s.cliUpdate)
    s.tasks.push_back({.name = "检查 CLI 版本", .awaited = true, .thread = std::jthread([sp](std::stop_token st) {
                         Safe("检查 CLI 版本", [&] { sp->cliUpdate->Watch(st); });
                       }, s.tasksStop.get_token())});
  // This host's direct addresses: published now, then refreshed.
  RefreshDirect(s);
  // Idle sleep: a process goes on the second quiet pass.
  StartSleep(s);
  // The chores share one thread. The status line's usage file goes into the
  // usage samples once a second (one failed sample leaves the next one
  // running). Orphans of our children come to us, so a composer command that
  // detached can still be ended: those nobody waits for are reaped every two
  // seconds. The traffic statistics are saved every 15 seconds and at the
  // end. Stored uploads past their keep period go once at start, then
  // hourly; the browser profiles' caches twice a day. The direct addresses are
  // refreshed every 15 s, and while a relay is set and this host has no name
  // it is asked for one every minute.
  s.tasks.push_back(
      {.name = "定时任务", .awaited = true, .thread = std::jthread([sp](std::stop_token st) {
         using std::chrono::seconds;
         // Pasted files past their keep period go at start, as each paste sweeps them.
         Safe("清理粘贴的图片", [sp] {
           files::cleanPasted(sp->fileService->home(),
                              sp->pasteClock ? sp->pasteClock() : std::chrono::system_clock::now());
         });
         const auto second = config::Tick(seconds(1)), quarter = config::Tick(seconds(15)),
                    minute = config::Tick(seconds(60)), hour = config::Tick(std::chrono::hours(1));
         RunPeriodic({{"读用量", seconds(0), second, [] { usage::Sample(); }},
                      {"回收孤儿进程", seconds(2), seconds(2), [] { osutil::ReapStrays(); }},
                      {"休眠", SleepTick(), SleepTick(), [sp] { SleepPass(*sp); }, true},
                      {"流量统计", seconds(15), seconds(15), [sp] { SaveStats(*sp); }},
                      {"刷新直连地址", quarter, quarter, [sp] { RefreshDirect(*sp); }},
                      {"问随机编号", seconds(0), minute,
                       [sp, st, last = std::string()]() mutable { AskAddrPass(*sp, st, last); }, true},
                      {"定时清理过期上传文件", seconds(0), hour, [sp] { CleanExpiredUploads(*sp); }},
                      {"清理浏览器缓存", seconds(0), config::Tick(std::chrono::hours(12)),
                       [sp] { SweepBrowserCaches(*sp); }, true}},
                     st);
         Safe("流量统计", [sp] { SaveStats(*sp); });
       }, s.tasksStop.get_token())});
  s.tasks.push_back({.name = "同步主机组", .awaited = true, .thread = std::jthread([sp](std::stop_token st) {
                       Safe("同步主机组", [&] { WatchGroupAccess(*sp, st); });
                     }, s.tasksStop.get_token())});
  s.tasks.push_back({.name = "同步远程服务", .awaited = true, .thread = std::jthread([sp](std::stop_token st) {
                       Safe("同步远程服务", [&] { WatchRelay(*sp, st); });
                     }, s.tasksStop.get_token())});
  StartOrgVoiceSync(s);
  WarmProviders(s);

  // 8. The start line.
  Logf("Vesk 服务已启动，端口 {}，TLS 入口 {}", s.port, s.tlsAddr);
  if (startCode) Log(Guide(s.port, startCode->code));

  return std::function<void()>([sp] { std::call_once(sp->stopOnce, [sp] { StopSequence(*sp); }); });
}

Server::~Server() {
  CloseCLIUpdater(*s_);
  // An owner that never called the stop operation still gets it, in order.
  if (s_->running) std::call_once(s_->stopOnce, [this] { StopSequence(*s_); });
  s_->previews->Stop();  // its task reads stores declared after it
  s_->net.reset();
  s_->tasksStop.request_stop();
  s_->tasks.clear();
  if (s_->adminListener) s_->adminListener->Close();
}

bool Server::WaitShutdown(std::stop_token st) {
  std::unique_lock lock(s_->shutdownMu);
  return s_->shutdownCv.wait(lock, st, [&] { return s_->shutdownRequested; });
}

bool Server::ShutdownRequested() const {
  std::lock_guard lock(s_->shutdownMu);
  return s_->shutdownRequested;
}

void Server::RequestShutdown() {
  s_->AskShutdown();
}

void Server::OnShutdown(std::function<void()> fn) {
  std::lock_guard hook(s_->shutdownHookMu);
  s_->shutdownHook = std::move(fn);
  if (s_->shutdownHook && ShutdownRequested()) s_->shutdownHook();
}

void Server::OnRestart(std::function<void(std::string)> fn) {
  if (s_->updater) s_->updater->Restart().Listen(std::move(fn));
}

int Server::Port() const { return s_->port; }
int Server::TLSPort() const { return s_->tlsPort; }

Status Server::FeedTunnel(int fd) {
  if (!s_->net || !s_->running) {
    ::close(fd);
    return Fail(Code::kUnavailable, "服务尚未运行");
  }
  return s_->net->FeedTunnel(fd);
}

void Server::RunTunnel(std::stop_token st, const std::function<void(std::string_view)>& log) {
  State* sp = s_.get();
  tunnel::Run(
      st, [sp] { return Tunnel(*sp); }, log, [sp](const tunnel::Config& c) { TunnelRefused(*sp, c); });
}

}  // namespace vesk::server
