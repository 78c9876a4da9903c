/*
 * Keeps a host's identity keys and its group document in two JSON files and gives the rest of the
 * program locked access to the document. `New` loads the keys first, because a stored document
 * counts as usable only if it lists this host's id. After that `doc_`, guarded by `mu_`, is the
 * shared state: readers copy out of it, and functions ending in `Locked` expect the caller to hold
 * the mutex. `saveDocLocked` writes the document as it stands, while `commitLocked` also raises
 * the version and announces the change to the other hosts. A file that can't be read, or an
 * unusable one of a newer schema, is left alone and the run goes on with a document in memory.
 */
#include "group/group.h"

#include <algorithm>
#include <chrono>

#include "config/files.h"
#include "devices/devices.h"
#include "group/fields.h"

namespace vesk::group {
namespace {

constexpr std::string_view kDocFile = "group.json";
constexpr std::string_view kKeysFile = "host-key.json";

const std::initializer_list<std::string_view> kKeyKeys = {"id", "sign", "box", "tls", "schemaVersion"};
const std::initializer_list<std::string_view> kDocKeys = {
    "identity", "revocations", "schemaVersion", "v",       "by",     "groupId", "epoch",         "hosts",   "gone",
    "relay",    "profile",     "order",         "pins",    "groups", "voiceHotwords", "domains", "secrets"};
// The host members that `hostJSON` and `hostOf` handle. `loadDoc` captures the others an entry
// holds and `saveDocLocked` writes them back, so a member added to those two functions belongs in
// this list as well.
const std::initializer_list<std::string_view> kHostKeys = {"epoch", "id",  "slot", "name", "os",     "arch", "sign",
                                                           "box",   "tls", "addr", "app",  "direct", "added"};

int64_t wallMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Empty or zero optional members are left out; `hostOf` then leaves the field at its default, so
// the entry reads back the same.
jsx::ObjectPtr hostJSON(const Host& h) {
  auto o = jsx::NewObject();
  if (h.epoch != 0) o->Set("epoch", h.epoch);
  o->Set("id", h.id);
  o->Set("slot", h.slot);
  o->Set("name", h.name);
  if (!h.os.empty()) o->Set("os", h.os);
  if (!h.arch.empty()) o->Set("arch", h.arch);
  o->Set("sign", devices::ToJSON(h.sign));
  o->Set("box", devices::ToJSON(h.box));
  o->Set("tls", devices::ToJSON(h.tls));
  if (!h.addr.empty()) o->Set("addr", h.addr);
  if (!h.app.IsAbsent()) o->Set("app", h.app);
  if (!h.direct.empty()) {
    jsx::List direct(h.direct.begin(), h.direct.end());
    o->Set("direct", std::move(direct));
  }
  o->Set("added", h.added);
  return o;
}

// Strict: one scalar or `direct` item of the wrong kind rejects the host, and through `docOf` the
// whole document. The three keys and `app` bypass the reader, so their shape does not count
// towards `ok()`.
std::optional<Host> hostOf(const jsx::Object& o) {
  Host h;
  fields::Reader r(o);
  r.Integer("epoch", h.epoch);
  r.Text("id", h.id);
  r.Integer("slot", h.slot);
  r.Text("name", h.name);
  r.Text("os", h.os);
  r.Text("arch", h.arch);
  h.sign = devices::JWKOf(o.Get("sign"));
  h.box = devices::JWKOf(o.Get("box"));
  h.tls = devices::JWKOf(o.Get("tls"));
  r.Text("addr", h.addr);
  h.app = o.Get("app");
  if (const jsx::Value& d = o.Get("direct"); !d.IsAbsent()) {
    const jsx::List* list = d.AsList();
    if (!list) return std::nullopt;
    for (const jsx::Value& item : *list) {
      const std::string* s = item.AsString();
      if (!s) return std::nullopt;
      h.direct.push_back(*s);
    }
  }
  r.Number("added", h.added);
  // The reader notes a failure and carries on, so this one check covers each member read through
  // it above.
  if (!r.ok()) return std::nullopt;
  return h;
}

// The record of `group.json` without its host list (the caller writes it).
// Secret values stand plain here; the file gets them protected.
jsx::ObjectPtr docJSON(const Doc& d) {
  auto o = jsx::NewObject();
  o->Set("identity", ToJSON(d.identity));
  if (d.revocations) o->Set("revocations", ToJSON(*d.revocations));
  if (d.schemaVersion != 0) o->Set("schemaVersion", d.schemaVersion);
  o->Set("v", d.v);
  o->Set("by", d.by);
  if (!d.groupId.empty()) o->Set("groupId", d.groupId);
  if (d.epoch != 0) o->Set("epoch", d.epoch);
  // Holds the place of the list: `ToJSON` sets the real one, and `saveDocLocked` passes the hosts
  // as ready-made text with their extra members.
  o->Set("hosts", jsx::List{});
  if (!d.gone.empty()) o->Set("gone", ToJSON(d.gone));
  if (d.relay) o->Set("relay", ToJSON(*d.relay));
  if (d.profile) o->Set("profile", ToJSON(*d.profile));
  if (d.order) o->Set("order", ToJSON(*d.order));
  if (d.pins) o->Set("pins", ToJSON(*d.pins));
  if (d.groups) o->Set("groups", ToJSON(*d.groups));
  if (d.voiceHotwords) o->Set("voiceHotwords", ToJSON(*d.voiceHotwords));
  if (!d.domains.empty()) o->Set("domains", ToJSON(d.domains));
  if (!d.secrets.empty()) o->Set("secrets", ToJSON(d.secrets));
  return o;
}

// Members may be missing, but an identity, host list, relay or scalar that is present and doesn't
// decode gives no document at all. `loadDoc` treats that result as a damaged file.
std::optional<Doc> docOf(const jsx::Object& o) {
  Doc d;
  fields::Reader r(o);
  if (const jsx::Value& id = o.Get("identity"); !id.IsAbsent()) {
    auto identity = IdentityOf(id);
    if (!identity) return std::nullopt;
    d.identity = std::move(*identity);
  }
  // A synced record of the wrong shape is left out rather than costing the
  // whole document: the group's other hosts still hold it.
  d.revocations = RevocationsOf(o.Get("revocations"));
  r.Integer("schemaVersion", d.schemaVersion);
  r.Integer("v", d.v);
  r.Text("by", d.by);
  r.Text("groupId", d.groupId);
  r.Integer("epoch", d.epoch);
  if (const jsx::Value& hosts = o.Get("hosts"); !hosts.IsAbsent()) {
    const jsx::List* list = hosts.AsList();
    if (!list) return std::nullopt;
    for (const jsx::Value& item : *list) {
      const jsx::Object* h = item.AsObject();
      if (!h) return std::nullopt;
      auto host = hostOf(*h);
      if (!host) return std::nullopt;
      d.hosts.push_back(std::move(*host));
    }
  }
  d.gone = GoneListOf(o.Get("gone"));
  // Absent means not bound to a relay. A relay that is present but malformed fails the document,
  // so that it isn't taken for an unbound group.
  if (const jsx::Value& relay = o.Get("relay"); !relay.IsAbsent()) {
    d.relay = RelayOf(relay);
    if (!d.relay) return std::nullopt;
  }
  d.profile = ProfileOf(o.Get("profile"));
  d.order = OrderOf(o.Get("order"));
  d.pins = OrderOf(o.Get("pins"));
  d.groups = SessionGroupsOf(o.Get("groups"));
  d.voiceHotwords = VoiceHotwordsOf(o.Get("voiceHotwords"));
  d.domains = DomainMapOf(o.Get("domains"));
  d.secrets = SecretMapOf(o.Get("secrets"));
  if (!r.ok()) return std::nullopt;
  return d;
}

}  // namespace

jsx::ObjectPtr ToJSON(const Doc& d) {
  auto o = docJSON(d);
  jsx::List hosts;
  for (const Host& h : d.hosts) hosts.emplace_back(hostJSON(h));
  o->Set("hosts", std::move(hosts));
  return o;
}

std::optional<Doc> DocOf(const jsx::Value& v) {
  const jsx::Object* o = v.AsObject();
  if (!o) return std::nullopt;
  return docOf(*o);
}

jsx::ObjectPtr ToJSON(const Me& m) {
  auto o = jsx::Obj({{"id", m.id}, {"slot", m.slot}, {"name", m.name}});
  if (!m.os.empty()) o->Set("os", m.os);
  if (!m.arch.empty()) o->Set("arch", m.arch);
  return o;
}

jsx::ObjectPtr ToJSON(const Listed& l) {
  auto o = jsx::NewObject();
  if (l.added != 0) o->Set("added", l.added);
  o->Set("id", l.id);
  o->Set("slot", l.slot);
  o->Set("name", l.name);
  o->Set("me", l.me);
  if (!l.os.empty()) o->Set("os", l.os);
  if (!l.arch.empty()) o->Set("arch", l.arch);
  return o;
}

std::string CleanName(const jsx::Value& v, std::string_view fallback) {
  // A host's name is shown on every other host: beside the C0 controls,
  // DEL, the C1 controls and the marks that turn the direction of the text
  // around it go too (in UTF-8, so whole characters are matched).
  const std::string text = jsx::Str(v);
  std::string kept;
  kept.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    // Reads as 0 past the end, which matches none of the patterns, so a sequence cut short at the
    // end of the text is neither overrun nor dropped.
    const auto b = [&](size_t k) { return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0; };
    size_t drop = 0;
    if (b(0) == 0x7f) drop = 1;
    else if (b(0) == 0xc2 && b(1) >= 0x80 && b(1) <= 0x9f) drop = 2;                            // U+0080..U+009F
    else if (b(0) == 0xd8 && b(1) == 0x9c) drop = 2;                                            // U+061C
    else if (b(0) == 0xe2 && b(1) == 0x80 && (b(2) == 0x8e || b(2) == 0x8f)) drop = 3;          // U+200E, U+200F
    else if (b(0) == 0xe2 && b(1) == 0x80 && b(2) >= 0xaa && b(2) <= 0xae) drop = 3;            // U+202A..U+202E
    else if (b(0) == 0xe2 && b(1) == 0x81 && b(2) >= 0xa6 && b(2) <= 0xa9) drop = 3;            // U+2066..U+2069
    // For the bytes 41 e2 80 ae 42 the test hits at index 1 and skips three bytes, leaving `AB`.
    if (drop) {
      i += drop;
      continue;
    }
    // Copying byte by byte keeps longer characters whole: the patterns begin with 7f, c2, d8 or
    // e2, and none of these is a UTF-8 continuation byte.
    kept += text[i++];
  }
  return devices::CleanName(jsx::Value(std::move(kept)), fallback);
}

