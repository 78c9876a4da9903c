/*
 * Reads, normalises, compares and writes the voice settings, and derives from them the source that
 * recognises and the view that is shown. File bytes go through decodeConfig, which only checks
 * kinds; normalizeConfig then supplies defaults and settles a cleared key against a set one. Code
 * that judges raw fields, such as activeSource and orgAvailable, expects a normalised record, and
 * publicOf therefore normalises first. The functions keep no changing state between calls.
 */
#include "voice/config.h"

#include <algorithm>
#include <cstring>

#include "base/strings.h"
#include "transcript/text.h"
#include "voice/hotwords.h"

namespace vesk::voice {
namespace {

// Has to stay in step with decodeConfig, which reads every key listed here, and configRecord,
// which writes all but "schemaVersion".
constexpr std::string_view kKeys[] = {
    "schemaVersion", "mode",          "provider",          "apiKey",     "resourceId",  "streamResourceId",
    "autoSend",      "prefsUpdatedAt", "keyUpdatedAt",     "keyClearedAt", "hotwords",  "hotwordsUpdatedAt",
    "orgId",         "orgName",       "orgEndpoint",       "orgStreamEndpoint", "orgStatusEndpoint", "orgToken",
    "orgEnabled",    "orgDisabled"};

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so a three-byte Chinese
// character counts once.
size_t runeCount(std::string_view s) {
  size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// The last `n` characters of `s`.
std::string_view lastRunes(std::string_view s, size_t n) {
  size_t at = s.size();
  // Walks back from the end and counts a character only on reaching its first byte, so the cut
  // never falls inside a well-formed one. With fewer than `n` characters the whole text comes
  // back.
  while (n > 0 && at > 0) {
    --at;
    if ((static_cast<unsigned char>(s[at]) & 0xC0) != 0x80) --n;
  }
  return s.substr(at);
}

bool readTexts(const jsx::Object& o, std::string_view key, std::vector<std::string>& out) {
  const jsx::Value& v = o.Get(key);
  if (v.IsAbsent()) return true;
  const jsx::List* l = v.AsList();
  if (!l) return false;
  // Collected apart and moved over at the end, so a list with an element of the wrong kind leaves
  // `out` untouched. A null element becomes an empty text.
  std::vector<std::string> got;
  for (const jsx::Value& e : *l) {
    if (e.IsAbsent()) {
      got.emplace_back();
      continue;
    }
    const std::string* s = e.AsString();
    if (!s) return false;
    got.push_back(*s);
  }
  out = std::move(got);
  return true;
}

}  // namespace

bool readText(const jsx::Object& o, std::string_view key, std::string& out) {
  const jsx::Value& v = o.Get(key);
  if (v.IsAbsent()) return true;
  const std::string* s = v.AsString();
  if (!s) return false;
  out = *s;
  return true;
}

bool readFlag(const jsx::Object& o, std::string_view key, bool& out) {
  const jsx::Value& v = o.Get(key);
  if (v.IsAbsent()) return true;
  const bool* b = v.AsBool();
  if (!b) return false;
  out = *b;
  return true;
}

bool readInt(const jsx::Object& o, std::string_view key, int64_t& out) {
  const jsx::Value& v = o.Get(key);
  if (v.IsAbsent()) return true;
  const jsx::Number* n = v.AsNumber();
  // Works on the literal's own text rather than a converted number, so large integers lose no
  // digits and a fraction or exponent fails at its first non-digit.
  if (!n || n->text.empty()) return false;
  std::string_view t = n->text;
  const bool neg = t.front() == '-';
  if (neg) t.remove_prefix(1);
  if (t.empty()) return false;
  uint64_t x = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return false;
    // Tested before multiplying, because unsigned overflow would wrap silently: x * 10 + digit
    // fits exactly when x is at most (UINT64_MAX - digit) / 10.
    if (x > (UINT64_MAX - static_cast<uint64_t>(c - '0')) / 10) return false;
    x = x * 10 + static_cast<uint64_t>(c - '0');
  }
  // The negative range reaches one further: 9223372036854775808 passes only with a minus sign.
  // Negating while still unsigned then gives INT64_MIN without signed overflow.
  if (x > static_cast<uint64_t>(INT64_MAX) + (neg ? 1 : 0)) return false;
  out = neg ? static_cast<int64_t>(0 - x) : static_cast<int64_t>(x);
  return true;
}

const jsx::Object* recordOf(const Result<jsx::Value>& v) {
  // Static because its address is handed out; every null document shares this one empty record.
  static const jsx::Object kEmpty;
  if (!v) return nullptr;
  if (v->IsAbsent()) return &kEmpty;
  return v->AsObject();
}

std::string trimmed(std::string_view s) { return std::string(transcript::trimSpace(s)); }

bool hasControlByte(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 32 || c == 127; });
}

