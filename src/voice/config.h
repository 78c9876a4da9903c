// The voice settings (voice.json), the view of them the web app gets, and
// the rules every recognition path decides by: which source recognises,
// whether the organisation's server may be used, how a key is shown.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "jsx/jsx.h"

namespace vesk::voice {

inline constexpr std::string_view kConfigFile = "voice.json";
inline constexpr std::string_view kDefaultMode = "auto";
inline constexpr std::string_view kDefaultProvider = "doubao";
inline constexpr std::string_view kDefaultResourceID = "volc.bigasr.auc_turbo";
inline constexpr std::string_view kKeyMask = "••••";

// The voice.json record. The four clocks are Unix ms (0: never set) and
// travel with their values through the host group.
struct Config {
  int64_t schemaVersion = 0;
  std::string mode;      // "auto", "org" or "custom"
  std::string provider;  // only "doubao"
  std::string apiKey;    // the user's own key for the speech service
  std::string resourceId, streamResourceId;
  bool autoSend = false;  // send the recognised text at once
  int64_t prefsUpdatedAt = 0, keyUpdatedAt = 0, keyClearedAt = 0;
  std::vector<std::string> hotwords;
  int64_t hotwordsUpdatedAt = 0;
  // The organisation's credential as the relay handed it out.
  std::string orgId, orgName, orgEndpoint, orgStreamEndpoint, orgStatusEndpoint, orgToken;
  bool orgEnabled = false;   // the organisation has voice on for this host
  bool orgDisabled = false;  // the user's own organisation voice right is off
  bool operator==(const Config&) const = default;
};

// What the web app sees: the key masked; clocks, addresses and the token
// never.
struct PublicConfig {
  bool configured = false;
  std::string mode;
  std::string activeSource;  // "org", "custom" or "" when nothing can recognise
  std::string maskedKey;
  std::string provider, resourceId;
  bool autoSend = false;
  std::vector<std::string> hotwords;
  std::string orgId, orgName;
  bool orgAvailable = false, orgDisabled = false;
  bool operator==(const PublicConfig&) const = default;
};
// Members in record order; "orgId" and "orgName" left out when empty, the
// hotwords a list even when empty.
jsx::ObjectPtr ToJSON(const PublicConfig& p);

// The five preferences the group vault carries as "voice.prefs".
struct Prefs {
  std::string mode, provider, resourceId, streamResourceId;
  bool autoSend = false;
  bool operator==(const Prefs&) const = default;
};
// Members left out when empty or false.
jsx::ObjectPtr ToJSON(const Prefs& p);
// The preferences of a JSON object's text; none for another shape or a
// member of the wrong kind.
std::optional<Prefs> PrefsOf(std::string_view json);

// The key and its two clocks, as the group vault carries them.
struct KeyState {
  std::string key;
  int64_t updatedAt = 0, clearedAt = 0;
  bool operator==(const KeyState&) const = default;
};

// The normal form of an empty record: mode "auto", provider "doubao", the
// default resource id.
Config DefaultConfig();
// Applied to every record read, shown or changed: mode, provider and ids
// trimmed and defaulted, hotwords normalised, negative clocks 0, and a key
// cleared at least as late as it was set emptied.
Config normalizeConfig(Config c);
// "org" and "custom" stay (trimmed, lower-cased); anything else is "auto".
std::string normalizeMode(std::string_view mode);
// The trimmed, lower-cased mode is "org", "auto" or "custom".
bool validMode(std::string_view mode);
// On, not switched off for the user, with a token and an address.
bool orgAvailable(const Config& c);
// "org", "custom" or "": mode "org" never falls back to the key; "auto"
// takes the organisation first.
std::string activeSource(const Config& c);
PublicConfig publicOf(const Config& c);
// "••••" and the last 2 (5-6 characters) or 4 (7 or more) characters of the
// trimmed key; "" for an empty one.
std::string MaskKey(std::string_view key);

// Provider always "doubao", a resource id with a control byte back to the
// default, a stream resource id with one emptied.
Prefs normalizePrefs(Prefs p);
bool prefsEqual(const Prefs& a, const Prefs& b);
Prefs prefsOf(const Config& c);
// Any of the five preferences differs from its default.
bool HasNonDefaultPrefs(const Config& c);
// A file from before the clocks: a key or non-default preferences without a
// clock get clock 1, which any real clock of a peer beats.
void initLegacySyncClocks(Config& c);
// The largest of `now` and every clock + 1: later than what it replaces even
// when the system clock went back.
int64_t nextSyncClock(int64_t now, std::initializer_list<int64_t> clocks);

// A byte below 32, or 127.
bool hasControlByte(std::string_view s);
// Go's strings.TrimSpace: Unicode white space at both ends.
std::string trimmed(std::string_view s);

// Readers of one member of a record, strict the way Go's decoder is: a
// member of another kind fails the whole record (false), null and absence
// leave the field as it is. An integer is a literal that fits 64 bits (1.0
// and 1e3 are none).
bool readText(const jsx::Object& o, std::string_view key, std::string& out);
bool readFlag(const jsx::Object& o, std::string_view key, bool& out);
bool readInt(const jsx::Object& o, std::string_view key, int64_t& out);
// A decoded document as a record: null is the empty record; a failed
// decode or another kind than an object is none.
const jsx::Object* recordOf(const Result<jsx::Value>& v);
// The record points into `v`: a temporary would leave it dangling.
const jsx::Object* recordOf(Result<jsx::Value>&& v) = delete;

// voice.json's top-level keys that the record knows.
std::span<const std::string_view> configKeys();
// The record's members for the file, without "schemaVersion" (the guard
// sets it): empty texts, false flags and zero clocks left out, the provider
// and auto-send always written.
jsx::Object configRecord(const Config& c);
// The record of the file's bytes; none when they are no JSON object or a
// known member has the wrong kind.
std::optional<Config> decodeConfig(std::string_view bytes);

}  // namespace vesk::voice
