// The overview frame: the overview's JSON followed by the host-level members,
// encoded once per change and shared by every reader.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "groups/groups.h"
#include "jsx/jsx.h"
#include "server/core/host.h"
#include "server/state/markers.h"
#include "server/state/order_api.h"
#include "server/state/overview.h"
#include "server/state/stamps.h"
#include "server/core/routes.h"
#include "server/state/profile.h"
#include "server/state/part.h"

namespace vesk::server {
namespace {

// A compact JSON writer for the large, flat parts of the frame. Keys are
// ASCII literals; values go through the JSON package's own escaping, so the
// bytes equal what `jsx::Marshal` writes for the same value.
class Out {
 public:
  // Appends to the caller's string, which must outlive the writer; text already in it stays.
  explicit Out(std::string& s) : s_(s) {}

  // Each open bracket has its own flag, and the first member clears it. After `{`, the first `Key`
  // writes no comma and the second does. `Key` and `Elem` read the innermost flag, so they need an
  // open bracket, and each `Open` needs its `Close`.
  void Open(char c) {
    s_.push_back(c);
    first_.push_back(true);
  }
  void Close(char c) {
    s_.push_back(c);
    first_.pop_back();
  }
  // Before an element of a list.
  void Elem() {
    if (!first_.back()) s_.push_back(',');
    first_.back() = false;
  }
  // Puts the comma, quotes and colon together on the stack, so that a key costs one append.
  void Key(std::string_view k) {
    char buf[64];
    size_t n = 0;
    if (!first_.back()) buf[n++] = ',';
    first_.back() = false;
    // The 4 stands for a comma, two quotes and a colon: a key of 60 bytes just fills the buffer,
    // and a longer one is appended in parts.
    if (k.size() + 4 > sizeof buf) {
      s_.append(buf, n);
      s_.push_back('"');
      s_.append(k);
      s_.append("\":");
      return;
    }
    buf[n++] = '"';
    std::memcpy(buf + n, k.data(), k.size());
    n += k.size();
    buf[n++] = '"';
    buf[n++] = ':';
    s_.append(buf, n);
  }
  void Str(std::string_view k, std::string_view v) {
    Key(k);
    jsx::AppendQuoted(s_, v);
  }
  // An empty value leaves the key out, so a reader sees a missing member and not an empty string.
  void StrIf(std::string_view k, std::string_view v) {
    if (!v.empty()) Str(k, v);
  }
  void Bool(std::string_view k, bool v) {
    Key(k);
    s_.append(v ? "true" : "false");
  }
  // False leaves the key out, unlike `Bool`, which writes both values.
  void True(std::string_view k, bool v) {
    if (v) Bool(k, true);
  }
  void Num(std::string_view k, double v) {
    Key(k);
    // Whole numbers (times in ms, counts) are most of the frame's numbers:
    // their digits are written in place; `NumberString` spells the rest.
    if (v == std::trunc(v) && std::fabs(v) < 9007199254740992.0 && !(v == 0 && std::signbit(v))) {
      // Below 2^53 a whole double converts to an integer exactly, so 1700000000000 comes out as
      // its 13 digits. NaN fails the first comparison and infinity the second, and negative zero
      // would lose its sign here, so these three go to `NumberString`.
      char buf[24];
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(v));
      s_.append(buf, end);
      return;
    }
    s_.append(jsx::NumberString(v));
  }
  void Int(std::string_view k, int64_t v) {
    Key(k);
    // The longest 64-bit number takes 20 characters with its sign, so the conversion cannot run
    // out of room and `ec` needs no check.
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    s_.append(buf, end);
  }
  void Null(std::string_view k) {
    Key(k);
    s_.append("null");
  }
  // `json` is added as it stands, so it must be exactly one complete JSON value.
  void Raw(std::string_view k, std::string_view json) {
    Key(k);
    s_.append(json);
  }
  void Value(std::string_view k, const jsx::Value& v) {
    Key(k);
    ValueElem(v, false);
  }
  // Writes its own comma unless `elem` is false, which `Value` passes because `Key` has already
  // dealt with it. A value that cannot be encoded becomes `null`, so the text around it stays
  // valid JSON.
  void ValueElem(const jsx::Value& v, bool elem = true) {
    if (elem) Elem();
    auto bytes = jsx::Marshal(v);
    s_.append(bytes ? *bytes : std::string("null"));
  }
  void Strings(std::string_view k, const std::vector<std::string>& list) {
    Key(k);
    Open('[');
    for (const std::string& v : list) {
      Elem();
      jsx::AppendQuoted(s_, v);
    }
    Close(']');
  }