std::string DefaultHostName(std::string_view os) {
  if (os.empty()) return "主机";
  if (os == "darwin") return "Mac";
  if (os == "windows") return "Windows 电脑";
  if (os == "linux") return "Linux 电脑";
  return "电脑";
}

// Exactly ten lower-case letters or digits. An empty string fails, so neither `SetAddr` nor
// `SetBoundAddr` can be used to clear an address.
bool Addr(std::string_view s) {
  if (s.size() != 10) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
}

std::string NewGroupID() { return devices::RandomHex(8); }

// Derives the id from the members' ids and key pins, so that hosts holding the same list arrive at
// the same group id without asking each other. A host on its own has nobody to agree with and gets
// a random one.
std::string LegacyGroupID(const std::vector<Host>& hosts) {
  if (hosts.size() < 2) return NewGroupID();
  std::vector<std::string> texts;
  for (const Host& h : hosts) texts.push_back(h.id + Pin(h.sign) + Pin(h.box) + Pin(h.tls));
  // Takes the order of the host list out of the result; without it two hosts that list the same
  // members differently would get different ids.
  std::sort(texts.begin(), texts.end());
  std::string joined;
  for (size_t i = 0; i < texts.size(); ++i) joined += (i ? "/" : "") + texts[i];
  std::string hex = devices::Sha256Hex(joined);
  return hex.substr(0, 16);
}

