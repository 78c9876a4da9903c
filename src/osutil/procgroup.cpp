#include "osutil/procgroup.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <shared_mutex>
#include <sstream>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>

extern char** environ;

namespace vesk::osutil {

struct ProcGroup::State {
  pid_t pid = 0;
  std::function<void(const ExitStatus&)> onExit;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool reaped = false;  // guarded by mu
  bool closed = false;  // guarded by mu
  ExitStatus status;    // guarded by mu
};

namespace {

// The pids a ProcGroup watcher waits for. Spawns hold `gSpawnMu` shared
// until their pid is listed, so a stray reaper holding it exclusively never
// takes the exit status of a child someone else waits for.
// Never destroyed: watcher threads of children still running at exit use
// them while the exit handlers run.
std::shared_mutex& gSpawnMu = *new std::shared_mutex;
std::mutex& gOwnMu = *new std::mutex;
std::set<pid_t>& gOwn = *new std::set<pid_t>;  // guarded by gOwnMu

void own(pid_t pid) {
  std::lock_guard lock(gOwnMu);
  gOwn.insert(pid);
}
void disown(pid_t pid) {
  std::lock_guard lock(gOwnMu);
  gOwn.erase(pid);
}
bool owned(pid_t pid) {
  std::lock_guard lock(gOwnMu);
  return gOwn.contains(pid);
}

// The children handed over to the desktop, by pid, with their start times.
// Each leads a session of its own, which no process outside it can join:
// what is in that session is the person's.
std::mutex& gHandedMu = *new std::mutex;
std::map<pid_t, unsigned long long>& gHanded = *new std::map<pid_t, unsigned long long>;  // guarded by gHandedMu

// The whole of a /proc file; none when it cannot be read. Not a stream: a
// read of a process that ends meanwhile fails (ESRCH), which a stream
// buffer answers with an exception.
std::optional<std::string> readProc(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// What /proc/<pid>/stat says of a process's parent, group, session and
// start time (clock ticks since boot).
struct StatLine {
  pid_t ppid = 0, pgid = 0, sid = 0;
  unsigned long long started = 0;
};
std::optional<StatLine> statOf(pid_t pid) {
  const std::optional<std::string> read = readProc(fmt::format("/proc/{}/stat", pid));
  if (!read) return std::nullopt;
  const std::string& line = *read;
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // After the name: state, ppid, pgrp, session, then starttime is the 19th.
  std::istringstream rest(line.substr(close + 1));
  std::string state, skip;
  StatLine st;
  if (!(rest >> state >> st.ppid >> st.pgid >> st.sid)) return std::nullopt;
  for (int i = 0; i < 15; ++i) rest >> skip;
  if (!(rest >> st.started)) return std::nullopt;
  return st;
}
unsigned long long startTimeOf(pid_t pid) {
  auto st = statOf(pid);
  return st ? st->started : 0;
}

// Whether the session or group `id` is that of a handed-over child. Its
// leader's number is not given to another process while the session has
// members; once it is, a process of that number with another start time
// leads a session that is not the person's.
bool handedOver(pid_t id) {
  unsigned long long started = 0;
  {
    std::lock_guard lock(gHandedMu);
    auto it = gHanded.find(id);
    if (it == gHanded.end()) return false;
    started = it->second;
  }
  const unsigned long long now = startTimeOf(id);
  return now == 0 || now == started;
}

// The mask children start with; -1: this process's own.
std::atomic<int> gChildUmask{-1};

// What the child reports through the error pipe when it cannot exec.
enum Stage : int { kSetpgid, kSetsid, kPrctl, kChdir, kDup2, kExecve };
constexpr const char* kStageNames[] = {"setpgid", "setsid", "prctl", "chdir", "dup2", "execve"};

// Everything the child needs, prepared before the clone. The child shares
// our memory until it execs (CLONE_VM | CLONE_VFORK, as posix_spawn does),
// so it makes only plain system calls: no allocation, no locks.
struct ChildPlan {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* dir = nullptr;  // null: stay
  int src[3] = {-1, -1, -1};  // descriptors to put on 0, 1, 2; -1 leaves it
  int extra[4] = {-1, -1, -1, -1};  // descriptors to put on 3, 4, ...; all above them
  int extraCount = 0;
  // Written by the child when it cannot exec; read once we resume.
  int failStage = -1;
  int failErrno = 0;
  bool newSession = false;
  bool dieWithParent = false;
  int umask = -1;  // -1: keep ours
  pid_t parentPid = 0;
  int maxFd = 1024;
};

// The child runs on a stack of its own inside our memory and never returns
// from its frames. AddressSanitizer's stack bookkeeping would poison the
// shadow we share for that stack and leave it poisoned for the next child
// mapped at the same address, so the child's code is left uninstrumented.
#define VESK_CHILD_CODE __attribute__((no_sanitize("address")))

[[noreturn]] VESK_CHILD_CODE void childFail(ChildPlan& p, int stage) {
  p.failErrno = errno;
  p.failStage = stage;
  ::_exit(127);
}

VESK_CHILD_CODE void closeFrom(int first, int last, int maxFd) {
  if (first > last) return;
  if (::close_range(static_cast<unsigned>(first), static_cast<unsigned>(last), 0) == 0) return;
  for (int fd = first; fd <= last && fd < maxFd; ++fd) ::close(fd);
}

// Runs in the child, on its own stack, until exec.
[[noreturn]] VESK_CHILD_CODE void childMain(ChildPlan& p) {
  // Handlers of the parent must not run here (a self-pipe write would reach
  // the parent's loop); exec would reset them anyway. A service ignores
  // SIGPIPE for its sockets; its children get the default back.
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) != 0) continue;
    if (sig == SIGPIPE || (old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN)) {
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      ::sigaction(sig, &dfl, nullptr);
    }
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  if (p.newSession) {
    if (::setsid() < 0) childFail(p, kSetsid);
  } else if (::setpgid(0, 0) < 0) {
    childFail(p, kSetpgid);
  }
  if (p.dieWithParent) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) < 0) childFail(p, kPrctl);
    // The parent may have died before the request took effect.
    if (::getppid() != p.parentPid) ::_exit(127);
  }
  if (p.umask >= 0) ::umask(static_cast<mode_t>(p.umask));
  if (p.dir != nullptr && ::chdir(p.dir) < 0) childFail(p, kChdir);
  for (int i = 0; i < 3; ++i) {
    // Sources are all above 2 (the parent made sure), so no dup2 here
    // overwrites a source that a later one still needs.
    if (p.src[i] >= 0 && ::dup2(p.src[i], i) < 0) childFail(p, kDup2);
  }
  // Their sources lie above every target, and 0-2 were placed first.
  for (int i = 0; i < p.extraCount; ++i) {
    if (::dup2(p.extra[i], 3 + i) < 0) childFail(p, kDup2);
  }
  // Nothing else reaches the program, even a descriptor that some library
  // opened without O_CLOEXEC.
  closeFrom(3 + p.extraCount, ~0U >> 1, p.maxFd);
  ::execve(p.path, p.argv, p.envp);
  childFail(p, kExecve);
}

