// The voice settings across the host group and the organisation's
// credential (see service.h): snapshots out, merges in by clock.
#include <algorithm>

#include "voice/address.h"
#include "voice/hotwords.h"
#include "voice/service.h"

namespace vesk::voice {

std::pair<Prefs, int64_t> Service::PrefsSnapshot() const {
  const Config c = Settings();
  return {prefsOf(c), c.prefsUpdatedAt};
}

KeyState Service::KeySnapshot() const {
  const Config c = Settings();
  return {.key = c.apiKey, .updatedAt = c.keyUpdatedAt, .clearedAt = c.keyClearedAt};
}

std::pair<std::vector<std::string>, int64_t> Service::HotwordsSnapshot() const {
  Config c = Settings();
  return {std::move(c.hotwords), c.hotwordsUpdatedAt};
}

Result<bool> Service::ApplyPrefsSync(const Prefs& prefs, int64_t updatedAt, bool force) {
  if (updatedAt <= 0) return false;
  const Prefs in = normalizePrefs(prefs);
  std::unique_lock lock(mu_);
  Config next = normalizeConfig(cfg_);
  if (!force && updatedAt <= next.prefsUpdatedAt) return false;  // a tie keeps the local value
  if (prefsEqual(in, prefsOf(next)) && updatedAt == next.prefsUpdatedAt) return false;
  next.mode = in.mode;
  next.provider = in.provider;
  next.resourceId = in.resourceId;
  next.streamResourceId = in.streamResourceId;
  next.autoSend = in.autoSend;
  next.prefsUpdatedAt = updatedAt;
  TRY(persistLocked(next));
  cfg_ = std::move(next);
  warmStream(cfg_);
  return true;
}

Result<bool> Service::InheritPrefs(const Prefs& prefs, int64_t updatedAt) {
  if (updatedAt <= 0) return false;
  return ApplyPrefsSync(prefs, updatedAt, true);
}

Result<bool> Service::ApplyKeySync(std::string_view keyIn, int64_t updatedAt, int64_t clearedAt, bool force) {
  if (updatedAt <= 0 && clearedAt <= 0) return false;
  std::string key = trimmed(keyIn);
  if (hasControlByte(key)) return false;
  const int64_t u = std::max<int64_t>(updatedAt, 0), c = std::max<int64_t>(clearedAt, 0);
  // The incoming event: a clear when it is at least as new as the key.
  int64_t event = u;
  if (c > 0 && c >= u) {
    key.clear();
    event = c;
  }
  const int64_t incoming = std::max(event, c);

  std::unique_lock lock(mu_);
  Config next = normalizeConfig(cfg_);
  const int64_t lu = next.keyUpdatedAt, lc = next.keyClearedAt;
  const bool clearWins = c > lc && lu <= c;
  if (!force && std::max(lu, lc) >= incoming && !clearWins) return false;
  const int64_t merged = std::max(lc, c);
  if (merged > 0 && merged >= event) {
    key.clear();
    event = merged;
  }
  if (key == next.apiKey && event == lu && merged == lc) return false;
  next.apiKey = std::move(key);
  next.keyUpdatedAt = event;
  next.keyClearedAt = merged;
  TRY(persistLocked(next));
  cfg_ = std::move(next);
  warmStream(cfg_);
  return true;
}

Result<bool> Service::InheritKey(std::string_view key, int64_t updatedAt, int64_t clearedAt) {
  if (updatedAt <= 0 && clearedAt <= 0) return false;
  return ApplyKeySync(key, updatedAt, clearedAt, true);
}

Result<bool> Service::ApplyHotwordsSync(const std::vector<std::string>& words, int64_t updatedAt) {
  if (updatedAt <= 0) return false;
  std::vector<std::string> clean = NormalizeHotwords(words);
  std::unique_lock lock(mu_);
  Config next = normalizeConfig(cfg_);
  if (updatedAt <= next.hotwordsUpdatedAt) return false;
  next.hotwords = std::move(clean);
  next.hotwordsUpdatedAt = updatedAt;
  TRY(persistLocked(next));
  cfg_ = std::move(next);
  return true;
}

Result<bool> Service::InheritHotwords(const std::vector<std::string>& words, int64_t updatedAt) {
  if (updatedAt <= 0 && words.empty()) return false;
  std::vector<std::string> clean = NormalizeHotwords(words);
  std::unique_lock lock(mu_);
  Config next = normalizeConfig(cfg_);
  next.hotwords = std::move(clean);
  next.hotwordsUpdatedAt = std::max<int64_t>(updatedAt, 0);
  TRY(persistLocked(next));
  cfg_ = std::move(next);
  return true;
}

Result<PublicConfig> Service::ApplyOrgToken(const OrgTokenInfo& info) {
  const std::string token = trimmed(info.token);
  if (hasControlByte(token)) return Fail(Code::kInvalid, "组织语音凭证包含无效字符");
  const std::string endpoint = trimmed(info.endpoint), stream = trimmed(info.streamEndpoint),
                    status = trimmed(info.statusEndpoint);
  TRY(validateHTTPURL(endpoint));
  TRY(validateWSOrHTTPURL(stream));
  TRY(validateHTTPURL(status));

  std::unique_lock lock(mu_);
  if (info.generation != 0 && info.generation != generation_)
    return Fail(Code::kExists, "语音所属主机组已变更");
  Config next = normalizeConfig(cfg_);
  next.orgId = trimmed(info.orgId);
  next.orgName = trimmed(info.orgName);
  next.orgEnabled = info.voiceEnabled;
  next.orgDisabled = info.disabled;
  next.orgEndpoint = endpoint;
  next.orgStreamEndpoint = stream;
  next.orgStatusEndpoint = status;
  next.orgToken = info.voiceEnabled && !info.disabled ? token : "";
  TRY(persistLocked(next));
  cfg_ = std::move(next);
  warmStream(cfg_);
  return publicOf(cfg_);
}

Result<PublicConfig> Service::clearOrg(bool personal) {
  std::unique_lock lock(mu_);
  // Raised before the save and kept when it fails: a credential fetched
  // before this moment is refused either way.
  ++generation_;
  Config next = normalizeConfig(cfg_);
  if (personal && next.mode == "org") next.mode = kDefaultMode;
  for (std::string* s : {&next.orgId, &next.orgName, &next.orgEndpoint, &next.orgStreamEndpoint,
                         &next.orgStatusEndpoint, &next.orgToken})
    s->clear();
  next.orgEnabled = next.orgDisabled = false;
  TRY(persistLocked(next));
  cfg_ = std::move(next);
  warmStream(cfg_);
  return publicOf(cfg_);
}

Result<PublicConfig> Service::ClearOrg() { return clearOrg(false); }
Result<PublicConfig> Service::UsePersonal() { return clearOrg(true); }

Status Service::ResetGroup() {
  std::unique_lock lock(mu_);
  ++generation_;
  // The keys of the file that this version does not know go with the rest.
  config::SchemaGuard fresh =
      config::NewSchemaGuard(fmt::format("{{\"schemaVersion\":{}}}", guard_.Version()),
                             std::initializer_list<std::string_view>{});
  if (guard_.ReadOnly()) fresh.EnterReadOnly(guard_.Version());
  if (guard_.Damaged()) fresh.MarkDamaged();
  guard_ = std::move(fresh);
  cfg_ = DefaultConfig();
  warmStream(cfg_);
  return persistLocked(cfg_);
}

uint64_t Service::Generation() const {
  std::shared_lock lock(mu_);
  return generation_;
}

}  // namespace vesk::voice