// ---- construction -----------------------------------------------------------------

Result<std::unique_ptr<Group>> Group::New(const std::string& home, std::string hostName, LogFn log) {
  std::unique_ptr<Group> g(new Group());
  g->hostName_ = std::move(hostName);
  // Never empty from here on, so callers of `log_` need no check.
  g->log_ = log ? std::move(log) : LogFn([](std::string_view) {});
  g->file_ = home + "/" + std::string(kDocFile);
  g->keys_ = home + "/" + std::string(kKeysFile);
  (void)config::MakeDirs(home);
  // Has to precede `loadDoc`, which looks for `id_` among the hosts and builds this host's entry
  // from the public halves of the keys.
  TRY(g->loadKeys());
  std::lock_guard lock(g->mu_);
  g->loadDoc();
  return g;
}

// A file with an id and sound sign and box keys is used as it is. A missing or damaged one is
// replaced by a new identity, and a newer schema that can't be used stays on disk while new keys
// live in memory. An unreadable file, or a new identity that can't be saved, fails the start.
Status Group::loadKeys() {
  auto bytes = config::ReadFile(keys_);
  if (!bytes && bytes.error().code != Code::kNotFound) {
    // Making a new identity here would orphan this host from its group and
    // its paired devices over what may be a passing fault.
    return Fail(bytes.error().code,
                fmt::format("host-key.json 读取失败，为保护本机身份已停止启动：{}", bytes.error().message));
  }
  if (bytes) {
    const int64_t version = config::InspectSchemaVersion(*bytes);
    auto value = jsx::Decode(*bytes);
    const jsx::Object* o = value ? value->AsObject() : nullptr;
    const std::string* id = o ? o->Get("id").AsString() : nullptr;
    auto keyOf = [&](std::string_view name) { return FromJWK(PrivateJWKOf(o ? o->Get(name) : jsx::Value())); };
    auto sign = keyOf("sign");
    auto box = keyOf("box");
    if (id && !id->empty() && sign && box) {
      id_ = *id;
      signKey_ = *sign;
      boxKey_ = *box;
      keysGuard_ = config::NewSchemaGuard(*bytes, kKeyKeys);
      if (auto tls = FromJWK(PrivateJWKOf(o->Get("tls")))) {
        tlsKey_ = *tls;
      } else {
        log_("主机地址的密钥缺失，等数据转换做完");
        // Held in memory: this path returns without writing, so the id and the other two keys on
        // disk stay untouched.
        tlsKey_ = NewKey();
      }
      return {};
    }
    if (version > 1) {
      keysGuard_.EnterReadOnly(version);
      log_(fmt::format("host-key.json 含高版本格式（schemaVersion={} > {}），已进入只读兼容保护，不覆写原文件", version,
                       config::kSchemaVersion));
    } else {
      keysGuard_.MarkDamaged();  // kept aside when the new identity replaces it
    }
  }

  // Reached when the file is missing, damaged or of a newer schema that gave no usable keys.
  id_ = devices::RandomHex(4);
  signKey_ = NewKey();
  boxKey_ = NewKey();
  tlsKey_ = NewKey();
  if (auto ok = keysGuard_.CheckWritable(kKeysFile); !ok) {
    log_(ok.error().message);
    return {};  // the newer file stays; this run lives on its in-memory keys
  }
  auto record = jsx::Obj({{"id", id_},
                          {"sign", ToJSON(ToJWK(signKey_))},
                          {"box", ToJSON(ToJWK(boxKey_))},
                          {"tls", ToJSON(ToJWK(tlsKey_))}});
  auto text = keysGuard_.MarshalIndent(*record, kKeysFile);
  // Carries a marshalling error over into the write status, so that the check below handles both
  // failures.
  Status wrote = text ? keysGuard_.WriteFile(keys_, *text) : Status(std::unexpected(text.error()));
  if (!wrote) {
    // An identity that lives only in memory would be a new host at every start.
    return Fail(wrote.error().code,
                fmt::format("无法保存本机身份 host-key.json，已停止启动：{}", wrote.error().message));
  }
  return {};
}