std::string normalizeMode(std::string_view mode) {
  std::string m = AsciiLower(trimmed(mode));
  // "auto" needs no case of its own, since it is also what unknown text becomes. Use validMode to
  // tell the two apart.
  if (m == "org" || m == "custom") return m;
  return std::string(kDefaultMode);
}

bool validMode(std::string_view mode) {
  const std::string m = AsciiLower(trimmed(mode));
  return m == "org" || m == "auto" || m == "custom";
}

Config DefaultConfig() { return normalizeConfig(Config{}); }

Config normalizeConfig(Config c) {
  c.mode = normalizeMode(c.mode);
  c.provider = trimmed(c.provider);
  if (c.provider.empty()) c.provider = kDefaultProvider;
  c.apiKey = trimmed(c.apiKey);
  c.resourceId = trimmed(c.resourceId);
  if (c.resourceId.empty()) c.resourceId = kDefaultResourceID;
  c.streamResourceId = trimmed(c.streamResourceId);
  c.hotwords = NormalizeHotwords(c.hotwords);
  // Runs before the clocks are compared below, so a negative value counts as never set.
  for (int64_t* clock : {&c.prefsUpdatedAt, &c.keyUpdatedAt, &c.keyClearedAt, &c.hotwordsUpdatedAt})
    *clock = std::max<int64_t>(*clock, 0);
  // A clear at least as new as the key wins, a tie included.
  if (c.keyClearedAt > 0 && c.keyClearedAt >= c.keyUpdatedAt) {
    // With the key set at 100 and cleared at 100 the key goes. Raising the key's clock to that of
    // the clear makes a second normalisation give the same record.
    c.apiKey.clear();
    c.keyUpdatedAt = c.keyClearedAt;
  }
  for (std::string* s : {&c.orgId, &c.orgName, &c.orgEndpoint, &c.orgStreamEndpoint, &c.orgStatusEndpoint, &c.orgToken})
    *s = trimmed(*s);
  return c;
}

bool orgAvailable(const Config& c) {
  return c.orgEnabled && !c.orgDisabled && !c.orgToken.empty() && !c.orgEndpoint.empty();
}

// Mode "custom" ignores the organisation just as "org" ignores the key. In "auto" the key is used
// only while orgAvailable is false.
std::string activeSource(const Config& c) {
  const bool org = orgAvailable(c), key = !c.apiKey.empty();
  if (c.mode == "org") return org ? "org" : "";
  if (c.mode == "custom") return key ? "custom" : "";
  if (org) return "org";
  return key ? "custom" : "";
}

PublicConfig publicOf(const Config& in) {
  // Without this a key of blanks would count as configured, while MaskKey, which trims, would show
  // nothing.
  const Config c = normalizeConfig(in);
  const std::string source = activeSource(c);
  return {.configured = !source.empty(),
          .mode = c.mode,
          .activeSource = source,
          .maskedKey = MaskKey(c.apiKey),
          .provider = c.provider,
          .resourceId = c.resourceId,
          .autoSend = c.autoSend,
          .hotwords = c.hotwords,
          .orgId = c.orgId,
          .orgName = c.orgName,
          .orgAvailable = orgAvailable(c),
          .orgDisabled = c.orgDisabled};
}

