// Joining a host group: the joiner's `Join` and the inviter's `Accept`.
#include "group/join.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <set>

#include <fmt/format.h>

#include "devices/devices.h"

namespace vesk::group {
namespace {

using namespace std::chrono_literals;

// 4 MiB, the most Join will read of an inviter's answer.
constexpr size_t kMaxAnswer = size_t{4} << 20;
// Used on both sides: Accept gives out slots up to this number and validJoin refuses a document
// with a higher one.
constexpr int64_t kMaxSlot = 99;
constexpr std::string_view kErrLeaveFirst = "请先退出当前主机组";
constexpr std::string_view kErrSealed = "组数据无法解开";
constexpr std::string_view kErrBadDoc = "组数据无效";
constexpr std::string_view kErrBadSender = "对方主机的签名无效";

bool hexOf(std::string_view s, size_t n) {
  return s.size() == n &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}
// Host ids are lower case only, so "ABCDEF01" is refused; ids are compared as plain text
// elsewhere.
bool hostID(std::string_view s) { return hexOf(s, 8); }

// Unlike hexOf it takes both cases. The cast is needed because isxdigit is undefined for a
// negative char.
bool hexDigits(std::string_view s, size_t n) {
  return s.size() == n && std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// The removal time of the gone entries for `id` (0 when none).
int64_t goneRemovedAtFor(const std::vector<Gone>& gone, std::string_view id) {
  // Several entries may carry the same id; the latest removal counts.
  int64_t at = 0;
  for (const Gone& g : gone)
    if (g.id == id) at = std::max(at, g.removedAt);
  return at;
}

AcceptReply refuse(int status, std::string_view message) {
  return {.status = status, .body = jsx::Value(jsx::Obj({{"error", message}}))};
}

}  // namespace

jsx::ObjectPtr ToJSON(const Shared& s) {
  // A missing push text is written as null, while an absent profile or hostApp is left out
  // altogether.
  auto text = [](const std::optional<std::string>& t) { return t ? jsx::Value(*t) : jsx::Value(nullptr); };
  auto o = jsx::Obj({{"push", jsx::Obj({{"account", text(s.pushAccount)}, {"key", text(s.pushKey)}})}});
  if (!s.profile.IsAbsent()) o->Set("profile", s.profile);
  if (s.hostApp) o->Set("hostApp", ToJSON(*s.hostApp));
  return o;
}

// Reads leniently: a member of the wrong kind is left unset and the rest is still taken.
Shared SharedOf(const jsx::Value& v) {
  Shared s;
  const jsx::Value& push = jsx::Get(v, "push");
  if (const std::string* a = jsx::Get(push, "account").AsString()) s.pushAccount = *a;
  if (const std::string* k = jsx::Get(push, "key").AsString()) s.pushKey = *k;
  if (const jsx::Value& p = jsx::Get(v, "profile"); p.AsObject()) s.profile = p;
  s.hostApp = HostAppOf(jsx::Get(v, "hostApp"));
  return s;
}

std::string CleanPlatformTag(const jsx::Value& v) {
  const std::string* s = v.AsString();
  if (!s) return {};
  // Trimming and lower-casing come before the check, so " DARWIN " gives "darwin", while "a-b"
  // gives "" because of the hyphen.
  std::string t(jsx::Trim(*s));
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const bool ok = !t.empty() && t.size() <= 16 &&
                  std::all_of(t.begin(), t.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
  return ok ? t : std::string();
}

void Group::SetOnJoin(std::function<void(const Shared&)> fn) {
  std::lock_guard lock(mu_);
  onJoin_ = std::move(fn);
}

// ---- the joiner ------------------------------------------------------------------------

bool Group::validJoin(int64_t slot, const Doc& d) const {
  if (!hexDigits(d.groupId, 16) || !CountersInBounds(d)) return false;
  // An empty kind and "local" both pass as a group without an owner; joinDocument turns the empty
  // one into Local().
  if (!d.identity.kind.empty() && d.identity.kind != "local" && !d.identity.Valid()) return false;
  std::set<std::string> ids;
  std::set<int64_t> slots;
  bool mine = false;
  for (const Host& h : d.hosts) {
    // insert reports false for a value already present, so two hosts with one id or one slot
    // refuse the whole document.
    if (!ids.insert(h.id).second || !slots.insert(h.slot).second) return false;
    if (h.slot < 1 || h.slot > kMaxSlot || !hostID(h.id) || h.epoch < 0 || h.epoch > d.epoch) return false;
    // The entry with our id must also hold our three public keys and the slot named in the
    // envelope. The signature covers only the box, so this is what catches a changed slot: 7
    // outside against 3 inside leaves `mine` false.
    if (h.id == id_ && h.sign == Pub(signKey_) && h.box == Pub(boxKey_) && h.tls == Pub(tlsKey_) && h.slot == slot)
      mine = true;
  }
  return mine;
}

// Replaces the whole document and saves it, or leaves everything as it was. The caller holds mu_.
// The document, its guard, the extras and the nonces belong together, so a failed save restores
// all four.
Status Group::joinDocument(Doc d) {
  Doc kept = doc_;
  config::SchemaGuard keptGuard = docGuard_;
  auto keptExtras = hostExtras_;
  auto keptNonces = usedNonces_;
  // The old group's unknown members and used nonces mean nothing in the new one.
  docGuard_ = config::SchemaGuard{};
  hostExtras_.clear();
  usedNonces_.clear();
  if (!d.identity.Valid()) d.identity = Identity::Local();
  for (Host& h : d.hosts) h.name = CleanName(jsx::Value(h.name), DefaultHostName(h.os));
  doc_ = std::move(d);
  // saveDocLocked writes the members, so the new document has to be in place before the call.
  if (Status st = saveDocLocked(); !st) {
    doc_ = std::move(kept);
    docGuard_ = std::move(keptGuard);
    hostExtras_ = std::move(keptExtras);
    usedNonces_ = std::move(keptNonces);
    return st;
  }
  return {};
}

// Runs in two locked steps with the exchange between them. The first checks that this host is
// alone and sets joining_; the request and the checks of the answer then run without mu_, so other
// calls are not held up by a slow inviter. The second swaps the document in under transition_ and
// mu_. joining_ keeps other changes of membership out in the meantime.
Result<JoinResult> Group::Join(std::string_view tunnelKey, const std::optional<HostApp>& app, const PairInfo& info) {
  Host me;
  {
    std::lock_guard lock(mu_);
    // The flag is tested and set under one lock, so of two calls at the same time only one goes
    // on.
    if (joining_ || doc_.hosts.size() != 1 || docGuard_.ReadOnly() || !docUnreadable_.empty() || doc_.relay)
      return Fail(Code::kExists, std::string(kErrLeaveFirst));
    joining_ = true;
    const Host* own = meLocked();
    me = card(own ? own->slot : 0);
  }
  // Clears joining_ on every way out, the early returns of TRY included. The destructor takes mu_,
  // so no return may happen while mu_ is still held by an object declared before this one.
  struct Done {
    Group* g;
    ~Done() {
      std::lock_guard lock(g->mu_);
      g->joining_ = false;
    }
  } done{this};
  if (app) me.app = jsx::Value(ToJSON(*app));

  auto body = jsx::Obj({{"code", info.code}, {"card", HostToJSON(me)}});
  if (!tunnelKey.empty()) body->Set("tunnelKey", tunnelKey);
  if (!me.app.IsAbsent()) body->Set("hostApp", me.app);
  const std::string payload = TRY(jsx::Marshal(jsx::Value(body)));

  // The user's request does not cancel the exchange: the inviter may
  // already have listed this host.
  PeerClient client = PinnedClient(info.pin, 30s);
  directnet::Request req{.method = "POST",
                         .url = "https://" + info.host + "/group/join",
                         .headers = {{"Content-Type", "application/json"}},
                         .body = directnet::StringBody(payload),
                         .bodySize = static_cast<int64_t>(payload.size()),
                         .maxBody = kMaxAnswer};
  directnet::Response res = TRY(client.Do(std::move(req)));
  // An undecodable answer is not an error yet: with another status the status is reported, and
  // with 200 the missing box fails to open below.
  const Envelope env = EnvelopeOf(jsx::Decode(res.body).value_or(jsx::Value()));
  if (res.status != 200) {
    auto v = jsx::Decode(res.body);
    std::string msg = v ? jsx::Str(jsx::Get(*v, "error")) : std::string();
    if (msg.empty()) msg = fmt::format("加入失败（{}）", res.status);
    return Fail(Code::kPermission, msg);
  }

  auto opened = Open(boxKey_, BoxOf(env.box));
  if (!opened) return Fail(Code::kInvalid, std::string(kErrSealed));
  auto sealed = jsx::Decode(*opened);
  // The opened text holds two members, the document and the shared settings. Without a readable
  // document nothing is taken from either.
  std::optional<Doc> doc = sealed ? DocFromJSON(jsx::Get(*sealed, "doc")) : std::nullopt;
  if (!doc) return Fail(Code::kInvalid, std::string(kErrSealed));
  Shared shared = SharedOf(jsx::Get(*sealed, "shared"));

  if (!validJoin(env.slot, *doc) || !doc->relay) return Fail(Code::kInvalid, std::string(kErrBadDoc));
  auto sender = std::find_if(doc->hosts.begin(), doc->hosts.end(), [&](const Host& h) { return h.id == env.from; });
  auto boxText = jsx::Marshal(env.box);
  // The sender must be listed, its listed key must have signed the box, and its TLS key must have
  // the pin from the pairing information. The document brings the sender's keys itself, so the pin
  // is the tie to the host the user paired with. The box is marshalled again here and must give
  // the bytes that Accept signed.
  if (sender == doc->hosts.end() || !boxText || !VerifyBox(sender->sign, *boxText, env.sig) ||
      Pin(sender->tls) != info.pin)
    return Fail(Code::kPermission, std::string(kErrBadSender));

  doc->profile = cleanProfile(doc->profile);
  doc->order = cleanOrder(doc->order);
  doc->pins = cleanOrder(doc->pins);
  doc->groups = cleanSessionGroups(doc->groups);
  doc->voiceHotwords = cleanVoiceHotwords(doc->voiceHotwords);

  // Taken before mu_, in the same order as in Accept; the reverse order could deadlock. It is
  // taken after the exchange, so waiting for the network never holds it.
  std::lock_guard membership(transition_);
  // Our own clock: no peer times are cut back here.
  const int64_t now = nowMs();
  doc->domains = cleanDomains(std::move(doc->domains), now, false, log_);
  doc->secrets = cleanSecrets(doc->secrets, now, false, log_);
  doc->gone = CleanGoneList(doc->gone, now, false, log_);
  int64_t slot = 0;
  std::function<void(const Shared&)> hook;
  {
    std::lock_guard lock(mu_);
    TRY(joinDocument(std::move(*doc)));
    if (const Host* own = meLocked()) slot = own->slot;
    // Copied under the lock and called after mu_ is released, so a hook may use methods that take
    // mu_. transition_ is still held then.
    hook = onJoin_;
  }
  if (hook) hook(shared);
  notifyChange();
  // Comes last because the address belongs to our entry in the joined document, which must be in
  // place first.
  SetAddr(env.addr);
  return JoinResult{.slot = slot, .shared = std::move(shared)};
}

// ---- the inviter -------------------------------------------------------------------------

AcceptReply Group::Accept(const jsx::Value& card, const jsx::Value& shared) {
  // Held from the first check to the notification, so no other membership change falls in between.
  // mu_ is held only for the work on the document.
  std::lock_guard membership(transition_);
  const jsx::Object* c = card.AsObject();
  const std::string* idText = c ? c->Get("id").AsString() : nullptr;
  if (!c || !idText || !hostID(*idText) || !jsx::Truthy(c->Get("sign")) || !jsx::Truthy(c->Get("box")) ||
      !jsx::Truthy(c->Get("tls")))
    return refuse(400, "主机信息无效");
  const std::string id = *idText;
  auto [sign, signOK] = devices::CleanKey(c->Get("sign"));
  auto [box, boxOK] = devices::CleanKey(c->Get("box"));
  auto [tls, tlsOK] = devices::CleanKey(c->Get("tls"));
  if (!signOK || !boxOK || !tlsOK) return refuse(400, "主机密钥无效");

  AcceptReply reply;
  {
    std::lock_guard lock(mu_);
    if (id == id_ || joining_ || docGuard_.ReadOnly() || !docUnreadable_.empty()) return refuse(400, "不能加入自己");
    // A joiner can only finish with a relay; admitting it without one would
    // list a host that never joins.
    if (!doc_.relay) return refuse(409, "远程服务未开通：请使用邀请码开通或加入已有主机组");

    // Seals the document and the shared settings to the joiner's box key and signs the marshalled
    // box with our own key. Gives nullopt when sealing or marshalling fails.
    auto answer = [&](const Doc& doc, int64_t slot) -> std::optional<AcceptReply> {
      auto sealed = Seal(box, jsx::Value(jsx::Obj({{"doc", DocToJSON(doc)}, {"shared", shared}})));
      if (!sealed) return std::nullopt;
      jsx::Value boxValue(ToJSON(*sealed));
      auto text = jsx::Marshal(boxValue);
      if (!text) return std::nullopt;
      Envelope env{.from = id_, .box = boxValue, .sig = Sign(signKey_, *text), .slot = slot};
      return AcceptReply{.status = 200, .body = jsx::Value(ToJSON(env)), .slot = slot};
    };

    std::set<int64_t> used;
    for (const Host& h : doc_.hosts) {
      if (h.id == id) {
        // The same card again: its answer was lost on the way.
        if (h.sign == sign && h.box == box && h.tls == tls) {
          // Seals the document as it is now and commits nothing, so repeating the request is
          // harmless and keeps the slot.
          auto again = answer(doc_, h.slot);
          return again ? *again : refuse(400, "主机密钥无效");
        }
        return refuse(403, "主机编号已登记，请先移出原主机");
      }
      used.insert(h.slot);
    }
    // Slots 1, 2 and 4 in use give 3. With all 99 in use the loop stops at 100, which is refused.
    int64_t slot = 1;
    while (slot <= kMaxSlot && used.contains(slot)) ++slot;
    if (slot > kMaxSlot) return refuse(409, "主机数量已达上限");

    const std::string os = CleanPlatformTag(c->Get("os"));
    int64_t added = std::max<int64_t>(nowMs(), 1);
    // The entry must be newer than the host's removal, even if that time lies ahead of our clock:
    // removed at 5000 with the clock at 4000 gives 5001.
    if (int64_t removed = goneRemovedAtFor(doc_.gone, id); removed >= added) added = removed + 1;
    // This epoch equals the document's after the increment below. The two must move together,
    // because validJoin refuses an entry whose epoch is above the document's.
    Host entry{.epoch = doc_.epoch + 1,
               .id = id,
               .slot = slot,
               .name = CleanName(c->Get("name"), DefaultHostName(os)),
               .os = os,
               .arch = CleanPlatformTag(c->Get("arch")),
               .sign = sign,
               .box = box,
               .tls = tls,
               .direct = parseDirectAny(c->Get("direct")),
               .added = static_cast<double>(added)};
    // The card's own address is not taken: the relay's registration gives
    // the joiner its address, so two hosts never share one.
    if (auto app = HostAppOf(c->Get("app"))) entry.app = jsx::Value(ToJSON(*app));

    Doc kept = doc_;
    doc_.hosts.push_back(std::move(entry));
    std::erase_if(doc_.gone, [&](const Gone& g) { return g.id == id; });
    ++doc_.epoch;
    // Sealed before the commit, as the commit will write it: a joiner that
    // cannot be answered is never listed.
    Doc committed = doc_;
    // Repeats on a copy what the commit changes, so the joiner receives the same version, author
    // and schema version that are saved here.
    ++committed.v;
    committed.by = id_;
    committed.schemaVersion = docGuard_.EffectiveVersion();
    auto sealed = answer(committed, slot);
    if (!sealed) {
      doc_ = std::move(kept);
      return refuse(400, "主机密钥无效");
    }
    // A failed save puts the old document back and drops the sealed answer, so the joiner never
    // gets a document that was not stored.
    if (!commitLocked()) {
      doc_ = std::move(kept);
      return refuse(500, std::string(kErrSaveGroup));
    }
    reply = std::move(*sealed);
  }
  // Called once mu_ is released, so a listener can read the group.
  notifyChange();
  return reply;
}

}  // namespace vesk::group