// Has no failure to return: each path ends with a `doc_` that lists this host. Whether the file
// may be rewritten is left in `docGuard_` and `docUnreadable_`, which `saveDocLocked` consults.
void Group::loadDoc() {
  auto fresh = [&](int64_t schemaVersion) {
    // `card` copies the address and app from the entry in `doc_`, so it has to run before `doc_`
    // is reset.
    Host me = card(1);
    doc_ = Doc{};
    doc_.identity = Identity::Local();
    doc_.schemaVersion = schemaVersion;
    doc_.v = 1;
    doc_.by = id_;
    doc_.groupId = NewGroupID();
    doc_.hosts.push_back(std::move(me));
  };

  auto bytes = config::ReadFile(file_);
  if (!bytes) {
    if (bytes.error().code == Code::kNotFound) {
      fresh(0);
      (void)saveDocLocked();
      return;
    }
    // Unreadable is not missing: the file keeps the group and its settings.
    docUnreadable_ = bytes.error().message;
    log_(fmt::format("group.json 读取失败，本次运行不改写它，主机组设置只读：{}", docUnreadable_));
    fresh(0);
    // `saveDocLocked` would fill this in, but it refuses as soon as `docUnreadable_` is set.
    doc_.revocations = Revocations{};
    return;
  }

  const int64_t version = config::InspectSchemaVersion(*bytes);
  auto value = jsx::Decode(*bytes);
  std::optional<Doc> parsed = value && value->AsObject() ? docOf(*value->AsObject()) : std::nullopt;
  // A document that decodes but doesn't list this host is no use to it, for instance after
  // `loadKeys` has made a new id.
  const bool usable =
      parsed && std::any_of(parsed->hosts.begin(), parsed->hosts.end(), [&](const Host& h) { return h.id == id_; });

  if (usable) {
    doc_ = std::move(*parsed);
    openSecretsLocked();
    docGuard_ = config::NewSchemaGuard(*bytes, kDocKeys);
    if (version > 1) docGuard_.EnterReadOnly(version);
    // Goes back to the decoded JSON because `Doc` has no room for unknown members. The extras are
    // keyed by host id, so they follow their host if the list changes order.
    if (const jsx::List* hosts = value->AsObject()->Get("hosts").AsList()) {
      for (const jsx::Value& item : *hosts) {
        const jsx::Object* h = item.AsObject();
        const std::string* id = h ? h->Get("id").AsString() : nullptr;
        if (!id || id->empty()) continue;
        auto extras = config::CaptureItemExtras(*h, kHostKeys);
        if (!extras.empty()) hostExtras_[*id] = std::move(extras);
      }
    }
    // The repairs below share one write at the end. It goes through `saveDocLocked`, so the
    // version stays the same and nothing is announced.
    bool save = false;
    if (!doc_.identity.Valid()) {
      // Putting back a local identity that was local already is no reason to write; only a broken
      // one of another kind is.
      save = doc_.identity.kind != "local";
      doc_.identity = Identity::Local();
    }
    if (!doc_.revocations) {
      doc_.revocations = Revocations{};
      save = true;
    }
    if (doc_.groupId.empty()) {
      doc_.groupId = LegacyGroupID(doc_.hosts);
      save = true;
    }
    // This host's own entry follows the system the program runs on now; the entries of other hosts
    // are left as they reported them.
    for (Host& h : doc_.hosts) {
      if (h.id != id_) continue;
      if (h.os != kOS || h.arch != kArch) {
        h.os = std::string(kOS);
        h.arch = std::string(kArch);
        save = true;
      }
      break;
    }
    if (save) (void)saveDocLocked();
    return;
  }

  // Nothing usable was found. A file of a known version gives way to a new group, while a newer
  // one is left on disk below and the new group exists in memory alone.
  if (version < 2) {
    if (!parsed) docGuard_.MarkDamaged();  // kept aside before it is replaced
    fresh(0);
    (void)saveDocLocked();
    return;
  }
  docGuard_.EnterReadOnly(version);
  log_(fmt::format("group.json 含高版本格式（schemaVersion={} > {}），已进入只读兼容保护，不覆写原文件", version,
                   config::kSchemaVersion));
  fresh(version);
}

