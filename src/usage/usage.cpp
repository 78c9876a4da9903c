#include "usage/usage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <thread>

#include <openssl/evp.h>

#include "base/strings.h"
#include "commands/models.h"
#include "config/config.h"
#include "config/files.h"
#include "osutil/fileutil.h"
#include "transcript/text.h"
#include "transcript/usage.h"

namespace vesk::usage {
namespace {

constexpr size_t kMaxRecords = 300;
constexpr auto kLockWait = std::chrono::seconds(3);
constexpr auto kLockStep = std::chrono::milliseconds(5);

// The members of a status-line document that are kept.
const std::vector<std::vector<std::string_view>>& keptPaths() {
  static const std::vector<std::vector<std::string_view>> paths = {
      {"model", "id"},
      {"model", "display_name"},
      {"effort", "level"},
      {"cost", "total_cost_usd"},
      {"context_window", "context_window_size"},
      {"rate_limits", "five_hour", "used_percentage"},
      {"rate_limits", "five_hour", "resets_at"},
      {"rate_limits", "seven_day", "used_percentage"},
      {"rate_limits", "seven_day", "resets_at"},
  };
  return paths;
}

double num0(const jsx::Value& v) {
  double d = jsx::Num(v);
  return std::isfinite(d) ? d : 0;
}

// The value at `path` when every member on the way is an object and the last
// one is present and not null.
const jsx::Value* at(const jsx::Object& doc, const std::vector<std::string_view>& path) {
  const jsx::Object* obj = &doc;
  for (size_t i = 0; i < path.size(); ++i) {
    const jsx::Value& v = obj->Get(path[i]);
    if (i + 1 == path.size()) return v.IsAbsent() ? nullptr : &v;
    obj = v.AsObject();
    if (obj == nullptr) return nullptr;
  }
  return nullptr;
}

void put(jsx::Object& rec, const std::vector<std::string_view>& path, const jsx::Value& v) {
  jsx::Object* obj = &rec;
  for (size_t i = 0; i + 1 < path.size(); ++i) {
    jsx::Value* next = obj->Find(path[i]);
    if (next == nullptr || next->AsObject() == nullptr) {
      obj->Set(path[i], jsx::NewObject());
      next = obj->Find(path[i]);
    }
    obj = next->AsObject();
  }
  obj->Set(path.back(), v);
}

// A copy with the keys of every object in ascending byte order.
jsx::Value sorted(const jsx::Value& v) {
  if (const jsx::Object* o = v.AsObject()) {
    std::vector<const std::pair<std::string, jsx::Value>*> entries;
    for (const auto& e : o->entries()) entries.push_back(&e);
    std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
    auto out = jsx::NewObject();
    for (auto* e : entries) out->Set(e->first, sorted(e->second));
    return out;
  }
  if (const jsx::List* l = v.AsList()) {
    jsx::List out;
    out.reserve(l->size());
    for (const auto& x : *l) out.push_back(sorted(x));
    return out;
  }
  return v;
}

// An object whose members are all objects, or none.
std::optional<jsx::Object> readRecords(std::string_view bytes) {
  jsx::Object obj;
  if (!obj.UnmarshalJSON(bytes)) return std::nullopt;
  for (const auto& [k, v] : obj.entries()) {
    if (v.AsObject() == nullptr) return std::nullopt;
  }
  return obj;
}

// The lock file, held locked for the life of the object.
class HeldLock {
 public:
  HeldLock() = default;
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;
  ~HeldLock() {
    if (fd_ >= 0) {
      if (locked_) (void)osutil::UnlockFile(fd_);
      ::close(fd_);
    }
  }

  [[nodiscard]] Status Take(const std::string& path, std::chrono::steady_clock::time_point deadline) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) return vesk::Fail(Error::FromErrno("open", errno));
    for (;;) {
      auto st = osutil::LockFileNonBlock(fd_);
      if (st) {
        locked_ = true;
        return {};
      }
      if (!osutil::IsFileLocked(st.error()) || std::chrono::steady_clock::now() >= deadline) {
        return std::unexpected(st.error());
      }
      std::this_thread::sleep_for(kLockStep);
    }
  }

