// The voice preferences and the user's own speech-service key mirrored into
// the group vault ("voice.prefs", "voice.doubao.apiKey"), both ways, the
// organisation voice settings held to the group's identity, and the start
// of the organisation voice sync when the settings taken ask for it. Every
// step does nothing without a group or a voice service.
#pragma once

#include <cstdint>
#include <utility>

#include "base/error.h"
#include "voice/config.h"

namespace vesk::server {

struct GroupPart;

// The voice service as the group uses it (voice.json and its clocks).
class VoiceService {
 public:
  virtual ~VoiceService() = default;
  virtual std::pair<voice::Prefs, int64_t> PrefsSnapshot() = 0;
  // Nothing for a clock <= 0; stores them when forced or when the local
  // clock is older; whether anything changed.
  virtual Result<bool> ApplyPrefsSync(int64_t clock, bool force, const voice::Prefs& p) = 0;
  Result<bool> InheritPrefs(int64_t clock, const voice::Prefs& p) {
    if (clock <= 0) return false;
    return ApplyPrefsSync(clock, true, p);
  }
  virtual voice::KeyState KeySnapshot() = 0;
  virtual Result<bool> ApplyKeySync(const voice::KeyState& k, bool force) = 0;
  Result<bool> InheritKey(const voice::KeyState& k) {
    if (k.updatedAt <= 0 && k.clearedAt <= 0) return false;
    return ApplyKeySync(k, true);
  }
  virtual voice::PublicConfig Public() = 0;
  // The organisation's credential dropped; `UsePersonal` also puts mode
  // "org" back to "auto".
  virtual Status ClearOrg() = 0;
  virtual Status UsePersonal() = 0;
};

// After the voice settings endpoint saved a change of the preferences or
// the key: written to the vault with one commit; the failure of that save.
[[nodiscard]] Status SyncVoiceVaultToGroup(GroupPart& s, bool prefsChanged, bool keyChanged);
// Before a joiner is admitted, after the synced preferences: saved only.
void EnsureGroupVoiceVault(GroupPart& s);
// On joining, after the reset and the hotwords: the vault's settings win.
void AdoptJoinedVoiceVault(GroupPart& s);
// At start and on every change of the document, after the hotwords.
void ReconcileGroupVoiceVault(GroupPart& s);
// `enforceVoiceIdentity`: organisation voice settings that do not fit the
// group's identity go: all of them in a personal group (mode "org" back to
// "auto"), those of another organisation (or one without voice) in an
// organisation's group. A failure is logged.
void EnforceVoiceIdentity(GroupPart& s);
// The test hook when set, else the background organisation voice sync.
void TriggerOrgVoiceSync(GroupPart& s);

}  // namespace vesk::server
