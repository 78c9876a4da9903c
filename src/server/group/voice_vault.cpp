// The voice settings in the group vault (see voice_vault.h).
#include "server/group/voice_vault.h"

#include <algorithm>
#include <chrono>

#include "base/log.h"
#include "server/group/part.h"
#include "server/group/reconcile.h"

namespace vesk::server {
namespace {

constexpr std::string_view kPrefs = "voice.prefs";
constexpr std::string_view kKey = "voice.doubao.apiKey";
// At most one automatic organisation sync in this time, however many
// reconciles run at once.
constexpr int64_t kOrgSyncEvery = 30'000;

int64_t nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::optional<std::string> prefsJSON(const voice::Prefs& p) {
  auto text = jsx::Marshal(jsx::Value(voice::ToJSON(p)));
  if (!text) return std::nullopt;
  return *text;
}

voice::KeyState keyOf(const group::SecretRecord& r) {
  return {.key = r.value, .updatedAt = r.updatedAt, .clearedAt = r.clearedAt};
}

bool changed(const Result<bool>& r) { return r && *r; }

}  // namespace

Status SyncVoiceVaultToGroup(GroupPart& s, bool prefsChanged, bool keyChanged) {
  if (!s.hostGroup || !s.voiceService || (!prefsChanged && !keyChanged)) return {};
  VoiceService& voice = *s.voiceService;
  std::string domain, data, secret, value;
  int64_t p = 0, keyAt = 0;
  bool clear = false;
  if (prefsChanged) {
    auto [prefs, clock] = voice.PrefsSnapshot();
    if (auto text = prefsJSON(prefs); clock > 0 && text) {
      domain = std::string(kPrefs);
      data = *text;
      p = clock;
    }
  }
  if (keyChanged) {
    voice::KeyState k = voice.KeySnapshot();
    if (k.clearedAt > 0 && k.clearedAt >= k.updatedAt) {
      secret = std::string(kKey);
      clear = true;
      keyAt = k.clearedAt;
    } else if (k.updatedAt > 0 && !k.key.empty()) {
      secret = std::string(kKey);
      value = k.key;
      keyAt = k.updatedAt;
    }
  }
  if (domain.empty() && secret.empty()) return {};
  auto saved = s.hostGroup->SetDomainAndSecret(domain, data, p, secret, value, clear, keyAt);
  if (!saved) return Fail(saved.error());
  const auto& stored = *saved;
  if (!stored) return {};
  // The vault may have moved the clock on: the local settings take it, so
  // that both sides compare equal afterwards.
  if (!domain.empty() && stored->domain.updatedAt > p)
    if (auto prefs = voice::PrefsOf(stored->domain.data))
      (void)voice.ApplyPrefsSync(stored->domain.updatedAt, false, *prefs);
  if (!secret.empty() && (stored->secret.updatedAt > keyAt || stored->secret.clearedAt > keyAt))
    (void)voice.ApplyKeySync(keyOf(stored->secret), false);
  return {};
}

void EnsureGroupVoiceVault(GroupPart& s) {
  if (!s.hostGroup || !s.voiceService) return;
  auto [prefs, p] = s.voiceService->PrefsSnapshot();
  if (auto text = prefsJSON(prefs); p > 0 && text)
    (void)s.hostGroup->EnsureDomain(kPrefs, *text, p);
  voice::KeyState k = s.voiceService->KeySnapshot();
  if (k.updatedAt > 0 || k.clearedAt > 0)
    (void)s.hostGroup->EnsureSecret(kKey, k.key, k.updatedAt, k.clearedAt);
}

void AdoptJoinedVoiceVault(GroupPart& s) {
  if (!s.hostGroup || !s.voiceService) return;
  bool any = false;
  if (auto r = s.hostGroup->Domain(kPrefs); r && r->updatedAt > 0 && !r->data.empty())
    if (auto prefs = voice::PrefsOf(r->data))
      any |= changed(s.voiceService->InheritPrefs(r->updatedAt, *prefs));
  if (auto r = s.hostGroup->Secret(kKey); r && (r->updatedAt > 0 || r->clearedAt > 0))
    any |= changed(s.voiceService->InheritKey(keyOf(*r)));
  if (any) PokeOverview(s);
}

void ReconcileGroupVoiceVault(GroupPart& s) {
  if (!s.hostGroup || !s.voiceService) return;
  group::Group& g = *s.hostGroup;
  VoiceService& voice = *s.voiceService;
  const bool peers = HasGroupPeers(s);
  bool took = false;

  auto [localPrefs, p] = voice.PrefsSnapshot();
  auto pushPrefs = [&] {
    auto text = prefsJSON(localPrefs);
    if (!text) return;
    if (peers) {
      (void)g.SetDomain(kPrefs, *text, p);
    } else {
      (void)g.EnsureDomain(kPrefs, *text, p);
    }
  };
  auto r = g.Domain(kPrefs);
  if (r && r->updatedAt > 0 && !r->data.empty()) {
    if (auto remote = voice::PrefsOf(r->data)) {
      if (r->updatedAt > p) {
        took |= changed(voice.ApplyPrefsSync(r->updatedAt, false, *remote));
      } else if (r->updatedAt == p && !r->by.empty() && r->by != g.ID()) {
        // The same millisecond on two hosts: the vault's copy settles it.
        took |= changed(voice.ApplyPrefsSync(r->updatedAt, true, *remote));
      } else if (r->updatedAt < p) {
        pushPrefs();
      }
    }
  } else if (p > 0) {
    pushPrefs();
  }

  const voice::KeyState k = voice.KeySnapshot();
  const int64_t l = std::max(k.updatedAt, k.clearedAt);
  auto v = g.Secret(kKey);
  const int64_t vt = v ? std::max(v->updatedAt, v->clearedAt) : 0;
  if (v && (vt > l || (k.clearedAt < v->clearedAt && v->clearedAt >= k.updatedAt) ||
            (vt == l && l > 0 && !v->by.empty() && v->by != g.ID()))) {
    took |= changed(voice.ApplyKeySync(keyOf(*v), vt == l));
  } else if (l > 0 &&
             (!v || vt < l ||
              (k.clearedAt > 0 && k.clearedAt > v->clearedAt && k.clearedAt >= v->updatedAt))) {
    if (!peers) {
      (void)g.EnsureSecret(kKey, k.key, k.updatedAt, k.clearedAt);
    } else if (k.clearedAt > 0 && k.clearedAt >= k.updatedAt) {
      (void)g.ClearSecret(kKey, k.clearedAt);
    } else if (!k.key.empty()) {
      (void)g.SetSecret(kKey, k.key, k.updatedAt);
    }
  }

  if (!took) return;
  PokeOverview(s);
  const voice::PublicConfig pub = voice.Public();
  if ((pub.mode != "org" && pub.mode != "auto") || pub.orgAvailable || pub.orgDisabled ||
      !pub.orgId.empty() || !g.Relay())
    return;
  const int64_t n = nowMs();
  int64_t a = s.orgVoiceAutoSyncAt.load();
  if (n - a >= kOrgSyncEvery && s.orgVoiceAutoSyncAt.compare_exchange_strong(a, n))
    TriggerOrgVoiceSync(s);
}

void EnforceVoiceIdentity(GroupPart& s) {
  if (!s.hostGroup || !s.voiceService) return;
  const group::Identity id = s.hostGroup->Identity();
  const voice::PublicConfig pub = s.voiceService->Public();
  Status st;
  if (id.kind == "personal" && (!pub.orgId.empty() || pub.orgAvailable || pub.mode == "org")) {
    st = s.voiceService->UsePersonal();
  } else if (id.kind == "org" && !pub.orgId.empty() &&
             (!id.orgVoice || !id.orgId || id.orgId->empty() || *id.orgId != pub.orgId)) {
    st = s.voiceService->ClearOrg();
  }
  if (!st) Log(st.error().message);
}

void TriggerOrgVoiceSync(GroupPart& s) {
  if (s.orgVoiceSyncHook) return s.orgVoiceSyncHook();
  if (s.startOrgVoiceSync) s.startOrgVoiceSync();
}

}  // namespace vesk::server