 private:
  int fd_ = -1;
  bool locked_ = false;
};

std::optional<Limit> limitOf(const jsx::Value& v) {
  const jsx::Object* o = v.AsObject();
  if (o == nullptr) return std::nullopt;
  const jsx::Value& pct = o->Get("used_percentage");
  if (!jsx::IsNumber(pct)) return std::nullopt;
  Limit l;
  l.Used = std::floor(jsx::Num(pct) + 0.5);
  const jsx::Value& resets = o->Get("resets_at");
  l.Resets = jsx::Truthy(resets) ? num0(resets) * 1000 : 0;
  return l;
}

// Whether `cand` is fresher than `pick` (both of one window).
bool fresher(const Limit& cand, const Limit& pick) {
  if (cand.Resets != pick.Resets) return cand.Resets > pick.Resets;
  if (cand.Unit == "credits" || pick.Unit == "credits") {
    if (cand.Remaining && pick.Remaining && *cand.Remaining != *pick.Remaining) {
      return *cand.Remaining < *pick.Remaining;
    }
    return cand.Unlimited && !pick.Unlimited;
  }
  return cand.Used > pick.Used;
}

struct LastUsageHook {
  std::mutex mu;
  LastUsageFn fn;  // guarded by mu
};
LastUsageHook& lastUsageHook() {
  static LastUsageHook h;
  return h;
}

}  // namespace

jsx::ObjectPtr ToJSON(const Context& c) {
  return jsx::Obj({{"used", c.Used}, {"size", c.Size}, {"tokens", c.Tokens}});
}

jsx::ObjectPtr ToJSON(const Limit& l) {
  auto o = jsx::NewObject();
  if (!l.Label.empty()) o->Set("label", l.Label);
  o->Set("used", l.Used);
  o->Set("resets", l.Resets);
  if (!l.Unit.empty()) o->Set("unit", l.Unit);
  if (l.Remaining) o->Set("remaining", *l.Remaining);
  if (l.Total) o->Set("total", *l.Total);
  if (l.Unlimited) o->Set("unlimited", true);
  return o;
}

jsx::ObjectPtr ToJSON(const Limits& l) {
  auto o = jsx::NewObject();
  o->Set("five", l.Five ? jsx::Value(ToJSON(*l.Five)) : jsx::Value());
  o->Set("seven", l.Seven ? jsx::Value(ToJSON(*l.Seven)) : jsx::Value());
  return o;
}

jsx::ObjectPtr ToJSON(const ProviderQuota& q) {
  auto o = jsx::NewObject();
  o->Set("provider", q.Provider);
  o->Set("name", q.Name);
  if (!q.Plan.empty()) o->Set("plan", q.Plan);
  if (!q.Account.empty()) o->Set("account", q.Account);
  jsx::List limits;
  for (const auto& l : q.Limits) limits.push_back(ToJSON(l));
  o->Set("limits", std::move(limits));
  return o;
}

jsx::ObjectPtr ToJSON(const Usage& u) {
  auto o = jsx::NewObject();
  if (!u.Provider.empty()) o->Set("provider", u.Provider);
  o->Set("model", u.Model);
  o->Set("effort", u.Effort);
  if (u.Fast) o->Set("fast", true);
  o->Set("context", u.Context ? jsx::Value(ToJSON(*u.Context)) : jsx::Value());
  o->Set("cost", u.Cost);
  o->Set("limits", u.Limits ? jsx::Value(ToJSON(*u.Limits)) : jsx::Value());
  if (u.Quota) o->Set("quota", ToJSON(*u.Quota));
  return o;
}

std::string File() { return config::Home() + "/statusline.json"; }

Status Record(std::string_view document, std::chrono::system_clock::time_point now,
              std::optional<std::chrono::steady_clock::time_point> lockDeadline) {
  return RecordIn(File(), document, now, lockDeadline);
}