 private:
  std::string& s_;
  std::vector<bool> first_;
};

// Rows of one provider share their capability flags: their JSON is kept
// from the previous row while it does not change.
class CapsText {
 public:
  // Keeps one text only: rows with flags A, A, B, A encode three times. The reference holds the
  // old text only until a call with other flags, so callers append it at once.
  const std::string& Of(const agent::Caps& c) {
    if (!have_ || !(c == last_)) {
      auto bytes = jsx::Marshal(agent::ToJSON(c));
      text_ = bytes ? *bytes : "{}";
      last_ = c;
      have_ = true;
    }
    return text_;
  }

 private:
  // Needed because the first row's flags may equal a default `Caps`, for which no text exists yet.
  bool have_ = false;
  agent::Caps last_;
  std::string text_;
};

// `usage::ToJSON` written straight into the frame: the usage is the
// largest member of most rows, and a value tree per row costs more than
// the rest of the row.
void WriteLimit(Out& o, const usage::Limit& l) {
  o.Open('{');
  o.StrIf("label", l.Label);
  o.Num("used", l.Used);
  o.Num("resets", l.Resets);
  o.StrIf("unit", l.Unit);
  // An absent number leaves the key out, while a present 0 is written as 0.
  if (l.Remaining) o.Num("remaining", *l.Remaining);
  if (l.Total) o.Num("total", *l.Total);
  o.True("unlimited", l.Unlimited);
  o.Close('}');
}

// Here an absent limit is written as `null`, so the key is there either way.
void WriteOptLimit(Out& o, std::string_view key, const std::optional<usage::Limit>& l) {
  if (!l) return o.Null(key);
  o.Key(key);
  WriteLimit(o, *l);
}

// The rows of one account share its quota and the windows drawn from it:
// their text is kept from the row before while they do not change.
class QuotaText {
 public:
  const std::string& Limits(const usage::Limits& l) {
    // The optional starts empty, so the first call builds the text. `Out` only appends, hence the
    // clear before a rebuild. With neither window set the text is `{"five":null,"seven":null}`.
    if (!limits_ || !(*limits_ == l)) {
      limitsText_.clear();
      Out o(limitsText_);
      o.Open('{');
      WriteOptLimit(o, "five", l.Five);
      WriteOptLimit(o, "seven", l.Seven);
      o.Close('}');
      limits_ = l;
    }
    return limitsText_;
  }
  // Kept apart from the limits, so a row with other windows but the same quota rebuilds only the
  // windows. The text is a finished object, which `WriteUsage` adds with `Raw`.
  const std::string& Quota(const usage::ProviderQuota& q) {
    if (!quota_ || !(*quota_ == q)) {
      quotaText_.clear();
      Out o(quotaText_);
      o.Open('{');
      o.Str("provider", q.Provider);
      o.Str("name", q.Name);
      o.StrIf("plan", q.Plan);
      o.StrIf("account", q.Account);
      o.Key("limits");
      o.Open('[');
      for (const usage::Limit& l : q.Limits) {
        o.Elem();
        WriteLimit(o, l);
      }
      o.Close(']');
      o.Close('}');
      quota_ = q;
    }
    return quotaText_;
  }