// Builds this host's entry from its keys, name and platform, with the current time as `added`.
// What the keys can't supply (address, direct addresses, app) is carried over from the entry in
// `doc_`, if there is one.
Host Group::card(int64_t slot) const {
  Host h{.id = id_,
         .slot = slot,
         .name = CleanName(jsx::Value(hostName_), DefaultHostName(kOS)),
         .os = std::string(kOS),
         .arch = std::string(kArch),
         .sign = Pub(signKey_),
         .box = Pub(boxKey_),
         .tls = Pub(tlsKey_),
         .added = static_cast<double>(wallMs())};
  if (const Host* me = meLocked()) {
    h.addr = me->addr;
    h.direct = me->direct;
    // A desktop-app entry survives only with an id and a valid key.
    if (const jsx::Object* app = me->app.AsObject()) {
      const std::string* appId = app->Get("id").AsString();
      if (appId && !appId->empty() && devices::CleanKey(app->Get("key")).second) h.app = jsx::Value(app->Clone());
    }
  }
  return h;
}

// Null when the document doesn't list this host. The pointer goes into `doc_.hosts`, so it holds
// only under `mu_` and until that list changes.
const Host* Group::meLocked() const {
  for (const Host& h : doc_.hosts)
    if (h.id == id_) return &h;
  return nullptr;
}

// ---- saving ----------------------------------------------------------------------