VESK_CHILD_CODE int childEntry(void* arg) { childMain(*static_cast<ChildPlan*>(arg)); }

// Starts the child and returns once it has exec'd or failed. Unlike fork,
// the clone copies no page tables, so a large service starts children as
// fast as a small one. Every signal is blocked across the clone so no
// handler of ours runs in the child before it has reset them.
pid_t forkExec(ChildPlan& p) {
  constexpr size_t kStack = 64 * 1024;
  void* stack = ::mmap(nullptr, kStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return -errno;
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer's state cannot be shared with a child that runs its
  // interceptors: there the child gets a copy of our memory (an exec that
  // fails then reads as exit 127).
  constexpr int kShared = 0;
#else
  constexpr int kShared = CLONE_VM | CLONE_VFORK;
#endif
  pid_t pid = ::clone(childEntry, static_cast<char*>(stack) + kStack, kShared | SIGCHLD, &p);
  int err = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::munmap(stack, kStack);
  return pid < 0 ? -err : pid;
}

// Children that must die with us are forked from this one thread, which lives
// as long as the process: the kernel sends PR_SET_PDEATHSIG when the forking
// thread ends, and request or loop threads come and go.
class Spawner {
 public:
  static Spawner& Get() {
    // Never destroyed: the thread runs forever. A process forked without
    // exec (a test helper) has no such thread and makes its own.
    static std::mutex mu;
    static Spawner* s = nullptr;
    std::lock_guard lock(mu);
    if (s == nullptr || s->pid_ != ::getpid()) s = new Spawner();
    return *s;
  }

  pid_t Fork(ChildPlan& plan) {
    if (!running_) return forkExec(plan);
    std::promise<pid_t> done;
    std::future<pid_t> result = done.get_future();
    {
      std::lock_guard lock(mu_);
      jobs_.push_back({&plan, &done});
    }
    cv_.notify_one();
    return result.get();
  }

 private:
  struct Job {
    ChildPlan* plan;
    std::promise<pid_t>* done;
  };

  Spawner() {
    try {
      std::thread([this] { loop(); }).detach();
      running_ = true;
    } catch (const std::system_error&) {
      running_ = false;  // fork on the caller's thread instead
    }
  }

  void loop() {
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return !jobs_.empty(); });
        job = jobs_.front();
        jobs_.pop_front();
      }
      job.done->set_value(forkExec(*job.plan));
    }
  }

  bool running_ = false;
  pid_t pid_ = ::getpid();
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;  // guarded by mu_
};