Status RecordIn(const std::string& file, std::string_view document, std::chrono::system_clock::time_point now,
                std::optional<std::chrono::steady_clock::time_point> lockDeadline) {
  jsx::Object doc;
  TRY(doc.UnmarshalJSON(document));
  const std::string* session = doc.Get("session_id").AsString();
  if (session == nullptr || session->empty()) return vesk::Fail(Code::kInvalid, "没有会话编号");

  auto rec = jsx::NewObject();
  for (const auto& path : keptPaths()) {
    if (const jsx::Value* v = at(doc, path)) put(*rec, path, *v);
  }
  const int64_t nowMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  rec->Set("at", nowMs);

  const std::string dir = config::DirOf(file);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return vesk::Fail(Error::FromErrno("stat", errno));
  if (!S_ISDIR(st.st_mode)) return vesk::Fail(Code::kNotFound, dir + " 不是文件夹");

  HeldLock lock;
  TRY(lock.Take(dir + "/statusline.lock",
                lockDeadline.value_or(std::chrono::steady_clock::now() + kLockWait)));

  jsx::Object records;
  auto bytes = config::ReadFile(file);
  std::optional<jsx::Object> got;
  if (bytes) got = readRecords(*bytes);
  if (got) {
    records = std::move(*got);
  } else if (bytes || bytes.error().code != Code::kNotFound) {
    // Never replace what cannot be read without keeping it.
    TRY(config::KeepAside(file));
  }
  records.Set(*session, rec);

  if (records.size() > kMaxRecords) {
    std::vector<std::pair<double, std::string>> byAt;
    for (const auto& [id, v] : records.entries()) {
      if (id != *session) byAt.emplace_back(num0(jsx::Get(v, "at")), id);
    }
    std::sort(byAt.begin(), byAt.end());
    const size_t drop = records.size() - kMaxRecords;
    for (size_t i = 0; i < drop && i < byAt.size(); ++i) records.Delete(byAt[i].second);
  }

  auto out = TRY(jsx::Marshal(sorted(jsx::Value(records.Clone()))));
  TRY(config::WriteFile(file, out));
  return {};
}

Samples::Samples(std::string file, LastUsageFn lastUsage)
    : file_(std::move(file)), lastUsage_(std::move(lastUsage)) {}

std::string Samples::path() const { return file_.empty() ? File() : file_; }

void Samples::Sample() {
  const std::string file = path();
  struct stat st {};
  const bool statted = ::stat(file.c_str(), &st) == 0;
  std::lock_guard lock(mu_);
  if (!statted) return;
  const int64_t mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  const int64_t size = st.st_size;
  if (loaded_ && mtime == mtimeNs_ && size == size_) return;

  auto bytes = config::ReadFile(file);
  if (!bytes) return;
  auto records = readRecords(*bytes);
  if (!records) return;
  loaded_ = true;
  mtimeNs_ = mtime;
  size_ = size;

  std::vector<std::pair<double, std::string>> byAt;
  for (const auto& [id, v] : records->entries()) byAt.emplace_back(num0(jsx::Get(v, "at")), id);
  std::sort(byAt.begin(), byAt.end());

  std::map<std::string, Usage, std::less<>> samples;
  std::map<std::string, double, std::less<>> windows;
  std::vector<std::string> order;
  for (const auto& [when, id] : byAt) {
    const jsx::Value& rec = records->Get(id);
    const std::string rawID = jsx::Str(jsx::Path(rec, {"model", "id"}));
    auto name = commands::NormalizeModel(rawID, jsx::Str(jsx::Path(rec, {"model", "display_name"})));
    Usage u;
    u.Provider = name.provider;
    u.Model = name.label;
    u.Effort = jsx::Str(jsx::Path(rec, {"effort", "level"}));
    u.Cost = std::floor(num0(jsx::Path(rec, {"cost", "total_cost_usd"})) * 100 + 0.5) / 100;
    u.Limits = usage::Limits{.Five = limitOf(jsx::Path(rec, {"rate_limits", "five_hour"})),
                             .Seven = limitOf(jsx::Path(rec, {"rate_limits", "seven_day"}))};
    samples[id] = std::move(u);
    const double window = num0(jsx::Path(rec, {"context_window", "context_window_size"}));
    if (window > 0) {
      windows[id] = window;
      if (!rawID.empty()) {
        double& big = largest_[rawID];
        if (window > big) big = window;
      }
    }
    order.push_back(id);
  }
  samples_ = std::move(samples);
  windows_ = std::move(windows);
  order_ = std::move(order);
}