Status Group::saveDocLocked() {
  // Both refusals come before any change to `doc_`, so a read-only document keeps its fields as
  // they were loaded.
  if (!docUnreadable_.empty()) {
    std::string msg = fmt::format("group.json 未能读取，本次运行不改写它：{}", docUnreadable_);
    log_(msg);
    return Fail(Code::kPermission, msg);
  }
  if (auto ok = docGuard_.CheckWritable(kDocFile); !ok) {
    log_(ok.error().message);
    return ok;
  }
  if (doc_.identity.kind.empty()) doc_.identity = Identity::Local();
  if (!doc_.revocations) doc_.revocations = Revocations{};
  doc_.schemaVersion = docGuard_.EffectiveVersion();
  // From here each step can fail and return early. The file is written last, so such a failure
  // leaves the stored document as it was.
  std::string secrets = TRY(protectedSecretsLocked());
  std::vector<std::string> hosts;
  for (const Host& h : doc_.hosts) {
    // One shared empty map for hosts without extras, so that both arms of the conditional below
    // can be bound by reference.
    static const config::RawMap kNone;
    auto it = hostExtras_.find(h.id);
    hosts.push_back(TRY(config::MarshalItemWithExtras(*hostJSON(h), it == hostExtras_.end() ? kNone : it->second)));
  }
  std::string list = TRY(config::MarshalRawSlice(hosts));
  // The ready-made `hosts` and `secrets` texts go in beside the record from `docJSON`, whose own
  // host list is empty and whose secrets are plain.
  std::string text =
      TRY(docGuard_.MarshalIndent(*docJSON(doc_), kDocFile, {config::RawMap{{"hosts", list}, {"secrets", secrets}}}));
  return docGuard_.WriteFile(file_, text);
}

// Raised before the save, so that file and memory carry the same version: 4 becomes 5 in both. If
// the save fails the new version stays in memory and nothing is announced; a caller that wants the
// old state has to put it back, as `Enroll` does.
Status Group::commitLocked() {
  ++doc_.v;
  doc_.by = id_;
  TRY(saveDocLocked());
  // The announcement runs in the background because the caller still holds `mu_` here.
  if (doc_.hosts.size() > 1)
    (void)startBackground([this](std::stop_token st) { Announce(directnet::Context{.stop = st}, false); });
  return {};
}

void Group::notifyChange() {
  // Copied under the lock and called outside it, so the callback may itself use methods that lock
  // `mu_`. For the same reason no caller may hold `mu_` here.
  std::function<void()> fn;
  {
    std::lock_guard lock(mu_);
    fn = onChange_;
  }
  if (fn) fn();
}

int64_t Group::nowMs() const { return nowFn_ ? nowFn_() : wallMs(); }

void Group::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  // Taken only after `mu_` is released, so that running tasks which need `mu_` can finish while
  // this waits for `bg_` to reach zero.
  std::unique_lock lock(bgMu_);
  life_.request_stop();
  bgCv_.wait(lock, [&] { return bg_ == 0; });
}

// ---- readers -------------------------------------------------------------------------

Me Group::Me() {
  std::lock_guard lock(mu_);
  const Host* h = meLocked();
  // A host missing from the document gets an empty record rather than an error.
  if (!h) return {};
  return {.id = h->id,
          .slot = h->slot,
          .name = h->name,
          .os = h->os.empty() ? std::string(kOS) : h->os,
          .arch = h->arch.empty() ? std::string(kArch) : h->arch};
}

std::vector<Listed> Group::Hosts() {
  std::lock_guard lock(mu_);
  std::vector<Listed> out;
  for (const Host& h : doc_.hosts) {
    // An empty system or architecture is filled in for this host alone; for the others it stays
    // empty, since the local values say nothing about them.
    const bool me = h.id == id_;
    out.push_back({.added = h.added,
                   .id = h.id,
                   .slot = h.slot,
                   .name = h.name,
                   .me = me,
                   .os = me && h.os.empty() ? std::string(kOS) : h.os,
                   .arch = me && h.arch.empty() ? std::string(kArch) : h.arch});
  }
  return out;
}

std::optional<Relay> Group::Relay() {
  std::lock_guard lock(mu_);
  return doc_.relay;
}

Identity Group::Identity() {
  std::lock_guard lock(mu_);
  return doc_.identity.Clone();
}

// Copies the three under one lock so that they belong to the same moment. Separate calls to
// `GroupID`, `Relay` and `Identity` could straddle a change.
Binding Group::Binding() {
  std::lock_guard lock(mu_);
  return {.groupId = doc_.groupId, .relay = doc_.relay, .identity = doc_.identity.Clone()};
}