// Moves a descriptor above 2 (close-on-exec) so the child's dup2 onto 0-2
// cannot clobber it.
Result<UniqueFd> above2(UniqueFd fd) {
  if (fd.Get() > 2) return fd;
  int moved = ::fcntl(fd.Get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return Fail(Error::FromErrno("fcntl", errno));
  return UniqueFd(moved);
}

Result<UniqueFd> dupAbove2(int fd) {
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return Fail(Error::FromErrno("fcntl", errno));
  return UniqueFd(moved);
}

struct Pipe {
  UniqueFd read, write;
};

Result<Pipe> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) < 0) return Fail(Error::FromErrno("pipe2", errno));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

ExitStatus decode(int raw) {
  if (WIFEXITED(raw)) return {.code = WEXITSTATUS(raw), .signal = 0};
  if (WIFSIGNALED(raw)) return {.code = -1, .signal = WTERMSIG(raw)};
  return {};
}

void watch(std::shared_ptr<ProcGroup::State> s) {
  // Wait without reaping first: until the zombie is reaped under the lock,
  // its pid (and group id) cannot be reused, so `Signal` never hits a
  // stranger.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(s->pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  ExitStatus status;
  {
    std::lock_guard lock(s->mu);
    int raw = 0;
    pid_t r;
    do {
      r = ::waitpid(s->pid, &raw, 0);
    } while (r < 0 && errno == EINTR);
    if (r == s->pid) status = decode(raw);
    disown(s->pid);
    s->status = status;
    s->reaped = true;
  }
  s->cv.notify_all();
  if (s->onExit) s->onExit(status);
}

// Sends `sig` to the group, falling back to the child alone when the group is
// gone or was closed. Holds the state lock so the watcher cannot reap the
// child in between; kill(2) does not block.
Status signalLocked(ProcGroup::State& s, int sig, bool group) {
  if (group && ::kill(-s.pid, sig) == 0) return {};
  int err = group ? errno : ESRCH;
  if (!s.reaped) {
    // The child may have left its group (a program that makes its own), or
    // the group was closed.
    if (::kill(s.pid, sig) == 0) return {};
    err = errno;
  }
  if (err == ESRCH) return {};  // already ended
  return Fail(Error::FromErrno("kill", err));
}