 private:
  std::optional<usage::Limits> limits_;
  std::string limitsText_;
  std::optional<usage::ProviderQuota> quota_;
  std::string quotaText_;
};

// Writes the object without a key, so the caller has to write the key or the list comma first. A
// missing context or limits is `null`, a missing quota is left out.
void WriteUsage(Out& o, const usage::Usage& u, QuotaText& quotas) {
  o.Open('{');
  o.StrIf("provider", u.Provider);
  o.Str("model", u.Model);
  o.Str("effort", u.Effort);
  o.True("fast", u.Fast);
  if (u.Context) {
    o.Key("context");
    o.Open('{');
    o.Num("used", u.Context->Used);
    o.Num("size", u.Context->Size);
    o.Num("tokens", u.Context->Tokens);
    o.Close('}');
  } else {
    o.Null("context");
  }
  o.Num("cost", u.Cost);
  if (u.Limits) o.Raw("limits", quotas.Limits(*u.Limits));
  else o.Null("limits");
  if (u.Quota) o.Raw("quota", quotas.Quota(*u.Quota));
  o.Close('}');
}

// The order of the members is part of the result: `EncodeOverview` compares whole texts to see
// whether anything changed. `session`, `pid` and `usage` are `null` when missing; the other
// optional members are left out.
void WriteRow(Out& o, const Row& r, CapsText& caps, QuotaText& quotas) {
  o.Open('{');
  o.Str("key", r.key);
  if (r.session) o.Str("session", *r.session);
  else o.Null("session");
  if (r.pid) o.Int("pid", *r.pid);
  else o.Null("pid");
  o.Str("title", r.title);
  o.StrIf("summary", r.summary);
  o.Str("folder", r.folder);
  o.Str("workspace", r.workspace);
  o.StrIf("project", r.project);
  o.StrIf("group", r.group);
  o.True("pinned", r.pinned);
  o.Str("branch", r.branch);
  o.Str("parent", r.parent);
  o.Str("directParent", r.directParent);
  o.Bool("hidden", r.hidden);
  o.Bool("unread", r.unread);
  o.Num("at", r.at);
  o.Num("touched", r.touched);
  o.Num("made", r.made);
  o.Bool("live", r.live);
  o.Str("status", r.status);
  o.Str("waitingFor", r.waitingFor);
  if (r.ask) o.Value("ask", agent::ToJSON(*r.ask));
  o.Bool("compacting", r.compacting);
  o.Bool("ended", r.ended);
  o.True("reported", r.reported);
  o.StrIf("stopped", r.stopped);
  o.Bool("compacted", r.compacted);
  if (r.compactedAt != 0) o.Num("compactedAt", r.compactedAt);
  o.StrIf("dialog", r.dialog);
  if (!r.agents.empty()) o.Strings("agents", r.agents);
  o.Bool("canType", r.canType);
  o.StrIf("cantTypeWhy", r.cantTypeWhy);
  if (r.queue) {
    o.Key("queue");
    o.Open('{');
    o.Bool("takeBack", r.queue->TakeBack);
    o.Bool("sendNow", r.queue->SendNow);
    o.Close('}');
  }
  o.Bool("canOpen", r.canOpen);
  o.True("opening", r.opening);
  if (r.usage) {
    o.Key("usage");
    WriteUsage(o, *r.usage, quotas);
  } else {
    o.Null("usage");
  }
  o.StrIf("agent", r.agent);
  o.Raw("caps", caps.Of(r.caps));
  if (r.continuedFrom) o.Value("continuedFrom", sessions::ToJSON(*r.continuedFrom));
  o.Close('}');
}

// Writes the members without the outer braces, so that `MarshalOverview` can add the host's
// members to the same object. The two text caches live for one call, so builds running at the same
// time share nothing through them.
void WriteOverview(Out& o, const Overview& ov) {
  CapsText caps;
  QuotaText quotas;
  o.Key("sessions");
  o.Open('[');
  for (const Row& r : ov.sessions) {
    o.Elem();
    WriteRow(o, r, caps, quotas);
  }
  o.Close(']');
  o.Int("archived", ov.archived);
  o.Bool("fernhop", ov.fernhop);
  o.Bool("patched", ov.patched);
  o.Bool("running", ov.running);
  o.Bool("canCreate", ov.canCreate);
  o.Key("folders");
  o.Open('[');
  for (const Folder& f : ov.folders) {
    o.Elem();
    o.Open('{');
    o.Str("path", f.path);
    o.Str("name", f.name);
    o.StrIf("project", f.project);
    o.Close('}');
  }
  o.Close(']');
  if (ov.limits) o.Value("limits", usage::ToJSON(*ov.limits));
  else o.Null("limits");
  if (!ov.quotas.empty()) {
    o.Key("quotas");
    o.Open('[');
    // `ValueElem` puts the comma itself; an `Elem` before it would write a second one.
    for (const auto& q : ov.quotas) o.ValueElem(usage::ToJSON(q));
    o.Close(']');
  }
  o.Key("trust");
  o.Open('[');
  for (const TrustRow& t : ov.trust) {
    o.Elem();
    o.Open('{');
    o.Int("pid", t.pid);
    o.Str("folder", t.folder);
    o.Str("workspace", t.workspace);
    o.StrIf("parent", t.parent);
    o.StrIf("agent", t.agent);
    // Uses the cache the session rows filled, so flags equal to the last row's are not encoded
    // again.
    o.Raw("caps", caps.Of(t.caps));
    o.Close('}');
  }
  o.Close(']');
  if (ov.link) o.Value("link", agent::ToJSON(*ov.link));
  o.Bool("agy", ov.agy);
  o.Key("agents");
  o.Open('[');
  for (const agent::Info& i : ov.agents) o.ValueElem(agent::ToJSON(i));
  o.Close(']');
  if (!ov.disabledAgents.empty()) o.Strings("disabledAgents", ov.disabledAgents);
  o.Key("notices");
  o.Open('[');
  for (const agent::Notice& n : ov.notices) o.ValueElem(agent::ToJSON(n));
  o.Close(']');
  if (!ov.replaced.empty()) {
    o.Key("replaced");
    o.Open('{');
    for (const auto& [from, to] : ov.replaced) o.Str(from, to);
    o.Close('}');
  }
  if (!ov.order.empty()) o.Strings("order", ov.order);
  // A time of 0 counts as not set and is left out.
  if (ov.orderAt != 0) o.Int("orderAt", ov.orderAt);
  if (!ov.pins.empty()) o.Strings("pins", ov.pins);
  if (ov.pinsAt != 0) o.Int("pinsAt", ov.pinsAt);
  if (!ov.groups.empty()) {
    o.Key("groups");
    o.Open('[');
    for (const groups::Group& g : ov.groups) o.ValueElem(groups::ToJSON(g));
    o.Close(']');
  }
  if (ov.groupsAt != 0) o.Int("groupsAt", ov.groupsAt);
}

// This host as the host card shows it.
jsx::ObjectPtr Me(StatePart& s) {
  // With no `me` function, or when it returns null, the card below is built from the machine
  // itself, with an empty id and slot 0 unless `mySlot` is set.
  if (s.group.me) {
    if (jsx::ObjectPtr me = s.group.me()) return me;
  }
  return jsx::Obj({{"id", ""},
                   {"slot", s.group.mySlot ? s.group.mySlot() : 0},
                   {"name", ComputerName()},
                   {"os", PlatformOS()},
                   {"arch", PlatformArch()}});
}

}  // namespace

