/*
 * Keeps the paired devices in memory, mirrors them to `access.json` and checks the proofs they
 * give. `OpenStore` turns the file into a `Store`, which `Devices` takes over; a change then runs
 * under `mu_`, edits the record in place, calls `Store::Save` and puts the old value back when the
 * write fails. Login tokens and challenges are MACs under the store's one secret, so replacing it
 * on a removal ends the logins of all devices, while sign-ins and requests are checked against the
 * device's own key. Methods ending in `Locked` expect `mu_` to be held, except `checkLocked`,
 * which takes it and leaves it with its caller.
 */
#include "devices/devices.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>

#include <re2/re2.h>

#include "base/log.h"
#include "base/strings.h"
#include "config/files.h"

namespace vesk::devices {
namespace {

constexpr std::string_view kFile = "access.json";
constexpr std::string_view kUnreadableText = "access.json 读不懂，已挪到 access.json.bad，远程设备要重新配对";
const std::initializer_list<std::string_view> kTopKeys = {"groupId", "schemaVersion", "devices", "secret"};
// The record's own members, handed to `CaptureItemExtras` so that it can tell them from extras. A
// member added to `deviceJSON` and `deviceOf` belongs here too.
const std::initializer_list<std::string_view> kDeviceKeys = {"platform", "id",   "name",    "key",    "created",
                                                             "seen",     "push", "via",     "hostApp", "loggedOut"};

std::string newSecret() { return B64(RandomBytes(32)); }

// A missing member and one of another kind both read as "", so callers test for empty, not for
// absent.
std::string strMember(const jsx::Object& o, std::string_view key) {
  const std::string* s = o.Get(key).AsString();
  return s ? *s : std::string();
}

double numMember(const jsx::Object& o, std::string_view key) {
  const jsx::Value& v = o.Get(key);
  if (!jsx::IsNumber(v)) return 0;  // a member of another kind keeps its zero value
  double d = jsx::Num(v);
  // NaN makes comparisons false, which would defeat the `loggedOut` test in `checkLocked`, so a
  // value that is not finite becomes 0.
  return std::isfinite(d) ? d : 0;
}

// A stored `push` member in any of its older forms.
std::optional<PushTarget> pushOf(const jsx::Value& v) {
  // A bare string is the token alone: "abc" reads as provider hms, token abc, mode plain.
  if (const std::string* s = v.AsString()) {
    if (s->empty()) return std::nullopt;
    return PushTarget{.provider = "hms", .token = *s, .mode = "plain"};
  }
  const jsx::Object* o = v.AsObject();
  if (!o) return std::nullopt;
  PushTarget t{.provider = strMember(*o, "provider"),
               .token = strMember(*o, "token"),
               .mode = strMember(*o, "mode"),
               .encKey = strMember(*o, "encKey"),
               .env = strMember(*o, "env")};
  if (t.token.empty()) return std::nullopt;
  if (t.provider.empty()) t.provider = "hms";
  // Has to follow the provider default: an object with only a token becomes hms and therefore
  // plain, while one with provider fcm and no mode becomes blind.
  if (t.mode.empty()) t.mode = t.provider == "hms" ? "plain" : "blind";
  const bool* sandbox = o->Get("sandbox").AsBool();
  // A stored `env` wins; the `sandbox` flag counts only when it is true and `env` is empty.
  if (t.env.empty() && sandbox && *sandbox) t.env = "sandbox";
  return t;
}

// Leaves `facts` unset, since they derive from the key; `fillFacts` adds them once `Devices` owns
// the record.
Device deviceOf(const jsx::Object& o) {
  const bool* hostApp = o.Get("hostApp").AsBool();
  return Device{.platform = strMember(o, "platform"),
                .id = strMember(o, "id"),
                .name = strMember(o, "name"),
                .key = JWKOf(o.Get("key")),
                .created = numMember(o, "created"),
                .seen = numMember(o, "seen"),
                .push = pushOf(o.Get("push")),
                .via = strMember(o, "via"),
                .hostApp = hostApp && *hostApp,
                .loggedOut = numMember(o, "loggedOut")};
}

jsx::ObjectPtr pushJSON(const PushTarget& t) {
  auto o = jsx::Obj({{"provider", t.provider}, {"token", t.token}});
  if (!t.mode.empty()) o->Set("mode", t.mode);
  if (!t.encKey.empty()) o->Set("encKey", t.encKey);
  if (!t.env.empty()) o->Set("env", t.env);
  return o;
}

// Members at their zero value are left out and read back as that same value by `deviceOf`. `facts`
// are not written because they can be worked out from the key.
jsx::ObjectPtr deviceJSON(const Device& d) {
  auto o = jsx::NewObject();
  if (!d.platform.empty()) o->Set("platform", d.platform);
  o->Set("id", d.id);
  o->Set("name", d.name);
  o->Set("key", ToJSON(d.key));
  o->Set("created", d.created);
  o->Set("seen", d.seen);
  if (d.push) o->Set("push", pushJSON(*d.push));
  if (!d.via.empty()) o->Set("via", d.via);
  if (d.hostApp) o->Set("hostApp", true);
  if (d.loggedOut > 0) o->Set("loggedOut", d.loggedOut);
  return o;
}

bool sameKey(const JWK& a, const JWK& b) { return a.x == b.x && a.y == b.y; }

// Upper case does not pass: "0a1b2c3d" is an id, "0A1B2C3D" is not.
bool isDeviceId(std::string_view s) {
  if (s.size() != 8) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The name cut to `n` code points (for the relay's list).
std::string cutCodePoints(std::string_view s, size_t n) {
  size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The top bits of the first byte give the length of the sequence: 0xE8 >> 4 is 14, so three
    // bytes. A stray continuation byte such as 0x80 fits no case and counts as one, so the loop
    // moves on for broken text too.
    size_t w = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    // A sequence broken off at the end of the text is taken as far as it goes, which keeps `i`
    // within the size.
    i += std::min(w, s.size() - i);
    ++count;
  }
  return std::string(s.substr(0, i));
}

// The X25519 public key in its canonical standard-base64 form.
std::optional<std::string> decodeX25519PubKey(std::string_view text) {
  text = TrimSpace(text);
  static constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // 32 bytes are 256 bits, which take 43 base64 digits and one "=". A second "=" at index 42 would
  // mean 31 bytes.
  if (text.size() != 44 || !text.ends_with("=") || text[42] == '=') return std::nullopt;
  std::string url;
  for (char c : text.substr(0, 43)) {
    // The length of 64 leaves out the array's closing NUL, so a NUL in the text is not taken for a
    // digit.
    const char* p = std::char_traits<char>::find(kStd, 64, c);
    if (!p) return std::nullopt;
    url += c == '+' ? '-' : c == '/' ? '_' : c;
  }
  auto raw = UnB64(url);
  if (!raw || raw->size() != 32) return std::nullopt;
  bool zero = true;
  for (char c : *raw) zero = zero && c == 0;
  if (zero) return std::nullopt;
  // Encoding the bytes anew gives one text per key, which the comparison of targets in
  // `SetPushTarget` relies on. The 43rd digit carries only 4 bits of the key, so its two spare
  // bits could differ otherwise.
  std::string out = B64(*raw);
  for (char& c : out) c = c == '-' ? '+' : c == '_' ? '/' : c;
  return out + "=";
}

// Empty pieces are kept: "a..b" gives three and "" gives one, so callers check both the count and
// the pieces they need.
std::vector<std::string> splitDots(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    out.emplace_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

}  // namespace

int64_t Now() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

jsx::ObjectPtr ToJSON(const Summary& s) {
  auto o = jsx::Obj({{"id", s.id}, {"name", s.name}, {"created", s.created}, {"seen", s.seen}});
  if (!s.via.empty()) o->Set("via", s.via);
  if (s.hostApp) o->Set("hostApp", true);
  return o;
}

std::string CleanName(const jsx::Value& v, std::string_view fallback) {
  std::string text = jsx::Str(v);
  std::string kept;
  kept.reserve(text.size());
  // The cast matters where `char` is signed: bytes from 0x80 up would be negative there and be
  // dropped, tearing UTF-8 names apart.
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x20) kept += c;
  // Trimming comes before the cut, so leading white space does not use up the 40 units.
  std::string out(jsx::Slice(jsx::Trim(kept), 40));
  // The fallback is returned as given, without the cleaning above.
  return out.empty() ? std::string(fallback) : out;
}

std::optional<PushTarget> NormalizePushTarget(std::string_view provider, std::string_view token,
                                              std::string_view mode, std::string_view encKey,
                                              std::string_view env) {
  static const RE2 kApnsToken("^[0-9a-fA-F]{64}$");
  static const RE2 kToken(R"(^[\w:.+/=-]{16,512}$)");
  PushTarget t;
  // The provider is settled first because the token pattern, the default mode and the use of `env`
  // all depend on it.
  t.provider = AsciiLower(TrimSpace(provider));
  if (t.provider.empty()) t.provider = "hms";
  if (t.provider != "hms" && t.provider != "fcm" && t.provider != "apns" && t.provider != "relay")
    return std::nullopt;
  t.token = std::string(TrimSpace(token));
  if (t.provider == "apns") {
    if (!RE2::FullMatch(t.token, kApnsToken)) return std::nullopt;
    // Hex digits mean the same in either case, so one spelling is stored and a token sent again in
    // other case compares equal. Tokens of the other providers keep their case.
    t.token = AsciiLower(t.token);
  } else if (!RE2::FullMatch(t.token, kToken)) {
    return std::nullopt;
  }
  t.mode = AsciiLower(TrimSpace(mode));
  if (t.mode.empty()) t.mode = t.provider == "hms" ? "plain" : "blind";
  if (t.mode != "blind" && t.mode != "plain" && t.mode != "encrypted") return std::nullopt;
  // Only this mode reads `encKey`; in the others the argument is ignored and the member stays
  // empty.
  if (t.mode == "encrypted") {
    auto key = decodeX25519PubKey(encKey);
    if (!key) return std::nullopt;
    t.encKey = *key;
  }
  // Only apns keeps an environment: an empty one means "prod", an unknown word refuses the
  // registration, and for other providers the argument is ignored.
  if (t.provider == "apns") {
    std::string e = AsciiLower(TrimSpace(env));
    if (e.empty() || e == "prod" || e == "production") t.env = "prod";
    else if (e == "dev" || e == "sandbox" || e == "development") t.env = "sandbox";
    else return std::nullopt;
  }
  return t;
}

// ---- the change signal --------------------------------------------------------

void Signal::Notify() {
  {
    // The listener runs with `listenMu_` held, so it must not call `Notify` or `Listen` on this
    // signal. `Devices` also notifies with its own `mu_` held, so a listener must not call its
    // locking methods on the same thread.
    std::lock_guard listen(listenMu_);
    // Returning here keeps `pending_` untouched: a notice goes to the listener or to a waiter, not
    // to both.
    if (listener_) return listener_();
  }
  {
    std::lock_guard lock(mu_);
    // A flag, not a count: three notices before one `Wait` give a single wake-up.
    pending_ = true;
  }
  cv_.notify_all();
}

void Signal::Listen(std::function<void()> fn) {
  std::lock_guard listen(listenMu_);
  listener_ = std::move(fn);
  // Removing the listener leaves a pending notice for `Wait`.
  if (!listener_) return;
  bool pending;
  {
    std::lock_guard lock(mu_);
    // Taking the flag moves the notice to the new listener, so a later `Wait` does not report it
    // again. `mu_` is released before the listener is called.
    pending = std::exchange(pending_, false);
  }
  if (pending) listener_();
}

bool Signal::Wait(std::stop_token st, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // The result is the predicate's, not the clock's: a notice that is already pending is taken even
  // after a stop request or at the limit.
  if (!cv_.wait_for(lock, st, limit, [&] { return pending_; })) return false;
  pending_ = false;
  return true;
}

// ---- the file -------------------------------------------------------------------

Status Store::Save() {
  auto logLine = [&](std::string_view line) {
    if (log) log(line);
  };
  auto failed = [&](Error e) -> Status {
    logLine(fmt::format("保存设备列表失败：{}", e));
    return Fail(std::move(e));
  };
  // A protected file is left as it is on purpose: the store runs in memory.
  if (!unreadable.empty()) {
    // Answers success, because callers undo their change when a save fails and here the change is
    // to hold for this run.
    logLine(fmt::format("access.json 未能读取，本次运行不改写它：{}", unreadable));
    return {};
  }
  // Also success without a write. Changes a person asks for are stopped earlier, by `askedLocked`,
  // which puts the same question to the guard.
  if (auto ok = guard.CheckWritable(kFile); !ok) {
    logLine(ok.error().message);
    return {};
  }
  // Logged only; the write further down decides whether the save counts.
  if (auto made = config::MakeDirs(home); !made) logLine(fmt::format("创建数据目录失败：{}", made.error()));
  schemaVersion = std::max<int64_t>(guard.Version(), 1);
  // The whole text is built before the file is touched, so a record that cannot be encoded leaves
  // the old file as it was.
  std::vector<std::string> items;
  for (const Device& d : devices) {
    static const config::RawMap kNone;
    // Members found on reading that are not in `kDeviceKeys` are merged back by device id, so
    // rewriting the file does not lose them.
    auto it = devExtras.find(d.id);
    auto item = config::MarshalItemWithExtras(*deviceJSON(d), it == devExtras.end() ? kNone : it->second);
    if (!item) return failed(item.error());
    items.push_back(std::move(*item));
  }
  auto list = config::MarshalRawSlice(items);
  if (!list) return failed(list.error());
  auto record = jsx::NewObject();
  if (!groupId.empty()) record->Set("groupId", groupId);
  record->Set("secret", secret);
  auto bytes = guard.MarshalIndent(*record, kFile, {config::RawMap{{"devices", *list}}});
  if (!bytes) {
    logLine(bytes.error().message);
    return Fail(bytes.error());
  }
  if (auto wrote = config::WriteFile(home + "/" + std::string(kFile), *bytes); !wrote) return failed(wrote.error());
  return {};
}

Store OpenStore(const std::string& home, LogFn log) {
  Store st;
  st.home = home;
  // With a function that does nothing in place of a null one, the calls to `st.log` below need no
  // test.
  st.log = log ? std::move(log) : LogFn([](std::string_view) {});
  const std::string path = home + "/" + std::string(kFile);
  auto fresh = [&] {
    // Written at once so that tokens made under this secret still verify after a restart.
    st.secret = newSecret();
    (void)st.Save();  // logged; the store runs in memory and writes at its next change
  };

  auto bytes = config::ReadFile(path);
  if (!bytes) {
    // Only a missing file proves that there is nothing to lose by writing a new one.
    if (bytes.error().code == Code::kNotFound) {
      fresh();
      return st;
    }
    // EACCES, EIO, ...: what the file holds is unknown, so it must survive.
    st.unreadable = bytes.error().message;
    st.secret = newSecret();
    st.log(fmt::format("access.json 读取失败，本次运行不改写它，已配对的设备暂时无法登录：{}", st.unreadable));
    return st;
  }

  // Taken from the raw bytes, because the version is still needed below when the text does not
  // decode.
  const int64_t version = config::InspectSchemaVersion(*bytes);
  auto decoded = jsx::Decode(*bytes);
  jsx::ObjectPtr obj = decoded ? decoded->ObjectRef() : nullptr;
  std::string secret = obj ? strMember(*obj, "secret") : std::string();
  // The secret decides whether the file is usable: an object without one, such as {"devices":[]},
  // takes the same way as text that does not decode.
  if (obj && !secret.empty()) {
    st.secret = std::move(secret);
    st.groupId = strMember(*obj, "groupId");
    st.guard = config::NewSchemaGuard(*bytes, kTopKeys);
    st.schemaVersion = std::max<int64_t>(st.guard.Version(), 1);
    if (const jsx::List* list = obj->Get("devices").AsList()) {
      for (const jsx::Value& item : *list) {
        const jsx::Object* o = item.AsObject();
        if (!o) continue;  // null entries (and other kinds) are dropped
        Device d = deviceOf(*o);
        if (!d.id.empty()) {
          auto extras = config::CaptureItemExtras(*o, kDeviceKeys);
          if (!extras.empty()) st.devExtras[d.id] = std::move(extras);
        }
        // File order is kept; lookups by id or name take the first match.
        st.devices.push_back(std::move(d));
      }
    }
    return st;
  }

  // Checked before the rename, so an unusable file of a higher version stays where it is:
  // schemaVersion 3 enters read-only protection at 3, while version 1 goes on to be moved aside.
  if (version > 1) {
    st.guard.EnterReadOnly(version);
    st.schemaVersion = version;
    st.secret = newSecret();
    st.log(fmt::format("access.json 含高版本格式（schemaVersion={} > {}），已进入只读兼容保护，不覆写原文件", version,
                       config::kSchemaVersion));
    return st;
  }
  // The move has to come before `fresh`, which writes a new file to the same path. When it fails,
  // setting `unreadable` keeps `Save` from replacing the old content.
  if (auto moved = config::AtomicRename(path, path + ".bad"); !moved) {
    st.unreadable = moved.error().message;
    st.secret = newSecret();
    st.log(fmt::format("access.json 读不懂，也挪不开，本次运行不改写它：{}", st.unreadable));
    return st;
  }
  st.log(kUnreadableText);
  fresh();
  return st;
}

// ---- the device list --------------------------------------------------------------

namespace {

// Compares the whole key, so facts left over from another key do not count.
bool factsFit(const Device& d) { return d.facts && d.facts->key == d.key; }

// Writes into the record, so on shared records it needs `mu_`. `PinOf` and `VerifyBy` take a const
// device and work the value out anew instead of storing it.
void fillFacts(Device& d) {
  if (!factsFit(d)) d.facts = FactsOf(d.key);
}

}  // namespace

std::string PinOf(const Device& d) { return factsFit(d) ? d.facts->pin : KeyPin(d.key); }

bool VerifyBy(const Device& d, std::string_view text, std::string_view sig) {
  return factsFit(d) ? Verify(d.facts->ec, text, sig) : Verify(d.key, text, sig);
}

// The 9 random bytes of `boot_` become 12 base64 characters. Facts are filled here so that the
// first requests find the keys already parsed.
Devices::Devices(Store store) : store_(std::move(store)), boot_(B64(RandomBytes(9))) {
  for (Device& d : store_.devices) fillFacts(d);
}

std::unique_ptr<Devices> New(Store store) { return std::make_unique<Devices>(std::move(store)); }

void Devices::SetNow(NowFn now) { now_ = std::move(now); }

// The pointer goes into the `devices` vector: it holds only under `mu_` and until a record is
// added or removed.
Device* Devices::findLocked(std::string_view id) {
  for (Device& d : store_.devices) {
    if (d.id != id) continue;
    fillFacts(d);
    return &d;
  }
  return nullptr;
}

std::string Devices::uniqueNameLocked(const std::string& base, const Device* except) {
  // Another device's id counts as taken too: removal by "id or name" must
  // never be able to mistake one device for another.
  auto taken = [&](const std::string& name) {
    for (const Device& d : store_.devices)
      if (&d != except && (d.name == name || d.id == name)) return true;
    return false;
  };
  std::string name = base;
  // With "Phone" and "Phone 2" stored, a new "Phone" tries "Phone 2", finds it taken and becomes
  // "Phone 3".
  for (int n = 2; taken(name); ++n) name = fmt::format("{} {}", base, n);
  return name;
}

std::vector<Summary> Devices::List() {
  std::lock_guard lock(mu_);
  std::vector<Summary> out;
  for (const Device& d : store_.devices)
    out.push_back({.id = d.id, .name = d.name, .created = d.created, .seen = d.seen, .via = d.via,
                   .hostApp = d.hostApp});
  return out;
}

std::optional<Device> Devices::Find(std::string_view id) {
  std::lock_guard lock(mu_);
  if (Device* d = findLocked(id)) return *d;
  return std::nullopt;
}

Status Devices::askedLocked() const {
  // A change the person asks for must outlive this run; the group's own
  // entries come back from its document at every start, so they may not.
  return store_.guard.CheckWritable(kFile);
}

Result<std::optional<Device>> Devices::AddWithPlatform(const jsx::Value& keyValue, const jsx::Value& nameValue,
                                                       const jsx::Value& idValue, std::string_view platform) {
  return add(keyValue, nameValue, idValue, platform, true);
}

// With `asked` false the guard is not consulted first; under protection `Save` answers success
// without writing and the device stays in memory.
Result<std::optional<Device>> Devices::Add(const jsx::Value& keyValue, const jsx::Value& nameValue,
                                           const jsx::Value& idValue) {
  return add(keyValue, nameValue, idValue, "", false);
}

Result<std::optional<Device>> Devices::add(const jsx::Value& keyValue, const jsx::Value& nameValue,
                                           const jsx::Value& idValue, std::string_view platform, bool asked) {
  // Cleaning the key touches no shared state, so it is done before the lock.
  auto [key, valid] = CleanKey(keyValue);
  if (!valid) return std::optional<Device>();
  std::lock_guard lock(mu_);
  if (asked) TRY(askedLocked());
  for (Device& d : store_.devices) {
    // Pairing a known key again is harmless: the stored record is returned and the name and id
    // passed in are ignored.
    if (!sameKey(d.key, key)) continue;
    // An empty platform is filled once; a stored one is not replaced.
    if (d.platform.empty() && !platform.empty()) {
      d.platform = std::string(platform);
      if (Status st = store_.Save(); !st) {
        d.platform.clear();
        return Fail(st.error());
      }
      changed();
    }
    return std::optional<Device>(d);
  }
  std::string id;
  if (!idValue.IsAbsent()) {
    id = jsx::Str(idValue);
    // An id of the wrong form gets the same error as one in use.
    if (!isDeviceId(id) || findLocked(id)) return Fail(Code::kExists, std::string(kErrIdTaken));
  } else {
    // Four random bytes give the eight digits of an id; a draw that is already in use is repeated.
    do id = RandomHex(4);
    while (findLocked(id));
  }
  const double now = static_cast<double>(nowMs());
  Device d{.platform = std::string(platform),
           .id = id,
           .name = uniqueNameLocked(CleanName(nameValue, "设备"), nullptr),
           .key = key,
           .created = now,
           .seen = now,
           .facts = FactsOf(key)};
  // The new record is last, so `pop_back` undoes exactly this step. Adding may move the vector's
  // storage, which ends pointers from earlier `findLocked` calls. The stored copy and the returned
  // one share the same facts.
  store_.devices.push_back(d);
  if (Status st = store_.Save(); !st) {
    store_.devices.pop_back();
    return Fail(st.error());
  }
  changed();
  return std::optional<Device>(std::move(d));
}

Status Devices::SetVia(std::string_view id, std::string_view via) {
  std::lock_guard lock(mu_);
  Device* d = findLocked(id);
  // The first `via` stays, and an unknown id is not an error. As the value was empty up to here,
  // clearing it below is a full undo.
  if (!d || !d->via.empty()) return {};
  d->via = std::string(via);
  Status st = store_.Save();
  if (!st) d->via.clear();
  return st;
}

Status Devices::SetHostApp(std::string_view id) {
  std::lock_guard lock(mu_);
  Device* d = findLocked(id);
  if (!d || d->hostApp) return {};
  d->hostApp = true;
  Status st = store_.Save();
  if (!st) d->hostApp = false;
  return st;
}

std::optional<Device> Devices::OwnHostApp() {
  std::lock_guard lock(mu_);
  const Device* best = nullptr;
  for (const Device& d : store_.devices) {
    if (!d.hostApp || d.via == kViaGroup) continue;
    if (!best || d.seen > best->seen) best = &d;
  }
  if (!best) return std::nullopt;
  return *best;
}

Result<std::pair<std::string, bool>> Devices::Rename(std::string_view id, const jsx::Value& nameValue) {
  std::lock_guard lock(mu_);
  TRY(askedLocked());
  Device* d = findLocked(id);
  if (!d) return std::pair<std::string, bool>{"", false};
  // A name with nothing left after cleaning falls back to the current one. Passing `d` keeps the
  // device from colliding with itself: "Phone" renamed to "Phone" does not become "Phone 2".
  std::string name = uniqueNameLocked(CleanName(nameValue, d->name), d);
  // An unchanged name costs neither a write nor a notice.
  if (name != d->name) {
    std::string old = std::exchange(d->name, name);
    if (Status st = store_.Save(); !st) {
      d->name = std::move(old);
      return Fail(st.error());
    }
    changed();
  }
  return std::pair<std::string, bool>{d->name, true};
}

Result<std::pair<Device, bool>> Devices::RemoveWithInfo(std::string_view idOrName) {
  std::lock_guard lock(mu_);
  TRY(askedLocked());
  // An exact id anywhere in the list wins over a name: a device named after
  // another one's id must not be removed in its place.
  auto it = std::ranges::find(store_.devices, idOrName, &Device::id);
  if (it == store_.devices.end()) it = std::ranges::find(store_.devices, idOrName, &Device::name);
  return removeLocked(it);
}

// Does not ask the guard first, unlike `RemoveWithInfo`, so under read-only protection the removal
// still takes effect in memory.
Result<std::pair<Device, bool>> Devices::RemoveByID(std::string_view id) {
  std::lock_guard lock(mu_);
  return removeLocked(std::ranges::find(store_.devices, id, &Device::id));
}

Result<std::pair<Device, bool>> Devices::removeLocked(std::vector<Device>::iterator it) {
  // Nothing matched: the secret is left alone, so no one is logged out by a removal that found no
  // device.
  if (it == store_.devices.end()) return std::pair<Device, bool>{Device{}, false};
  // An index, because the erase below ends the iterator and the undo needs the old place in the
  // order.
  const auto at = it - store_.devices.begin();
  Device removed = std::move(*it);
  store_.devices.erase(it);
  // Takes the entry out whole so that the undo can put it back; the handle is empty when the
  // device had no extras.
  auto extras = store_.devExtras.extract(removed.id);
  std::string secret = store_.secret;
  // Copied because `renewSecretLocked` both prunes this list and adds to it.
  auto former = formerSecrets_;
  // With false, challenges already handed out can still be answered, so a removal does not break
  // another device's sign-in halfway.
  renewSecretLocked(false);
  if (Status st = store_.Save(); !st) {
    // Still paired on disk, so still paired here, with every login as it was.
    store_.devices.insert(store_.devices.begin() + at, std::move(removed));
    if (extras) store_.devExtras.insert(std::move(extras));
    store_.secret = std::move(secret);
    formerSecrets_ = std::move(former);
    return Fail(st.error());
  }
  changed();
  return std::pair<Device, bool>{std::move(removed), true};
}

Result<std::pair<std::string, bool>> Devices::Remove(std::string_view idOrName) {
  // `RemoveWithInfo` takes `mu_` itself, so it must not be held here.
  auto removed = TRY(RemoveWithInfo(idOrName));
  return std::pair<std::string, bool>{removed.first.name, removed.second};
}

Result<bool> Devices::SetPushTarget(std::string_view id, std::string_view provider, std::string_view token,
                                    std::string_view mode, std::string_view encKey, std::string_view env) {
  // Settled before the lock. Both sides of the comparisons below are then in stored form, which is
  // why plain equality is enough.
  auto t = NormalizePushTarget(provider, token, mode, encKey, env);
  if (!t) return false;
  std::lock_guard lock(mu_);
  TRY(askedLocked());
  Device* dev = findLocked(id);
  if (!dev) return false;
  // Several records can change in one call, so the undo keeps the whole list. If A holds a token
  // and B registers it, A loses its target and B gains it in one save.
  std::vector<Device> before = store_.devices;
  bool dirty = false;
  for (Device& d : store_.devices) {
    if (&d != dev && d.push && d.push->provider == t->provider && d.push->token == t->token) {
      d.push.reset();  // a token belongs to the last device that registered it
      dirty = true;
    }
  }
  // Registering the same target again, as an app may at each start, leads to no write.
  if (!dev->push || *dev->push != *t) {
    dev->push = *t;
    dirty = true;
  }
  if (!dirty) return true;
  if (Status st = store_.Save(); !st) {
    store_.devices = std::move(before);
    return Fail(st.error());
  }
  return true;
}

bool Devices::ClearPushToken(std::string_view provider, std::string_view token) {
  std::string p = AsciiLower(TrimSpace(provider));
  std::string tok(TrimSpace(token));
  if (p == "apns") tok = AsciiLower(tok);
  if (p.empty() || tok.empty()) return false;
  std::lock_guard lock(mu_);
  std::vector<Device> before = store_.devices;
  bool cleared = false;
  for (Device& d : store_.devices) {
    if (d.push && AsciiEqualFold(d.push->provider, p) && AsciiEqualFold(d.push->token, tok)) {
      d.push.reset();
      cleared = true;
    }
  }
  // Put back when unsaved: the next push to the dead token clears it again.
  if (cleared && !store_.Save()) {
    store_.devices = std::move(before);
    return false;
  }
  return cleared;
}

std::vector<PushTarget> Devices::PushTargetsExcept(std::string_view id) {
  std::lock_guard lock(mu_);
  std::vector<PushTarget> out;
  for (const Device& d : store_.devices)
    if (d.id != id && d.push && !d.push->token.empty()) out.push_back(*d.push);
  return out;
}

std::optional<std::vector<RelayDevice>> Devices::RelayDevices(std::string_view groupId) {
  std::lock_guard lock(mu_);
  // nullopt means another group; an empty list means the right group without devices.
  if (groupId != store_.groupId) return std::nullopt;
  std::vector<RelayDevice> out;
  for (const Device& d : store_.devices)
    out.push_back({.deviceId = d.id, .name = cutCodePoints(d.name, 40), .platform = d.platform,
                   .fingerprint = PinOf(d)});
  return out;
}

// ---- tokens, challenges and request signatures ---------------------------------------

namespace {

// Takes the secret as an argument so that `checkLocked` can run it on a copy without holding
// `mu_`.
std::string macWith(std::string_view secret, std::string_view payload) {
  auto key = UnB64Padded(secret);
  return B64(HmacSha256(key ? *key : std::string(), payload));
}

}  // namespace

std::string Devices::macLocked(std::string_view payload) const { return macWith(store_.secret, payload); }

void Devices::renewSecretLocked(bool dropChallenges) {
  std::string old = std::exchange(store_.secret, newSecret());
  if (dropChallenges) {
    formerSecrets_.clear();
    return;
  }
  const int64_t now = nowMs();
  // Secrets past their time are dropped only here, at the next renewal, so `Answer` has to check
  // the time itself.
  std::erase_if(formerSecrets_, [&](const auto& f) { return f.second <= now; });
  // A challenge lives 60,000 ms, so whatever the old secret signed has ended by then. With a
  // renewal at 1,000,000 the old secret counts until 1,060,000, and a challenge made at 990,000,
  // ending at 1,050,000, still passes.
  formerSecrets_.emplace_back(std::move(old), now + kChallengeMs);
}

void Devices::sweepLocked(int64_t now) {
  std::erase_if(used_, [&](const auto& e) { return e.second < now; });
  // Dropping an entry does not let a challenge be used twice: `Answer` refuses one that has
  // expired before it looks here.
  std::erase_if(spent_, [&](const auto& e) { return e.second < now; });
}

std::string Devices::Login(const Device& dev) {
  std::lock_guard lock(mu_);
  int64_t expiry = nowMs() + kTokenMs;
  // A login right after a logout in the same millisecond still outlives it.
  if (const Device* d = findLocked(dev.id)) expiry = std::max(expiry, static_cast<int64_t>(d->loggedOut) + 1);
  // The MAC covers both id and expiry, so neither can be altered: a login for 0a1b2c3d at clock
  // 1,000 signs "0a1b2c3d.86401000". The token itself is not recorded.
  std::string payload = fmt::format("{}.{}", dev.id, expiry);
  return payload + "." + macLocked(payload);
}

Result<bool> Devices::Logout(std::string_view token) {
  // Filled by `checkLocked`; the record pointer is valid only while this lock is held.
  std::unique_lock<std::mutex> lock;
  Device* d = checkLocked(token, lock);
  if (!d) return false;
  TRY(askedLocked());
  // Every token the device was given so far expires by now + 24 hours.
  // Unsaved, it would hold only until the next start: the logins stay as
  // they were and the caller hears why.
  const double before = std::exchange(d->loggedOut, static_cast<double>(nowMs() + kTokenMs));
  if (Status st = store_.Save(); !st) {
    d->loggedOut = before;
    return Fail(st.error());
  }
  return true;
}

// The form is checked first, then the MAC, then expiry and logout. The last two depend on the
// clock and the record, so they are checked for remembered tokens as well. Once taken, the lock
// stays with the caller, on a null result too.
Device* Devices::checkLocked(std::string_view token, std::unique_lock<std::mutex>& lock) {
  // "<id>.<expiry>.<mac>", pieces after the third ignored. Views of the
  // token: every request of every device comes here.
  const size_t dot1 = token.find('.');
  // A missing dot carries npos on to the later positions, so one test of `dot2` covers a token
  // with too few pieces. In "ab.5.xyz" the dots are at 2 and 4, and the MAC runs to the end.
  const size_t dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
  const size_t macEnd = dot2 == std::string_view::npos ? dot2 : token.find('.', dot2 + 1);
  const std::string_view id = token.substr(0, dot1);
  if (id.empty() || dot2 == std::string_view::npos) return nullptr;
  const std::string_view expiry = token.substr(dot1 + 1, dot2 - dot1 - 1);
  const std::string_view mac = token.substr(dot2 + 1, macEnd == std::string_view::npos ? macEnd : macEnd - dot2 - 1);
  if (mac.empty()) return nullptr;
  // A token seen good under the current secret is not checked again; a new
  // one is checked outside the lock, and again under it when the secret was
  // replaced meanwhile.
  const std::string_view payload = token.substr(0, dot2);
  // Ends with the MAC, so the same token with extra pieces appended does not fill the set with new
  // entries.
  const std::string_view seen = token.substr(0, macEnd);
  // Worked out before the lock, which every request of every device takes.
  const int64_t now = nowMs();
  const double exp = jsx::Num(jsx::Value(expiry));
  lock = std::unique_lock(mu_);
  // This is how a new secret reaches remembered tokens: the set is emptied at the first check
  // after the change.
  if (goodFor_ != store_.secret) {
    good_.clear();
    goodFor_ = store_.secret;
  }
  if (!good_.contains(seen)) {
    // Copied while locked so that the MAC can be worked out without holding up other requests.
    std::string secret = store_.secret;
    lock.unlock();
    bool good = ConstantTimeEqual(macWith(secret, payload), mac);
    lock.lock();
    // A removal may have replaced the secret in between; a token good only under the old one must
    // not pass.
    if (store_.secret != secret) good = ConstantTimeEqual(macLocked(payload), mac);
    if (!good) return nullptr;
    // `goodFor_` may still name the older secret here; the token is then accepted but not
    // remembered this time.
    if (goodFor_ == store_.secret) {
      // A full set is simply emptied. That costs one new MAC for each token still in use.
      if (good_.size() >= kMaxGoodTokens) good_.clear();
      good_.emplace(seen);
    }
  }
  if (!std::isfinite(exp) || !(exp > static_cast<double>(now))) return nullptr;
  Device* d = findLocked(id);
  // A logout at 1,000 sets `loggedOut` to 86,401,000: a token made at 500 expires at 86,400,500
  // and is refused, one made at 1,001 expires at 86,401,001 and passes.
  if (!d || exp <= d->loggedOut) return nullptr;
  d->seen = static_cast<double>(now);
  // The last-seen times of all devices share one write a minute at most. The mark is set before
  // the save, so a failing disk is not tried again on every request.
  if (now - seenSaved_ > 60'000) {
    seenSaved_ = now;
    (void)store_.Save();  // logged; the time is kept and written with the next save
  }
  return d;
}

std::optional<Device> Devices::Check(std::string_view token) {
  std::unique_lock<std::mutex> lock;
  // The copy is made before `lock` goes out of scope, as in `CheckLogin`.
  if (Device* d = checkLocked(token, lock)) return *d;
  return std::nullopt;
}

std::optional<LoginFacts> Devices::CheckLogin(std::string_view token) {
  std::unique_lock<std::mutex> lock;
  Device* d = checkLocked(token, lock);
  if (!d) return std::nullopt;
  // `findLocked` made the record's facts its key's.
  return LoginFacts{.id = d->id, .pin = d->facts->pin, .hostApp = d->hostApp};
}

// A challenge carries its expiry and our MAC, so the service keeps nothing per
// challenge it hands out: a flood of unauthenticated asks cannot push out the
// challenge another device is about to answer, and a restart keeps them valid.
std::string Devices::Challenge() {
  std::lock_guard lock(mu_);
  std::string payload = fmt::format("{}.{}", nowMs() + kChallengeMs, B64(RandomBytes(12)));
  // The prefix is signed but not sent. It keeps the two uses of the secret apart: a challenge also
  // has three pieces ending in a MAC, and without the prefix that MAC could be taken for a login
  // token's.
  return payload + "." + macLocked("challenge." + payload);
}

std::optional<Device> Devices::Answer(std::string_view id, std::string_view challenge, std::string_view sig) {
  std::vector<std::string> parts = splitDots(challenge);
  if (parts.size() != 3 || parts[1].empty()) return std::nullopt;
  std::lock_guard lock(mu_);
  const int64_t now = nowMs();
  double exp = jsx::Num(jsx::Value(parts[0]));
  if (!std::isfinite(exp) || !(exp > static_cast<double>(now))) return std::nullopt;
  // Puts back the prefix that `Challenge` signed but left out of its text.
  const std::string payload = "challenge." + parts[0] + "." + parts[1];
  // A challenge signed before a renewal ends no later than the old secret's
  // time: one made afterwards with the old secret does not count.
  const bool signedNow = ConstantTimeEqual(macLocked(payload), parts[2]);
  if (!signedNow && !std::ranges::any_of(formerSecrets_, [&](const auto& f) {
        // The time is tested here because an outdated secret can stay in the list until the next
        // renewal.
        return now < f.second && exp <= static_cast<double>(f.second) &&
               ConstantTimeEqual(macWith(f.first, payload), parts[2]);
      }))
    return std::nullopt;
  sweepLocked(now);
  std::string key(challenge);
  // This look-up and the later entry happen under one hold of `mu_`, so two answers to the same
  // challenge cannot both pass.
  if (spent_.contains(key)) return std::nullopt;
  Device* d = findLocked(id);
  if (!d) return std::nullopt;
  std::string text = fmt::format("login\n{}\n{}", id, challenge);
  // A wrong signature does not spend the challenge; the device can answer it again until it
  // expires.
  if (!VerifyBy(*d, text, sig)) return std::nullopt;
  // Only a proof that verified is remembered, so the list grows with real
  // sign-ins, never with guesses.
  spent_[key] = static_cast<int64_t>(exp);
  return *d;
}

std::optional<Refusal> Devices::parseHeader(std::string_view header, int64_t now, Header* out) const {
  std::vector<std::string> parts = splitDots(header);
  // Pieces after the third are ignored, as in a login token.
  if (parts.size() < 3 || parts[0].empty() || parts[1].empty() || parts[2].empty())
    return Refusal{.error = std::string(kErrNoSign)};
  // Bounded fields: a nonce is kept for ten minutes once used.
  auto nonceChar = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-'; };
  if (parts[0].size() > kMaxSignTime || parts[1].size() > kMaxSignNonce || !std::ranges::all_of(parts[1], nonceChar))
    return Refusal{.error = std::string(kErrNoSign)};
  double t = jsx::Num(jsx::Value(parts[0]));
  // The clock may be off in either direction, and a difference of exactly 300,000 ms still passes.
  if (!std::isfinite(t) || std::fabs(static_cast<double>(now) - t) > static_cast<double>(kClockSkewMs))
    return Refusal{.error = std::string(kErrClock)};
  *out = {std::move(parts[0]), std::move(parts[1]), std::move(parts[2])};
  return std::nullopt;
}

// Header faults are found before the lock, so malformed requests do not compete for `mu_`. The
// nonce is looked up but not recorded; that is left to the caller, under the same lock and with
// the same `now`.
std::optional<Refusal> Devices::admit(std::string_view header, Header* h, int64_t* now,
                                      std::unique_lock<std::mutex>& lock) {
  *now = nowMs();
  if (auto r = parseHeader(header, *now, h)) return r;
  lock = std::unique_lock(mu_);
  sweepLocked(*now);
  if (used_.contains(h->nonce)) return Refusal{.error = std::string(kErrReplay)};
  return std::nullopt;
}

// Passing this check reserves nothing: the lock ends with the call and another request may use the
// nonce, so `VerifyRequestDigest` runs the same checks again.
std::optional<Refusal> Devices::CheckRequestHeader(std::string_view header) {
  Header h;
  int64_t now = 0;
  std::unique_lock<std::mutex> lock;
  return admit(header, &h, &now, lock);
}

std::optional<Refusal> Devices::VerifyRequestDigest(const Device& dev, std::string_view method,
                                                    std::string_view path, std::string_view header,
                                                    std::string_view digestHex) {
  Header h;
  int64_t now = 0;
  std::unique_lock<std::mutex> lock;
  if (auto r = admit(header, &h, &now, lock)) return r;
  // The time goes in as the text the device sent, so the bytes match what it signed. `boot_` ties
  // the signature to this run: used nonces are kept in memory only, and without it a request from
  // before a restart could be accepted again.
  std::string text = fmt::format("{}\n{}\n{}\n{}\n{}\n{}", method, path, h.time, h.nonce, boot_, digestHex);
  // A refusal here leaves the nonce unused. The lock stays held from the nonce check to the entry
  // below, so of two equal requests only one passes.
  if (!VerifyBy(dev, text, h.sig)) return Refusal{.error = std::string(kErrBadSign), .stale = true};
  // 600,000 ms covers the whole time a header can pass: one dated 300,000 ms ahead of our clock
  // stays within the allowed skew until 600,000 ms from now. `sweepLocked` drops only entries
  // older than the current time, so the last millisecond is covered too.
  used_[h.nonce] = now + kNonceMs;
  return std::nullopt;
}

std::optional<Refusal> Devices::VerifyRequest(const Device& dev, std::string_view method, std::string_view path,
                                              std::string_view header, std::string_view body) {
  // The body is hashed before any lock is taken; a caller that already has the digest can use
  // `VerifyRequestDigest` directly.
  return VerifyRequestDigest(dev, method, path, header, Sha256Hex(body));
}

}  // namespace vesk::devices