std::vector<char*> cStrings(std::vector<std::string>& words) {
  std::vector<char*> out;
  out.reserve(words.size() + 1);
  for (auto& w : words) out.push_back(w.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

ProcGroup::~ProcGroup() {
  if (state_ && onDestroy_ == OnDestroy::kKillGroup) (void)Close();
}

int ProcGroup::Pid() const { return state_->pid; }

UniqueFd ProcGroup::TakeStdin() { return std::move(stdin_); }
UniqueFd ProcGroup::TakeStdout() { return std::move(stdout_); }
UniqueFd ProcGroup::TakeStderr() { return std::move(stderr_); }

Status ProcGroup::Signal(int sig) {
  std::lock_guard lock(state_->mu);
  return signalLocked(*state_, sig, !state_->closed);
}

Status ProcGroup::Kill() { return Signal(SIGKILL); }

Status ProcGroup::Terminate(std::chrono::nanoseconds grace) {
  if (grace > std::chrono::nanoseconds::zero()) (void)WaitFor(grace);
  return Kill();
}

Status ProcGroup::Close() {
  std::lock_guard lock(state_->mu);
  if (state_->closed) return {};
  state_->closed = true;
  return signalLocked(*state_, SIGKILL, true);
}

bool ProcGroup::Exited() const {
  std::lock_guard lock(state_->mu);
  return state_->reaped;
}

std::optional<ExitStatus> ProcGroup::WaitFor(std::chrono::nanoseconds timeout) const {
  std::unique_lock lock(state_->mu);
  // A steady deadline; wait_until also survives huge timeouts.
  auto now = std::chrono::steady_clock::now();
  auto limit = std::chrono::steady_clock::time_point::max() - now;
  auto deadline = timeout >= limit ? std::chrono::steady_clock::time_point::max() : now + timeout;
  if (!state_->cv.wait_until(lock, deadline, [&] { return state_->reaped; })) return std::nullopt;
  return state_->status;
}

ExitStatus ProcGroup::Wait() const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->reaped; });
  return state_->status;
}