std::string MaskKey(std::string_view key) {
  const std::string k = trimmed(key);
  if (k.empty()) return "";
  // Counted in characters, not bytes. A key of 7 shows its last 4, one of 6 its last 2, and one of
  // 4 or fewer only the mask, so a short key is never shown whole.
  const size_t n = runeCount(k);
  std::string out(kKeyMask);
  if (n >= 7) {
    out += lastRunes(k, 4);
  } else if (n >= 5) {
    out += lastRunes(k, 2);
  }
  return out;
}

jsx::ObjectPtr ToJSON(const PublicConfig& p) {
  jsx::List words(p.hotwords.begin(), p.hotwords.end());
  auto o = jsx::Obj({{"configured", p.configured},
                     {"mode", p.mode},
                     {"activeSource", p.activeSource},
                     {"maskedKey", p.maskedKey},
                     {"provider", p.provider},
                     {"resourceId", p.resourceId},
                     {"autoSend", p.autoSend},
                     {"hotwords", std::move(words)}});
  if (!p.orgId.empty()) o->Set("orgId", p.orgId);
  if (!p.orgName.empty()) o->Set("orgName", p.orgName);
  o->Set("orgAvailable", p.orgAvailable);
  o->Set("orgDisabled", p.orgDisabled);
  return o;
}

jsx::ObjectPtr ToJSON(const Prefs& p) {
  auto o = jsx::NewObject();
  if (!p.mode.empty()) o->Set("mode", p.mode);
  if (!p.provider.empty()) o->Set("provider", p.provider);
  if (!p.resourceId.empty()) o->Set("resourceId", p.resourceId);
  if (!p.streamResourceId.empty()) o->Set("streamResourceId", p.streamResourceId);
  // Leaving out false loses nothing: PrefsOf starts from default values and an absent member keeps
  // them.
  if (p.autoSend) o->Set("autoSend", true);
  return o;
}

std::optional<Prefs> PrefsOf(std::string_view json) {
  auto v = jsx::Decode(json);
  const jsx::Object* o = v ? v->AsObject() : nullptr;
  if (!o) return std::nullopt;
  Prefs p;
  if (!readText(*o, "mode", p.mode) || !readText(*o, "provider", p.provider) ||
      !readText(*o, "resourceId", p.resourceId) || !readText(*o, "streamResourceId", p.streamResourceId) ||
      !readFlag(*o, "autoSend", p.autoSend))
    return std::nullopt;
  return p;
}

Prefs normalizePrefs(Prefs p) {
  p.mode = normalizeMode(p.mode);
  // The provider given is discarded, so two records that differ only in it are equal to
  // prefsEqual.
  p.provider = kDefaultProvider;
  p.resourceId = trimmed(p.resourceId);
  if (p.resourceId.empty() || hasControlByte(p.resourceId)) p.resourceId = kDefaultResourceID;
  p.streamResourceId = trimmed(p.streamResourceId);
  if (hasControlByte(p.streamResourceId)) p.streamResourceId.clear();
  return p;
}

// Compares normal forms, so an empty mode equals "auto" and an empty resource id equals the
// default one.
bool prefsEqual(const Prefs& a, const Prefs& b) { return normalizePrefs(a) == normalizePrefs(b); }

Prefs prefsOf(const Config& c) {
  return {.mode = c.mode, .provider = c.provider, .resourceId = c.resourceId,
          .streamResourceId = c.streamResourceId, .autoSend = c.autoSend};
}

bool HasNonDefaultPrefs(const Config& in) {
  // Normalised first so that empty fields count as defaults rather than as differences.
  const Config c = normalizeConfig(in);
  return c.mode != kDefaultMode || c.provider != kDefaultProvider || c.resourceId != kDefaultResourceID ||
         !c.streamResourceId.empty() || c.autoSend;
}

void initLegacySyncClocks(Config& c) {
  // Both clocks must be 0: a recorded clear means the key already has a history, and clock 1 would
  // falsify it.
  if (!c.apiKey.empty() && c.keyUpdatedAt == 0 && c.keyClearedAt == 0) c.keyUpdatedAt = 1;
  if (c.prefsUpdatedAt == 0 && HasNonDefaultPrefs(c)) c.prefsUpdatedAt = 1;
}