std::optional<Usage> Samples::Of(std::string_view session) {
  std::lock_guard lock(mu_);
  auto it = samples_.find(session);
  if (it == samples_.end()) return std::nullopt;
  return it->second;
}

std::optional<Usage> Samples::For(std::string_view session, const std::string& transcriptPath) {
  std::optional<Usage> u = Of(session);
  TranscriptUsage last;
  if (lastUsage_) last = lastUsage_(transcriptPath);
  if (!last.known && last.model.empty()) return u;
  if (!u) u = Usage{};
  if (u->Model.empty() && !last.model.empty()) {
    auto name = commands::NormalizeModel(last.model, "");
    if (u->Provider.empty()) u->Provider = name.provider;
    u->Model = name.label;
  }
  if (!last.known) return u;
  double size = 0;
  {
    std::lock_guard lock(mu_);
    if (auto it = windows_.find(session); it != windows_.end() && it->second > 0) {
      size = it->second;
    } else if (auto big = largest_.find(last.model);
               big != largest_.end() && big->second > 0 && big->second >= last.tokens) {
      size = big->second;
    } else {
      size = last.tokens > 200000 ? 1000000 : 200000;
    }
  }
  u->Context = usage::Context{.Used = std::min(100.0, std::floor(last.tokens / size * 100 + 0.5)),
                              .Size = size,
                              .Tokens = last.tokens};
  return u;
}

std::vector<std::string> Samples::ModelNames() {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& id : order_) {
    auto it = samples_.find(id);
    if (it != samples_.end() && !it->second.Model.empty()) out.push_back(it->second.Model);
  }
  return out;
}

Samples& Default() {
  static Samples s({}, [](const std::string& path) {
    LastUsageFn fn;
    {
      std::lock_guard lock(lastUsageHook().mu);
      fn = lastUsageHook().fn;
    }
    if (fn) return fn(path);
    transcript::ContextUsage last = transcript::LastUsage(path);
    return TranscriptUsage{.model = last.model, .known = last.ok, .tokens = last.tokens};
  });
  return s;
}

void SetLastUsage(LastUsageFn fn) {
  std::lock_guard lock(lastUsageHook().mu);
  lastUsageHook().fn = std::move(fn);
}

void Sample() { Default().Sample(); }
std::optional<Usage> Of(std::string_view session) { return Default().Of(session); }
std::optional<Usage> For(std::string_view session, const std::string& transcriptPath) {
  return Default().For(session, transcriptPath);
}
std::vector<std::string> ModelNames() { return Default().ModelNames(); }

std::optional<Limits> Freshest(const std::vector<std::optional<Limits>>& list) {
  const Limit* five = nullptr;
  const Limit* seven = nullptr;
  auto consider = [](const Limit* pick, const std::optional<Limit>& cand) {
    if (!cand) return pick;
    if (pick == nullptr || fresher(*cand, *pick)) return &*cand;
    return pick;
  };
  for (const auto& l : list) {
    if (!l) continue;
    five = consider(five, l->Five);
    seven = consider(seven, l->Seven);
  }
  if (five == nullptr && seven == nullptr) return std::nullopt;
  Limits out;
  if (five) out.Five = *five;
  if (seven) out.Seven = *seven;
  return out;
}

std::string AccountHash(std::string_view kind, std::string_view identity) {
  const std::string k = transcript::unicodeLower(jsx::Trim(kind));
  const std::string id = transcript::unicodeLower(jsx::Trim(identity));
  if (k.empty() || id.empty()) return {};
  std::string input = k;
  input.push_back('\0');
  input += id;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(input.data(), input.size(), digest, &len, EVP_sha256(), nullptr) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "a:";
  for (int i = 0; i < 8; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

}  // namespace vesk::usage