Result<std::unique_ptr<ProcGroup>> StartProcGroup(Command cmd) {
  if (cmd.program.empty()) return Fail(Code::kInvalid, "命令为空");

  std::optional<std::string> pathVar = cmd.env ? GetEnv(*cmd.env, "PATH") : std::nullopt;
  if (!cmd.env) {
    if (const char* v = ::getenv("PATH")) pathVar = v;
  }
  std::string path = TRY(LookPath(cmd.program, pathVar.value_or("/usr/local/bin:/usr/bin:/bin")));

  auto group = std::unique_ptr<ProcGroup>(new ProcGroup());
  group->onDestroy_ = cmd.onDestroy;

  // The child's ends; closed here once the child has its copies.
  UniqueFd childEnds[3];
  const Stdio modes[3] = {cmd.in, cmd.out, cmd.err};
  const int given[3] = {cmd.inFd, cmd.outFd, cmd.errFd};
  UniqueFd* parentEnds[3] = {&group->stdin_, &group->stdout_, &group->stderr_};
  ChildPlan plan;
  for (int i = 0; i < 3; ++i) {
    switch (modes[i]) {
      case Stdio::kInherit:
        break;
      case Stdio::kNull: {
        int fd = ::open("/dev/null", (i == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
        if (fd < 0) return Fail(Error::FromErrno("open /dev/null", errno));
        childEnds[i] = TRY(above2(UniqueFd(fd)));
        break;
      }
      case Stdio::kPipe: {
        Pipe p = TRY(makePipe());
        if (i == 0) {
          childEnds[i] = TRY(above2(std::move(p.read)));
          *parentEnds[i] = std::move(p.write);
        } else {
          childEnds[i] = TRY(above2(std::move(p.write)));
          *parentEnds[i] = std::move(p.read);
        }
        break;
      }
      case Stdio::kFd:
        if (given[i] < 0) return Fail(Code::kInvalid, "子进程的标准流缺少文件描述符");
        childEnds[i] = TRY(dupAbove2(given[i]));
        break;
    }
    plan.src[i] = childEnds[i].Get();
  }
  if (cmd.extraFds.size() > std::size(plan.extra)) return Fail(Code::kInvalid, "子进程的附加文件描述符过多");
  std::vector<UniqueFd> extraEnds;
  for (int fd : cmd.extraFds) {
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3 + static_cast<int>(cmd.extraFds.size()));
    if (moved < 0) return Fail(Error::FromErrno("fcntl", errno));
    extraEnds.emplace_back(moved);
    plan.extra[plan.extraCount++] = moved;
  }

  std::vector<std::string> argvStrings;
  argvStrings.reserve(cmd.args.size() + 1);
  argvStrings.push_back(cmd.program);
  for (auto& a : cmd.args) argvStrings.push_back(std::move(a));
  std::vector<char*> argv = cStrings(argvStrings);
  std::vector<char*> envp;
  if (cmd.env) envp = cStrings(*cmd.env);

  plan.path = path.c_str();
  plan.argv = argv.data();
  plan.envp = cmd.env ? envp.data() : environ;
  plan.dir = cmd.dir.empty() ? nullptr : cmd.dir.c_str();
  // A session of its own: nothing of ours can join what the person's
  // programs run in.
  plan.newSession = cmd.newSession || cmd.handedOver;
  plan.dieWithParent = cmd.dieWithParent;
  plan.umask = gChildUmask.load();
  plan.parentPid = ::getpid();
  struct rlimit lim {};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY)
    plan.maxFd = static_cast<int>(std::min<rlim_t>(lim.rlim_cur, 1 << 20));

  std::shared_lock spawning(gSpawnMu);
  pid_t pid = cmd.dieWithParent ? Spawner::Get().Fork(plan) : forkExec(plan);
  if (pid < 0) return Fail(Error::FromErrno("clone", -pid));
  own(pid);
  spawning.unlock();
  for (auto& fd : childEnds) fd.Reset();
  extraEnds.clear();

  if (plan.failStage >= 0) {
    int raw = 0;
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    disown(pid);
    std::string call = kStageNames[plan.failStage <= kExecve ? plan.failStage : kExecve];
    if (plan.failStage == kChdir) call = fmt::format("chdir {}", cmd.dir);
    if (plan.failStage == kExecve) call = fmt::format("execve {}", path);
    return Fail(Error::FromErrno(call, plan.failErrno));
  }

  if (cmd.handedOver) {
    // Its session and group ids are its pid.
    const unsigned long long started = startTimeOf(pid);
    std::lock_guard lock(gHandedMu);
    gHanded[pid] = started;
  }
  auto state = std::make_shared<ProcGroup::State>();
  state->pid = pid;
  state->onExit = std::move(cmd.onExit);
  group->state_ = state;
  try {
    std::thread(watch, state).detach();
  } catch (const std::system_error& e) {
    // Without a watcher nobody would reap it: end it here.
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    int raw = 0;
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    disown(pid);
    group->state_.reset();
    return Fail(Code::kIO, fmt::format("无法启动进程监视线程：{}", e.what()));
  }
  return group;
}

bool ProcessAlive(int pid) {
  if (pid <= 0) return false;
  if (::kill(pid, 0) < 0) return errno == EPERM;
  // kill(2) succeeds for a zombie; it has ended all the same.
  std::string statPath = fmt::format("/proc/{}/stat", pid);
  int fd = ::open(statPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  char buf[512];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return true;
  std::string_view stat(buf, static_cast<size_t>(n));
  // "pid (comm) S ...": the state follows the last ')' (comm may hold any byte).
  size_t close = stat.rfind(')');
  if (close == std::string_view::npos || close + 2 >= stat.size()) return true;
  char state = stat[close + 2];
  return state != 'Z' && state != 'X';
}

bool IsTTY(int fd) { return fd >= 0 && ::isatty(fd) == 1; }

Result<std::string> LookPath(std::string_view name, std::string_view pathList) {
  if (name.empty()) return Fail(Code::kInvalid, "命令为空");
  if (name.find('/') != std::string_view::npos) return std::string(name);
  while (true) {
    size_t colon = pathList.find(':');
    std::string_view dir = pathList.substr(0, colon);
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate = fmt::format("{}/{}", dir, name);
      struct stat st {};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
        return candidate;
    }
    if (colon == std::string_view::npos) break;
    pathList.remove_prefix(colon + 1);
  }
  return Fail(Code::kNotFound, fmt::format("找不到程序：{}", name));
}

