// The power routes: the status, the settings, an immediate sleep, remote
// unlock and the power helper's authorisation.
#include <fmt/format.h>

#include "base/strings.h"
#include "osutil/power.h"
#include "power/unlock_guard.h"
#include "server/core/routes.h"
#include "server/power/part.h"
#include "server/state/overview.h"

namespace vesk::server {
namespace {

namespace pw = vesk::power;

// Each handler tests `s.power` itself and sends this with a 503 while the manager is null.
constexpr std::string_view kNoManager = "电脑未响应，请稍后重试";
constexpr std::string_view kDevicesOnly = "仅限已配对设备";

// Empty for a caller that is no paired device, such as the admin socket or a peer host; the
// manager then gets an empty id.
std::string deviceOf(const ReqCtx& c) { return c.dev ? c.dev->id : std::string(); }

// Handlers run this before they read or change the manager, so that it decides on the current
// work. Without an overview only the titles of the other providers count.
std::pair<int, std::vector<std::string>> syncNow(PowerPart& s) {
  DataRef d = LoadOverview(s, false);
  return SyncPowerBusy(s, d ? d->ov.get() : nullptr);
}

// `code` is the stable word a client can branch on; `text` is for the reader.
jsx::ObjectPtr coded(std::string_view code, std::string_view text) {
  return jsx::Obj({{"ok", false}, {"code", code}, {"error", text}});
}

// The short error form, with neither `ok` nor `code`.
void plain(ReqCtx& c, int status, std::string_view text) { c.x.Send(status, jsx::Obj({{"error", text}})); }

// `writePowerRateLimit`.
void writePowerRateLimit(ReqCtx& c, const pw::UnlockRateLimitError& e) {
  // One clock reading serves both the seconds and the text, so the two agree.
  const auto now = std::chrono::system_clock::now();
  c.x.Send(429, jsx::Obj({{"ok", false},
                          {"code", "rate_limited"},
                          {"lockedUntil", pw::UnixMillis(e.LockedUntil)},
                          {"retryAfterSec", e.Seconds(now)},
                          {"error", e.Text(now)}}));
}

// The status stands at the top level and again under `power`. The second `ToJSON` makes an object
// of its own, as `out` must not contain itself.
jsx::ObjectPtr helperInstallResponse(const pw::Status& st, bool alreadyUnlocked) {
  jsx::ObjectPtr out = st.ToJSON();
  out->Set("ok", true);
  out->Set("alreadyUnlocked", alreadyUnlocked);
  out->Set("power", st.ToJSON());
  return out;
}

// The password body of unlock and the helper routes. The handler keeps the
// password in `password` only; the raw body and the decoded member are
// wiped in place. (The decoder's own passing copies are out of reach.)
struct SecretBody {
  // False only for a malformed body. An empty body stays true with no password, which the local
  // helper routes accept.
  bool ok = true;
  bool hasPassword = false;
  bool unlockAfter = false;
  std::string nonce;
  std::string password;
  // Points into the request context, which must outlive this object. Handlers set it before their
  // first return, so that even the 503 for a null manager wipes the body.
  std::string* raw = nullptr;