// Empty when there is no relay, no host in that slot or no address for it. With the address
// `abcdefghij` and the domain `relay.example.com` it gives `abcdefghij.relay.example.com`.
std::string Group::HostName(int64_t slot) {
  std::lock_guard lock(mu_);
  if (!doc_.relay) return {};
  for (const Host& h : doc_.hosts)
    if (h.slot == slot && !h.addr.empty()) return doc_.relay->Name(h.addr);
  return {};
}

// `Me` lets go of `mu_` before `HostName` takes it again, so this can't be called with the lock
// held.
std::string Group::MyName() { return HostName(Me().slot); }

std::string Group::GroupID() {
  std::lock_guard lock(mu_);
  return doc_.groupId;
}

bool Group::ReadOnly() {
  std::lock_guard lock(mu_);
  return docGuard_.ReadOnly() || !docUnreadable_.empty();
}

bool Group::Joining() {
  std::lock_guard lock(mu_);
  return joining_;
}

Doc Group::Snapshot() {
  std::lock_guard lock(mu_);
  return doc_;
}

// ---- changes --------------------------------------------------------------------------

Status Group::SetRelay(const group::Relay& relay) {
  std::lock_guard lock(mu_);
  if (readOnlyLocked()) return Fail(config::ErrFutureSchema());
  // A join in flight replaces this document: a relay stored now would be
  // the old group's, and its tunnel and address lookup with it. Refused, so
  // that nobody is told it was saved.
  if (joining_) return Fail(Code::kExists, std::string(kJoiningNow));
  // The same relay again has to stop here, or it would wipe the addresses and identity bound to
  // it.
  if (doc_.relay && *doc_.relay == relay) return {};
  const Doc before = doc_;
  // `HostName` joins an address to the current relay's domain, so addresses from the former relay
  // would form wrong names under the new one. With no former relay there is nothing to clear.
  if (doc_.relay) {
    for (Host& h : doc_.hosts) h.addr.clear();
  }
  doc_.identity = Identity::Local();
  doc_.relay = relay;
  if (!persistLocked(true, [&] { doc_ = before; })) return Fail(saveFailedLocked());
  return {};
}

Status Group::SetIdentity(std::string_view groupId, const group::Relay& relay, const group::Identity& identity) {
  std::lock_guard lock(mu_);
  if (docGuard_.ReadOnly() || !docUnreadable_.empty()) return Fail(config::ErrFutureSchema());
  // The caller names the group and relay its identity was issued for. If either has changed in the
  // meantime, the answer belongs to an earlier binding and is refused.
  if (groupId != doc_.groupId || !doc_.relay || !(*doc_.relay == relay) || !identity.Valid())
    return Fail(Code::kInvalid, "远程身份与当前主机组不符");
  // Only a valid stored identity sets a bar: with revision 3 stored, 2 is refused, while 3 and 4
  // from the same owner pass.
  if (doc_.identity.Valid() && (!doc_.identity.SameOwner(identity) || identity.revision < doc_.identity.revision))
    return Fail(Code::kPermission, "远程身份不符或版本过期");
  group::Identity old = std::move(doc_.identity);
  doc_.identity = identity.Clone();
  // Saved without raising the version, so other hosts get no announcement; a failed write puts the
  // old identity back.
  if (Status st = saveDocLocked(); !st) {
    doc_.identity = std::move(old);
    return st;
  }
  return {};
}

// Refusals are silent. An empty `groupId` skips the group check; a non-empty one has to match the
// current group.
void Group::SetBoundAddr(std::string_view groupId, std::string_view hostId, std::string_view addr) {
  if (!Addr(addr)) return;
  std::lock_guard lock(mu_);
  if (!groupId.empty() && groupId != doc_.groupId) return;
  // An address is one host's: every peer refuses a document that gives it
  // to two.
  for (const Host& h : doc_.hosts)
    if (h.id != hostId && h.addr == addr) return;
  for (Host& h : doc_.hosts) {
    if (h.id != hostId) continue;
    if (h.addr == addr) return;
    h.addr = std::string(addr);
    // The address holds in memory, for the tunnel that runs on it now; the
    // next commit writes it.
    if (Status st = commitLocked(); !st && !readOnlyLocked())
      log_(fmt::format("主机组配置保存失败：{}", st.error().message));
    return;
  }
}