std::vector<std::string> Environ() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

void SetEnv(std::vector<std::string>& env, std::string_view key, std::string_view value) {
  std::string entry = fmt::format("{}={}", key, value);
  bool set = false;
  for (auto it = env.begin(); it != env.end();) {
    std::string_view e = *it;
    if (e.size() > key.size() && e.starts_with(key) && e[key.size()] == '=') {
      if (set) {
        it = env.erase(it);  // a duplicate would shadow or be shadowed
        continue;
      }
      *it = entry;
      set = true;
    }
    ++it;
  }
  if (!set) env.push_back(std::move(entry));
}

std::optional<std::string> GetEnv(const std::vector<std::string>& env, std::string_view key) {
  for (const auto& e : env) {
    std::string_view v = e;
    if (v.size() > key.size() && v.starts_with(key) && v[key.size()] == '=')
      return std::string(v.substr(key.size() + 1));
  }
  return std::nullopt;
}

// ---- orphans -------------------------------------------------------------------

namespace {

std::vector<pid_t> childrenOf(pid_t pid) {
  std::vector<pid_t> out;
  std::error_code ec;
  const std::string base = pid == 0 ? std::string("/proc/self/task") : fmt::format("/proc/{}/task", pid);
  for (const auto& task : std::filesystem::directory_iterator(base, ec)) {
    std::istringstream in(readProc(task.path() / "children").value_or(""));
    for (pid_t kid; in >> kid;) out.push_back(kid);
  }
  return out;
}

// The process state letter of /proc/<pid>/stat ('Z' for a zombie), 0 when gone.
char stateOf(pid_t pid) {
  const std::optional<std::string> read = readProc(fmt::format("/proc/{}/stat", pid));
  if (!read || read->empty()) return 0;
  const std::string& line = *read;
  size_t close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() ? 0 : line[close + 2];
}

bool carries(pid_t pid, std::string_view entry, bool anyValue) {
  std::istringstream in(readProc(fmt::format("/proc/{}/environ", pid)).value_or(""));
  for (std::string e; std::getline(in, e, '\0');)
    if (anyValue ? e.starts_with(entry) : e == entry) return true;
  return false;
}

// Reaps `pid` when it has exited; a pid someone else waits for is left alone.
bool reapIfStray(pid_t pid) {
  if (owned(pid)) return false;
  siginfo_t info{};
  info.si_pid = 0;
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG) < 0) return errno == ECHILD;
  return info.si_pid == pid;
}

void killTree(pid_t pid, std::set<pid_t>& seen) {
  if (!seen.insert(pid).second) return;
  // Stopped first, so it forks no new child between the listing and the kill.
  ::kill(pid, SIGSTOP);
  for (pid_t kid : childrenOf(pid)) killTree(kid, seen);
  ::kill(pid, SIGKILL);
}

}  // namespace

Status BecomeSubreaper() {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) return Fail(Error::FromErrno("prctl", errno));
  return {};
}

void ReapStrays() {
  std::unique_lock noSpawn(gSpawnMu);
  for (pid_t kid : childrenOf(0))
    if (stateOf(kid) == 'Z') (void)reapIfStray(kid);
}