  SecretBody() = default;
  // A copy would leave a second password in memory and wipe the same raw body twice.
  SecretBody(const SecretBody&) = delete;
  SecretBody& operator=(const SecretBody&) = delete;
  // Runs on each return path of the handler, after the reply has been handed over.
  ~SecretBody() {
    osutil::ZeroBytes(password);
    if (raw) osutil::ZeroBytes(*raw);
  }
  // A writable view without a copy; it holds only while this object lives and `password` is not
  // assigned again.
  std::span<char> bytes() { return {password.data(), password.size()}; }
};

// Fills `b` from the JSON body and sends nothing itself: the caller must test `b.ok`. For example,
// {"nonce":" ab "} gives the nonce "ab" and leaves `hasPassword` false.
void readSecretBody(ReqCtx& c, SecretBody& b, bool withUnlockAfter) {
  b.raw = &c.raw;
  std::string_view text = TrimSpace(c.raw);
  if (text.empty()) return;
  auto decoded = jsx::Decode(text);
  jsx::ObjectPtr obj = decoded ? decoded->ObjectRef() : nullptr;
  // Text that does not decode is refused in the same way as JSON that is no object.
  if (!obj) {
    b.ok = false;
    return;
  }
  if (jsx::Value* pass = obj->Find("password"); pass && !pass->IsAbsent()) {
    // A wrong type only clears `ok`; the members after it are still read.
    const std::string* p = pass->AsString();
    if (!p) {
      b.ok = false;
    } else {
      b.hasPassword = true;
      // Taken as typed, unlike the nonce: spaces may belong to a password.
      b.password = *p;
      // Wiped before it is replaced, because assigning a new value alone could leave the old
      // characters in memory.
      osutil::ZeroBytes(const_cast<std::string&>(*p));
      *pass = jsx::Value(std::string());
    }
  }
  if (const jsx::Value& n = obj->Get("nonce"); !n.IsAbsent()) {
    if (const std::string* s = n.AsString())
      b.nonce = std::string(TrimSpace(*s));
    else
      b.ok = false;
  }
  // Only the install route asks for this; elsewhere the key is ignored, not refused.
  if (withUnlockAfter)
    if (const jsx::Value& u = obj->Get("unlockAfter"); !u.IsAbsent()) {
      if (const bool* v = u.AsBool())
        b.unlockAfter = *v;
      else
        b.ok = false;
    }
}

// The columns of the failure table.
enum class Column { kInstall, kLocal, kUninstall, kUnlock };

// Turns a manager failure into one reply. The first matching test wins, so the order is part of
// the behaviour. `col` says which route failed, as the same error can get another answer there;
// `carried` is the status the failed call returned, if it gave one.
void sendFailure(PowerPart& s, ReqCtx& c, Column col, const pw::Failure& f,
                 const std::optional<pw::Status>& carried = std::nullopt) {
  const std::string& text = f.what();
  const bool password = col != Column::kLocal;
  // A lambda, so that the manager is asked only by the branches that send a status, and only if
  // the carried one has no mode.
  auto status = [&] { return carried && !carried->Mode.empty() ? *carried : s.power->Status(); };
  // Comes first: a failure that carries a rate limit gets 429 even if its error would match a test
  // below.
  if (f.rateLimit && password) return writePowerRateLimit(c, *f.rateLimit);
  if (password && pw::Is(f.err, pw::ErrChallengeInvalid())) return c.x.Send(403, coded("replay", text));
  if (password && pw::Is(f.err, pw::ErrAdminPasswordEmpty())) return c.x.Send(400, coded("empty_password", text));
  if ((col == Column::kInstall || col == Column::kUnlock) && pw::Is(f.err, pw::ErrPasswordEmpty()))
    return c.x.Send(400, coded("empty_password", text));
  // The same 412 body as in `powerConfigAPI`; `needHelper` marks that the helper must be set up or
  // renewed before a retry.
  if (col == Column::kUnlock && (pw::Is(f.err, pw::ErrHelperSetupNeeded()) || pw::Is(f.err, pw::ErrHelperOutdated()))) {
    jsx::ObjectPtr out = coded("need_helper", text);
    out->Set("needHelper", true);
    return c.x.Send(412, out);
  }
  if (pw::Is(f.err, pw::ErrHelperUnsupported())) return plain(c, 501, text);
  const bool adminWrong = pw::Is(f.err, pw::ErrAdminPasswordWrong());
  const bool loginWrong = pw::Is(f.err, pw::ErrPasswordWrong());
  // A wrong login password is a 401 on the three password routes, a wrong administrator password
  // only on install and uninstall. On `kUnlock` the latter passes this test and, with nothing else
  // set, ends at the 500.
  if ((adminWrong && col != Column::kUnlock && password) || (loginWrong && password)) {
    jsx::ObjectPtr out = coded("invalid_credential", text);
    // Install also reports the helper's state, since the caller can't tell from a 401 whether the
    // helper is ready.
    if (col == Column::kInstall) {
      pw::Status st = status();
      out->Set("helperReady", st.HelperReady);
      out->Set("power", st.ToJSON());
    }
    return c.x.Send(401, out);
  }
  if (col != Column::kUnlock && pw::Is(f.err, pw::ErrNotAdmin())) return c.x.Send(403, coded("not_admin", text));
  // Only the local route, which sends no password, can answer that the authorisation was
  // cancelled.
  if (col == Column::kLocal && pw::Is(f.err, pw::ErrAuthCancelled())) return c.x.Send(400, coded("cancelled", text));
  // The password was not the cause here, so the failure's own code and message go out with 422
  // instead of `invalid_credential`.
  if (f.nonCredential && (col == Column::kInstall || col == Column::kUnlock)) {
    jsx::ObjectPtr out = coded(f.nonCredential->Code, f.nonCredential->Message);
    if (col == Column::kInstall) {
      pw::Status st = status();
      out->Set("helperReady", st.HelperReady);
      out->Set("power", st.ToJSON());
    }
    return c.x.Send(422, out);
  }
  if (pw::Is(f.err, pw::ErrPowerStopped())) return plain(c, 503, text);
  plain(c, 500, text);
}

// Brings busy work and runtime state up to date first, then reads the status, so the reply shows
// both.
void powerGetAPI(PowerPart& s, ReqCtx& c) {
  if (!s.power) return plain(c, 503, kNoManager);
  syncNow(s);
  s.power->RefreshRuntimeStateCached();
  // Lockouts are per device: the caller reads its own.
  jsx::ObjectPtr out = s.power->Status().ToJSON();
  // The key is removed when this caller has no lockout, so that no value from the common status
  // shows through.
  if (const int64_t until = s.power->UnlockLockedUntil(deviceOf(c)); until > 0) out->Set("unlockLockedUntil", until);
  else out->Delete("unlockLockedUntil");
  c.x.Send(200, out);
}

// Checks the type of each setting before anything is applied, so one bad field leaves all settings
// as they were. Absent fields stay unset in `ch`.
void powerConfigAPI(PowerPart& s, ReqCtx& c) {
  if (!s.power) return plain(c, 503, kNoManager);
  pw::Manager::Change ch;
  // The three readers return true for an absent key and false only for a value of the wrong form.
  auto text = [&](std::string_view key, std::optional<std::string>& out) {
    const jsx::Value& v = c.get(key);
    if (v.IsAbsent()) return true;
    const std::string* str = v.AsString();
    if (!str) return false;
    out = std::string(TrimSpace(*str));
    return true;
  };
  auto integer = [&](std::string_view key, std::optional<int>& out) {
    const jsx::Value& v = c.get(key);
    if (v.IsAbsent()) return true;
    auto [n, ok] = ParseIntField(v);
    // Tested before the cast: 2147483648 is refused here and would not fit the `int` below.
    if (!ok || n < INT32_MIN || n > INT32_MAX) return false;
    out = static_cast<int>(n);
    return true;
  };
  auto truth = [&](std::string_view key, std::optional<bool>& out) {
    const jsx::Value& v = c.get(key);
    if (v.IsAbsent()) return true;
    const bool* b = v.AsBool();
    if (!b) return false;
    out = *b;
    return true;
  };
  if (!text("policy", ch.policy)) return plain(c, 400, "睡眠策略格式无效");
  if (!text("mode", ch.mode)) return plain(c, 400, "防睡眠模式格式无效");
  if (!integer("idleMinutes", ch.idleMinutes)) return plain(c, 400, "空闲等待时长格式无效");
  if (!truth("sleepOnIdle", ch.sleepOnIdle)) return plain(c, 400, "解除后立即睡眠参数格式无效");
  if (!integer("manualMinutes", ch.manualMinutes)) return plain(c, 400, "手动保持时长格式无效");
  if (!truth("lidAwake", ch.lidAwake)) return plain(c, 400, "合盖保持运行参数格式无效");
  syncNow(s);
  auto st = s.power->SetConfig(ch);
  if (st) return c.x.Send(200, st->ToJSON());
  const std::string& msg = st.error().message;
  if (pw::Is(st.error(), pw::ErrPowerStopped())) return plain(c, 503, msg);
  if (pw::Is(st.error(), pw::ErrHelperSetupNeeded())) {
    jsx::ObjectPtr out = coded("need_helper", msg);
    out->Set("needHelper", true);
    return c.x.Send(412, out);
  }
  if (pw::Is(st.error(), pw::ErrHelperUnsupported())) return plain(c, 501, msg);
  // Settings that could not be saved are no fault of the request.
  if (st.error().code == Code::kIO || st.error().code == Code::kNoSpace) return c.x.Fail(500, st.error());
  // What remains is taken as a setting the manager refused, hence a 400.
  c.x.Fail(400, st.error());
}

// Sleeps at once only if nothing is busy or the caller insists. With two busy sessions the first
// call gets 409 and `busyCount` 2; the same call with `force` schedules the sleep.
void powerSleepAPI(PowerPart& s, ReqCtx& c) {
  if (!s.power) return plain(c, 503, kNoManager);
  auto [count, titles] = syncNow(s);
  if (!s.power->Status().CanSleep) return plain(c, 501, "当前系统不支持立即睡眠");
  const bool force = jsx::Truthy(c.get("force"));
  if (count == 0 || force) {
    std::chrono::nanoseconds delay = s.powerSleepDelay;
    // The reply is sent after the sleep is scheduled, so this wait is its time to get out. The
    // unset delay of zero is reported as `delayMs` 1000.
    if (delay < std::chrono::nanoseconds(1)) delay = std::chrono::seconds(1);
    if (Status st = s.power->ScheduleSleep(delay); !st) {
      if (pw::Is(st.error(), pw::ErrSleepUnsupported())) return plain(c, 501, st.error().message);
      return plain(c, 500, st.error().message);
    }
    return c.x.Send(200, jsx::Obj({{"ok", true},
                                   {"scheduled", true},
                                   {"delayMs", std::chrono::duration_cast<std::chrono::milliseconds>(delay).count()}}));
  }
  // `busyTitles` can be shorter than `busyCount`, as equal titles are listed once.
  c.x.Send(409, jsx::Obj({{"ok", false},
                          {"busy", true},
                          {"busyCount", count},
                          {"busyTitles", jsx::List(titles.begin(), titles.end())},
                          {"error", fmt::format("当前有 {} 个进行中或待确认任务，继续将立即让电脑进入睡眠", count)}}));
}

void powerHelperInstallAPI(PowerPart& s, ReqCtx& c) {
  SecretBody b;
  b.raw = &c.raw;
  if (!s.power) return plain(c, 503, kNoManager);
  readSecretBody(c, b, true);
  if (!b.ok) return plain(c, 400, "授权请求格式无效");
  // A remote caller takes the password route even with an empty body, so it can't start the local
  // authorisation on the host. Locally, one password field is enough to choose that route.
  const bool withPassword = c.entry == Entry::kRemote || b.hasPassword || !b.nonce.empty() || b.unlockAfter;
  if (!withPassword) {
    auto st = s.power->InstallHelper();
    if (!st) return sendFailure(s, c, Column::kLocal, st.error());
    return c.x.Send(200, helperInstallResponse(*st, false));
  }
  auto [res, failed] = s.power->InstallHelperWithPassword(deviceOf(c), b.nonce, b.bytes(), b.unlockAfter);
  // `res.status` is filled on failure too and spares a second query.
  if (failed) return sendFailure(s, c, Column::kInstall, *failed, res.status);
  // Reached only after success, so the screen can be published as unlocked.
  if (b.unlockAfter) SyncHostScreenLocked(s, false, true);
  c.x.Send(200, helperInstallResponse(res.status, res.alreadyUnlocked));
}

void powerHelperUninstallAPI(PowerPart& s, ReqCtx& c) {
  SecretBody b;
  b.raw = &c.raw;
  if (!s.power) return plain(c, 503, kNoManager);
  readSecretBody(c, b, false);
  if (!b.ok) return plain(c, 400, "卸载请求格式无效");
  // The same choice as for install, without `unlockAfter`, which was not read.
  const bool withPassword = c.entry == Entry::kRemote || b.hasPassword || !b.nonce.empty();
  if (!withPassword) {
    auto st = s.power->UninstallHelper();
    if (!st) return sendFailure(s, c, Column::kLocal, st.error());
    return c.x.Send(200, st->ToJSON());
  }
  auto [st, failed] = s.power->UninstallHelperWithPassword(deviceOf(c), b.nonce, b.bytes());
  if (failed) return sendFailure(s, c, Column::kUninstall, *failed, st);
  c.x.Send(200, st.ToJSON());
}

// Issues the nonce that the password routes take back with the password.
void powerUnlockChallengeAPI(PowerPart& s, ReqCtx& c) {
  if (!s.power) return plain(c, 503, kNoManager);
  // A password is typed on a paired device (or one another host of the group
  // vouches for); the admin socket, where the agents run, gets no challenge.
  if (c.admin || (!c.dev && !c.peerHost)) return plain(c, 403, kDevicesOnly);
  auto issued = s.power->IssueUnlockChallenge(deviceOf(c));
  if (!issued) {
    const pw::Failure& f = issued.error();
    if (f.rateLimit) return writePowerRateLimit(c, *f.rateLimit);
    if (pw::Is(f.err, pw::ErrPowerStopped())) return plain(c, 503, f.what());
    return plain(c, 500, f.what());
  }
  c.x.Send(200, jsx::Obj({{"ok", true}, {"nonce", issued->first}, {"expiresAt", issued->second}}));
}

// There is no route without a password here: a missing one reaches the manager as an empty span.
void powerUnlockAPI(PowerPart& s, ReqCtx& c) {
  SecretBody b;
  b.raw = &c.raw;
  if (!s.power) return plain(c, 503, kNoManager);
  readSecretBody(c, b, false);
  if (!b.ok) return plain(c, 400, "解锁请求格式无效");
  auto done = s.power->Unlock(deviceOf(c), b.nonce, b.bytes());
  if (!done) return sendFailure(s, c, Column::kUnlock, done.error());
  // Forced, so that viewers hear of it even if the state they know is already unlocked.
  SyncHostScreenLocked(s, false, true);
  c.x.Send(200, jsx::Obj({{"ok", true}, {"alreadyUnlocked", *done}, {"power", s.power->Status().ToJSON()}}));
}

}  // namespace

// Handlers look up `s.power` on each request, so the routes may be installed before `BuildPower`
// has run.
void InstallPowerRoutes(Routes& r) {
  r.SetHandler("GET", "/api/power", powerGetAPI);
  r.SetHandler("POST", "/api/power/config", powerConfigAPI);
  r.SetHandler("POST", "/api/power/sleep", powerSleepAPI);
  r.SetHandler("POST", "/api/power/helper/install", powerHelperInstallAPI);
  r.SetHandler("POST", "/api/power/helper/uninstall", powerHelperUninstallAPI);
  r.SetHandler("POST", "/api/power/unlock/challenge", powerUnlockChallengeAPI);
  r.SetHandler("POST", "/api/power/unlock", powerUnlockAPI);
}

}  // namespace vesk::server
