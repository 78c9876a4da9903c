// The voice preferences and the user's own speech-service key mirrored into
// the group vault ("voice.prefs", "voice.doubao.apiKey"), both ways, and the
// start of the organisation voice sync when the settings taken ask for it.
// Every step does nothing without a group or a voice service.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "jsx/jsx.h"

namespace vesk::server {

struct GroupPart;

// `Prefs`: members left out of JSON when empty or false.
struct VoicePrefs {
  std::string mode, provider, resourceId, streamResourceId;
  bool autoSend = false;
  bool operator==(const VoicePrefs&) const = default;
};
jsx::ObjectPtr ToJSON(const VoicePrefs& p);
// The preferences a JSON object's text holds; none for another shape.
std::optional<VoicePrefs> VoicePrefsOf(std::string_view json);

// The members of the voice service's public view that the group reads.
struct VoicePublic {
  std::string mode, orgId, orgName;
  bool orgAvailable = false, orgDisabled = false;
};

// The user's key and its two clocks (Unix ms, 0 when never set).
struct VoiceKey {
  std::string key;
  int64_t updatedAt = 0, clearedAt = 0;
  bool operator==(const VoiceKey&) const = default;
};

// The voice service as the group uses it (voice.json and its clocks).
class VoiceService {
 public:
  virtual ~VoiceService() = default;
  virtual std::pair<VoicePrefs, int64_t> PrefsSnapshot() = 0;
  // Nothing for a clock <= 0; stores them when forced or when the local
  // clock is older; whether anything changed.
  virtual Result<bool> ApplyPrefsSync(int64_t clock, bool force, const VoicePrefs& p) = 0;
  Result<bool> InheritPrefs(int64_t clock, const VoicePrefs& p) {
    if (clock <= 0) return false;
    return ApplyPrefsSync(clock, true, p);
  }
  virtual VoiceKey KeySnapshot() = 0;
  virtual Result<bool> ApplyKeySync(const VoiceKey& k, bool force) = 0;
  Result<bool> InheritKey(const VoiceKey& k) {
    if (k.updatedAt <= 0 && k.clearedAt <= 0) return false;
    return ApplyKeySync(k, true);
  }
  virtual VoicePublic Public() = 0;
};

// After the voice settings endpoint saved a change of the preferences or
// the key: written to the vault with one commit.
void SyncVoiceVaultToGroup(GroupPart& s, bool prefsChanged, bool keyChanged);
// Before a joiner is admitted, after the synced preferences: saved only.
void EnsureGroupVoiceVault(GroupPart& s);
// On joining, after the reset and the hotwords: the vault's settings win.
void AdoptJoinedVoiceVault(GroupPart& s);
// At start and on every change of the document, after the hotwords.
void ReconcileGroupVoiceVault(GroupPart& s);
// The test hook when set, else the background organisation voice sync.
void TriggerOrgVoiceSync(GroupPart& s);

}  // namespace vesk::server