std::string marshalUsage(const usage::Usage& u) {
  std::string s;
  Out o(s);
  QuotaText quotas;
  // The usage is written as the only element of a list, and the return cuts off the two brackets:
  // `[{...}]` becomes `{...}`.
  o.Open('[');
  o.Elem();
  WriteUsage(o, u, quotas);
  o.Close(']');
  return s.substr(1, s.size() - 2);
}

std::string MarshalOverviewDoc(const Overview& ov) {
  std::string s;
  // About 1 KiB for each row: 300 rows reserve 307712 bytes.
  s.reserve(512 + ov.sessions.size() * 1024);
  Out o(s);
  o.Open('{');
  WriteOverview(o, ov);
  o.Close('}');
  return s;
}

std::string MarshalOverview(StatePart& s, const Overview& ov) {
  std::string text;
  // Room for the whole frame at once: growing a megabyte-sized string
  // copies it each time.
  size_t hint = 4096 + ov.sessions.size() * 1024;
  // The last frame's size is the better guess when rows run larger than 1 KiB: 300 rows give
  // 311296, but a last frame of 400000 bytes raises that to 404096.
  if (FrameRef last = s.cache.json.load()) hint = std::max(hint, last->raw->size() + 4096);
  text.reserve(hint);
  Out o(text);
  o.Open('{');
  WriteOverview(o, ov);
  jsx::ObjectPtr me = Me(s);
  o.Value("host", me);
  if (s.group.hosts) {
    o.Value("hosts", s.group.hosts());
  } else {
    // Cloned so that the `me` mark goes on the list entry alone and not on the object that came
    // from `Me`.
    jsx::ObjectPtr self = me->Clone();
    self->Set("me", true);
    o.Value("hosts", jsx::List{jsx::Value(self)});
  }
  o.StrIf("form", s.hostForm);
  o.Str("boot", s.devices.boot ? s.devices.boot() : std::string());
  o.Str("version", kVersion);
  o.Int("api", 1);
  // The update texts are ready JSON behind a pointer; a null pointer leaves the member out.
  if (s.update.shown)
    if (UpdateGate::Text u = s.update.shown()) o.Raw("update", *u);
  if (s.update.fernhop)
    if (UpdateGate::Text f = s.update.fernhop()) o.Raw("fernhopUpdate", *f);
  if (s.computerView.summary) o.Value("computer", s.computerView.summary());
  if (s.computerView.fastModel) o.Value("fastModel", s.computerView.fastModel());
  // Gets the very overview being written, so both parts of the frame start from the same rows.
  if (s.powerGate.status)
    if (jsx::ObjectPtr power = s.powerGate.status(ov)) o.Value("power", jsx::Value(std::move(power)));
  // The name decides both members: an empty one gives `"relay":false` and no address.
  std::string relayName = s.group.myName ? s.group.myName() : std::string();
  o.Bool("relay", !relayName.empty());
  o.StrIf("relayAddress", relayName);
  const VoiceSummary voice = s.voice.Summary();
  o.Bool("voiceConfigured", voice.configured);
  o.Value("voice", ToJSON(voice));
  if (s.browserGate.summary) o.Value("browser", s.browserGate.summary());
  if (s.profile) o.Value("profile", ToJSON(s.profile->Profile()));
  if (auto updates = s.cliUpdates ? s.cliUpdates() : std::nullopt) o.Value("cliUpdates", cliupdate::InfoMapJSON(*updates));
  o.Close('}');
  return text;
}