void Group::SetAddr(std::string_view addr) {
  if (Addr(addr)) SetHostAddr(id_, addr);
}

// The flag says whether the host exists and the string is the name it now has. Only a failed save
// is an error, and it restores the old name.
Result<std::pair<std::string, bool>> Group::RenameHost(std::string_view hostId, const jsx::Value& name) {
  std::string stored;
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(doc_.hosts.begin(), doc_.hosts.end(), [&](const Host& h) { return h.id == hostId; });
    if (it == doc_.hosts.end()) return std::pair<std::string, bool>{"", false};
    // The current name is the fallback handed to the cleaning.
    std::string cleaned = CleanName(name, it->name);
    // The same name again is no change: nothing to commit or announce.
    if (cleaned == it->name) return std::pair<std::string, bool>{std::move(cleaned), true};
    std::string old = std::exchange(it->name, std::move(cleaned));
    // Copied out now, because `it` must not be used once the lock is released.
    stored = it->name;
    if (readOnlyLocked()) {
      (void)commitLocked();  // logs the refusal; the name holds for this run
    } else if (!persistLocked(true, [&] { it->name = std::move(old); })) {
      return Fail(saveFailedLocked());
    }
  }
  notifyChange();
  return std::pair<std::string, bool>{stored, true};
}

jsx::ObjectPtr ToJSON(const HostApp& a) {
  return jsx::Obj({{"id", a.id}, {"name", a.name}, {"key", devices::ToJSON(a.key)}});
}

// The id and a valid key are required; the name may be empty.
std::optional<HostApp> HostAppOf(const jsx::Value& v) {
  const jsx::Object* o = v.AsObject();
  if (!o) return std::nullopt;
  std::string id = jsx::Str(o->Get("id"));
  auto [key, valid] = devices::CleanKey(o->Get("key"));
  if (id.empty() || !valid) return std::nullopt;
  return HostApp{.id = std::move(id), .name = jsx::Str(o->Get("name")), .key = std::move(key)};
}

void Group::SetHostApp(const std::optional<HostApp>& app) {
  std::optional<HostApp> want;
  // An app without an id or a usable key counts as none, so passing one removes the stored entry.
  if (app && !app->id.empty() && devices::PublicKey(app->key)) want = app;
  {
    std::lock_guard lock(mu_);
    if (docGuard_.ReadOnly() || !docUnreadable_.empty()) return;
    auto it = std::find_if(doc_.hosts.begin(), doc_.hosts.end(), [&](const Host& h) { return h.id == id_; });
    if (it == doc_.hosts.end()) return;
    // Compared in decoded form, so setting the same app again neither raises the version nor calls
    // the change callback.
    if (HostAppOf(it->app) == want) return;
    it->app = want ? jsx::Value(ToJSON(*want)) : jsx::Value();
    (void)commitLocked();  // a failed save stays in memory; the next commit writes it
  }
  notifyChange();
}

std::vector<HostApp> Group::PeerHostApps() {
  std::lock_guard lock(mu_);
  std::vector<HostApp> out;
  for (const Host& h : doc_.hosts) {
    if (h.id == id_) continue;
    // A peer whose app is missing or malformed is passed over, and the rest are still returned.
    if (auto app = HostAppOf(h.app)) out.push_back(std::move(*app));
  }
  return out;
}

void Group::SetOnChange(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  onChange_ = std::move(fn);
}

// An empty function brings back the wall clock in `nowMs`.
void Group::SetNow(std::function<int64_t()> now) { nowFn_ = std::move(now); }

// ---- the document as JSON for other hosts ---------------------------------------------

jsx::ObjectPtr HostToJSON(const Host& h) { return hostJSON(h); }

// Secrets stand in plain form in the result, as in `docJSON`; the protection that `saveDocLocked`
// applies is for the file.
jsx::ObjectPtr DocToJSON(const Doc& d) {
  auto o = docJSON(d);
  jsx::List hosts;
  for (const Host& h : d.hosts) hosts.emplace_back(hostJSON(h));
  o->Set("hosts", std::move(hosts));
  return o;
}

// As strict as the read from disk, so one malformed host rejects the whole document. Whether this
// host is listed isn't checked here; `loadDoc` makes that test itself.
std::optional<Doc> DocFromJSON(const jsx::Value& v) {
  const jsx::Object* o = v.AsObject();
  if (!o) return std::nullopt;
  return docOf(*o);
}

}  // namespace vesk::group