void KillMarked(std::string_view key, std::string_view value, std::chrono::nanoseconds bound) {
  const std::string entry = value.empty() ? fmt::format("{}=", key) : fmt::format("{}={}", key, value);
  const auto until = std::chrono::steady_clock::now() + bound;
  while (true) {
    bool left = false;
    {
      // No reaping elsewhere meanwhile: a listed pid stays ours until killed.
      std::unique_lock noSpawn(gSpawnMu);
      std::set<pid_t> seen;
      for (pid_t kid : childrenOf(0)) {
        const char st = stateOf(kid);
        if (st == 0 || !carries(kid, entry, value.empty())) {
          if (st == 'Z') (void)reapIfStray(kid);
          continue;
        }
        killTree(kid, seen);
        left = true;
      }
      for (pid_t kid : seen) (void)reapIfStray(kid);
    }
    if (!left || std::chrono::steady_clock::now() >= until) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}


// ---- what is left at the end ----------------------------------------------------

namespace {

struct Held {
  pid_t pid = 0;
  UniqueFd fd;  // a pidfd
};

int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Whether the process behind a pidfd has ended (a zombie has).
bool ended(int pidfd) {
  pollfd p{.fd = pidfd, .events = POLLIN, .revents = 0};
  return ::poll(&p, 1, 0) == 1;
}

bool send(int pidfd, int sig) { return ::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0) == 0; }

// Every live descendant of `parent` (0: this process) not handed over, each
// held by a pidfd taken before it was seen to be the child of `parent`.
// `parentFd` holds `parent` (-1 for this process): while it runs, the
// number a child names as its parent is still its own.
void collect(pid_t parent, int parentFd, std::vector<Held>& out, std::set<pid_t>& seen) {
  const pid_t parentPid = parent == 0 ? ::getpid() : parent;
  for (pid_t kid : childrenOf(parent)) {
    if (seen.contains(kid)) continue;
    UniqueFd fd(pidfdOpen(kid));
    if (!fd) continue;
    const std::optional<StatLine> st = statOf(kid);
    if (!st || st->ppid != parentPid) continue;
    if (parentFd >= 0 && ended(parentFd)) continue;
    if (handedOver(st->sid) || handedOver(st->pgid) || ended(fd.Get())) continue;
    seen.insert(kid);
    const int held = fd.Get();
    out.push_back({kid, std::move(fd)});
    collect(kid, held, out, seen);
  }
}

std::vector<Held> descendants() {
  std::vector<Held> out;
  std::set<pid_t> seen;
  collect(0, -1, out, seen);
  return out;
}

}  // namespace

void EndDescendants(std::chrono::nanoseconds grace, std::chrono::nanoseconds bound) {
  const auto start = std::chrono::steady_clock::now();
  const auto politeUntil = start + std::min(grace, bound), until = start + bound;
  std::vector<Held> asked = descendants();
  for (const Held& h : asked) {
    (void)send(h.fd.Get(), SIGTERM);
    (void)send(h.fd.Get(), SIGCONT);  // a stopped one gets to act on it
  }
  auto allEnded = [&] {
    return std::all_of(asked.begin(), asked.end(), [](const Held& h) { return ended(h.fd.Get()); });
  };
  while (!asked.empty() && !allEnded() && std::chrono::steady_clock::now() < politeUntil) {
    ReapStrays();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Then whatever is left, new ones too: each stopped first so that it
  // forks no more, then killed.
  while (true) {
    ReapStrays();
    std::vector<Held> left = descendants();
    if (left.empty()) return;
    for (const Held& h : left) (void)send(h.fd.Get(), SIGSTOP);
    for (const Held& h : left) (void)send(h.fd.Get(), SIGKILL);
    if (std::chrono::steady_clock::now() >= until) {
      ReapStrays();
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void SetChildUmask(unsigned mask) { gChildUmask.store(static_cast<int>(mask & 0777)); }

unsigned CurrentUmask() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("Umask:")) continue;
    const size_t at = line.find_first_not_of(" \t", 6);
    unsigned mask = 0;
    if (at != std::string::npos &&
        std::from_chars(line.data() + at, line.data() + line.size(), mask, 8).ec == std::errc())
      return mask & 0777;
    break;
  }
  // Without the field, read it by setting it (and back at once).
  const mode_t mask = ::umask(077);
  ::umask(mask);
  return mask & 0777;
}

}  // namespace vesk::osutil