// Returns the stored frame while it is current; otherwise builds a new one under `buildMu` and
// stores it. While the watch loop runs, an unforced call may get the older frame back. The result
// is null when there is neither an overview nor a stored frame.
FrameRef EncodeOverview(StatePart& s, const DataRef& d, bool forced) {
  OverviewCache& c = s.cache;
  // Current means built from this very overview object, with `jsonGen` unmoved and the change
  // signal taken before the build still open.
  auto current = [&](const FrameRef& f, const DataRef& data) {
    return f && data && f->dir == data && f->gen == c.jsonGen.load() && f->hook && !f->hook->Closed();
  };
  FrameRef old = c.json.load();
  if (current(old, d)) return old;

  // Another thread may have built the frame while this one waited, so the check is made again, now
  // against the overview in the cache; `d` may be outdated by then and serves only when the cache
  // has none.
  std::lock_guard build(c.buildMu);
  old = c.json.load();
  DataRef latest = c.dir.load();
  if (current(old, latest)) return old;
  if (!latest) latest = d;
  if (!latest) return old;
  // The generation and the signal are taken before encoding. A change made during the encoding
  // then leaves the new frame marked as outdated, and a later call rebuilds it; taken afterwards,
  // that change would go unnoticed.
  const uint64_t gen = c.jsonGen.load();
  hooks::ChangeRef hook = s.hooks->Changed();
  const bool watched = c.watching.load() && !forced;
  if (old && watched && latest->gen != c.gen.load()) return old;  // stale: the watch loop collects

  auto raw = std::make_shared<const std::string>(MarshalOverview(s, *latest->ov));
  // The overview moved on during the encoding, so this text is dropped and the old frame stays.
  // Without an old frame it is stored anyway, as there is nothing else to return.
  if (old && watched && (c.gen.load() != latest->gen || c.dir.load() != latest || c.jsonGen.load() != gen))
    return old;

  auto next = std::make_shared<OverviewBytes>();
  next->gen = gen;
  next->dir = latest;
  next->hook = std::move(hook);
  // With equal bytes only the generation, overview and hook are renewed. Version 7 stays 7 and
  // keeps its signal, so waiting streams are not woken for nothing, and the compressed copy is
  // kept. Other bytes make it version 8 with a new signal.
  if (old && *old->raw == *raw) {
    next->ver = old->ver;
    next->raw = old->raw;
    next->changed = old->changed;
    next->signal = old->signal;
    next->gz = old->gz;
  } else {
    next->ver = old ? old->ver + 1 : 1;
    next->raw = std::move(raw);
    next->signal = std::make_shared<hooks::Tracker>();
    next->changed = next->signal->Changed();
    // Each text needs a fresh holder, because its once-flag lets it be compressed a single time.
    next->gz = std::make_shared<FrameGzip>();
  }
  FrameRef stored = std::move(next);
  c.json.store(stored);
  // Woken streams must find the newer frame, so the old one closes after.
  if (old && old->ver != stored->ver) old->signal->Poke();
  return stored;
}