int64_t nextSyncClock(int64_t now, std::initializer_list<int64_t> clocks) {
  int64_t next = now;
  // With `now` at 100 and a stored clock of 150 the result is 151; with stored clocks below 100 it
  // is 100.
  for (int64_t c : clocks) next = std::max(next, c + 1);
  return next;
}

std::span<const std::string_view> configKeys() { return kKeys; }

jsx::Object configRecord(const Config& c) {
  jsx::Object o;
  auto text = [&](std::string_view key, const std::string& v) {
    if (!v.empty()) o.Set(key, v);
  };
  auto clock = [&](std::string_view key, int64_t v) {
    // The cast picks one definite integer type for the JSON value, as int64_t is long on some
    // platforms and long long on others.
    if (v != 0) o.Set(key, jsx::Value(static_cast<long long>(v)));
  };
  auto flag = [&](std::string_view key, bool v) {
    if (v) o.Set(key, true);
  };
  text("mode", c.mode);
  o.Set("provider", c.provider);
  text("apiKey", c.apiKey);
  text("resourceId", c.resourceId);
  text("streamResourceId", c.streamResourceId);
  o.Set("autoSend", c.autoSend);
  clock("prefsUpdatedAt", c.prefsUpdatedAt);
  clock("keyUpdatedAt", c.keyUpdatedAt);
  clock("keyClearedAt", c.keyClearedAt);
  // An emptied list leaves no member behind; only a non-zero "hotwordsUpdatedAt" still records
  // that it was changed.
  if (!c.hotwords.empty()) o.Set("hotwords", jsx::List(c.hotwords.begin(), c.hotwords.end()));
  clock("hotwordsUpdatedAt", c.hotwordsUpdatedAt);
  text("orgId", c.orgId);
  text("orgName", c.orgName);
  text("orgEndpoint", c.orgEndpoint);
  text("orgStreamEndpoint", c.orgStreamEndpoint);
  text("orgStatusEndpoint", c.orgStatusEndpoint);
  text("orgToken", c.orgToken);
  flag("orgEnabled", c.orgEnabled);
  flag("orgDisabled", c.orgDisabled);
  return o;
}

std::optional<Config> decodeConfig(std::string_view bytes) {
  auto v = jsx::Decode(bytes);
  const jsx::Object* o = v ? v->AsObject() : nullptr;
  if (!o) return std::nullopt;
  Config c;
  // The chain stops at the first member of the wrong kind, and the half-filled record is dropped
  // rather than returned. Absent members keep the defaults of Config, and nothing is trimmed or
  // defaulted here: that is left to normalizeConfig.
  bool ok = readInt(*o, "schemaVersion", c.schemaVersion) && readText(*o, "mode", c.mode) &&
            readText(*o, "provider", c.provider) && readText(*o, "apiKey", c.apiKey) &&
            readText(*o, "resourceId", c.resourceId) && readText(*o, "streamResourceId", c.streamResourceId) &&
            readFlag(*o, "autoSend", c.autoSend) && readInt(*o, "prefsUpdatedAt", c.prefsUpdatedAt) &&
            readInt(*o, "keyUpdatedAt", c.keyUpdatedAt) && readInt(*o, "keyClearedAt", c.keyClearedAt) &&
            readTexts(*o, "hotwords", c.hotwords) && readInt(*o, "hotwordsUpdatedAt", c.hotwordsUpdatedAt) &&
            readText(*o, "orgId", c.orgId) && readText(*o, "orgName", c.orgName) &&
            readText(*o, "orgEndpoint", c.orgEndpoint) && readText(*o, "orgStreamEndpoint", c.orgStreamEndpoint) &&
            readText(*o, "orgStatusEndpoint", c.orgStatusEndpoint) && readText(*o, "orgToken", c.orgToken) &&
            readFlag(*o, "orgEnabled", c.orgEnabled) && readFlag(*o, "orgDisabled", c.orgDisabled);
  if (!ok) return std::nullopt;
  return c;
}

}  // namespace vesk::voice