FrameRef OverviewFrame(StatePart& s) {
  // While the watch loop runs, the stored frame is returned without a check of its age. Before the
  // first frame is stored the call falls through and builds one.
  if (s.cache.watching.load()) {
    if (FrameRef f = s.cache.json.load()) return f;
  }
  return EncodeOverview(s, LoadOverview(s, true), false);
}

const std::string& FrameGzipOf(const OverviewBytes& f) {
  // The first caller compresses, and others arriving meanwhile wait for it. Frames with equal
  // bytes share the holder, so the work is done once per text. The reference lives as long as that
  // holder.
  std::call_once(f.gz->once, [&f] { f.gz->bytes = GzipBytes(*f.raw); });
  return f.gz->bytes;
}

void OverviewFrameAPI(StatePart& s, ReqCtx& c) {
  // The reply holds the frame rather than a copy of its bytes: a rebuilt
  // overview stores a new frame and leaves this one as it is.
  FrameRef f = OverviewFrame(s);
  // Refers to the frame and not to `f`, so it still works after `f` is moved into the reply, which
  // keeps the frame alive for the bytes and the lambda.
  const OverviewBytes& frame = *f;
  c.x.SendKeptGzip(200, std::move(f), *frame.raw, [&frame]() -> const std::string& { return FrameGzipOf(frame); },
                   Hdr({"Content-Type", "application/json; charset=utf-8"}));
}

void InstallOverviewRoutes(Routes& r) {
  r.SetHandler("GET", "/api/sessions", OverviewFrameAPI);
  r.SetHandler("POST", "/api/sessions/order", OrderPostAPI);
  r.SetHandler("POST", "/api/presence", PresenceAPI);
  r.SetActionHandler("pin", SessionPinAPI);
  r.SetActionHandler("seen", SeenAPI);
}

}  // namespace vesk::server
