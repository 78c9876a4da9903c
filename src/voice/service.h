// The voice service: the one object through which the system reaches
// speech recognition. It owns voice.json (which source recognises, the
// user's key, the hotwords, the organisation's credential, the sync clocks
// of the host group) and voice-usage.json, and the HTTP client every voice
// request goes through.
//
// One reader-writer lock guards the settings: readers copy them and let go
// before any request is made; every change holds it from reading the
// current settings to saving and storing the new ones. A change takes
// effect only once saved (the group reset alone takes effect first). The
// usage ledger has a lock of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "config/schema.h"
#include "voice/config.h"
#include "voice/corpus.h"
#include "voice/stream.h"
#include "voice/usage.h"

namespace vesk::directnet {
class Transport;
}

namespace vesk::voice {

// An organisation credential as the relay hands it out.
struct OrgTokenInfo {
  uint64_t generation = 0;  // `Generation` read before the fetch; 0 turns the check off
  std::string orgId, orgName;
  bool voiceEnabled = false;  // the organisation has voice on for this host
  bool disabled = false;      // the user's own right is switched off
  std::string token;
  std::string endpoint, streamEndpoint, statusEndpoint;
};

// Fetches a fresh organisation credential (through the relay).
using RefreshOrgFunc = std::function<Result<OrgTokenInfo>(const Ctx&)>;

// The HTTP client of every voice request, one-shot and streaming.
struct Client {
  std::shared_ptr<directnet::Transport> transport;
  std::chrono::milliseconds timeout{30000};  // the whole request
};

// One settings change. A member left empty (or absent, for the optional
// ones) leaves its setting alone; an optional one given empty sets it.
struct Change {
  std::string mode, provider, apiKey;
  bool clearKey = false;
  std::optional<std::string> resourceId, streamResourceId;
  std::optional<bool> autoSend;
  std::optional<std::vector<std::string>> hotwords;
};

struct Options {
  std::string home;                       // "": nothing is read or written
  std::string endpoint, streamEndpoint;   // "": resolved from the environment
  std::shared_ptr<const Client> client;   // none: the direct-route transport, 30 s
  std::string hostName;                   // this computer, sent as X-Vesk-Host
  RefreshOrgFunc refreshOrg;
  std::function<int64_t()> now;           // Unix ms; none: the system clock
};

class Service {
 public:
  // Reads voice.json and voice-usage.json; a missing or damaged file gives
  // the defaults.
  explicit Service(Options options);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // ---- settings ----
  // A source can recognise.
  bool Configured() const;
  PublicConfig Public() const;
  // The normalised settings, copied: what a recognition decides by.
  Config Settings() const;
  // The settings a change replaced and those it made, for taking it back.
  struct Undo {
    Config before, after;
  };
  // Checks in this order, the first failure changing nothing: mode,
  // provider, key (or its clear), resource ids; then the clocks of what was
  // given move on, the record is saved and only then made current. `undo`
  // gets what takes the change back.
  [[nodiscard]] Result<PublicConfig> Update(const Change& change, Undo* undo = nullptr);
  // Takes a change back (when the settings are still what it made them):
  // the old record saved, then made current.
  [[nodiscard]] Status Revert(const Undo& undo);

  // voice.json of the data home; empty without one.
  std::string File() const { return home_.empty() ? std::string() : home_ + "/" + std::string(kConfigFile); }

  // The one-shot recognition address.
  [[nodiscard]] Result<std::string> resolveEndpoint() const;
  const Client& HTTP() const { return *client_; }
  const std::string& HostName() const { return hostName_; }
  const std::string& StreamEndpoint() const { return streamEndpoint_; }
  const RefreshOrgFunc& RefreshOrg() const { return refreshOrg_; }

  // ---- the host group and the organisation ----
  // The shared values with their clocks, from the normalised settings.
  std::pair<Prefs, int64_t> PrefsSnapshot() const;
  KeyState KeySnapshot() const;
  std::pair<std::vector<std::string>, int64_t> HotwordsSnapshot() const;

  // A peer's values: taken only with a strictly newer clock (unless
  // forced), saved, and reported as changed. Nothing for a clock <= 0.
  [[nodiscard]] Result<bool> ApplyPrefsSync(const Prefs& prefs, int64_t updatedAt, bool force);
  // A clear at least as new as a key (local or incoming) wins, also forced;
  // a key with a control byte is ignored.
  [[nodiscard]] Result<bool> ApplyKeySync(std::string_view key, int64_t updatedAt, int64_t clearedAt, bool force);
  [[nodiscard]] Result<bool> ApplyHotwordsSync(const std::vector<std::string>& words, int64_t updatedAt);
  // Right after joining a group: the group's values, whatever the clocks.
  [[nodiscard]] Result<bool> InheritPrefs(const Prefs& prefs, int64_t updatedAt);
  [[nodiscard]] Result<bool> InheritKey(std::string_view key, int64_t updatedAt, int64_t clearedAt);
  [[nodiscard]] Result<bool> InheritHotwords(const std::vector<std::string>& words, int64_t updatedAt);

  // Stores a fetched credential unless the generation moved on since the
  // fetch began ("语音所属主机组已变更"); the token only while voice is on.
  [[nodiscard]] Result<PublicConfig> ApplyOrgToken(const OrgTokenInfo& info);
  // Drop the organisation's credential and raise the generation, so that a
  // credential fetched before is refused; `UsePersonal` also puts mode
  // "org" back to "auto".
  [[nodiscard]] Result<PublicConfig> ClearOrg();
  [[nodiscard]] Result<PublicConfig> UsePersonal();
  // Every setting back to its default and the file's unknown keys dropped;
  // in effect even when the save fails, whose error is returned.
  [[nodiscard]] Status ResetGroup();
  uint64_t Generation() const;

  // ---- recognition ----
  // Each call copies the settings and lets go of the lock before any
  // request. Texts from the services are redacted of the key and the token.

  // One recorded WAV clip (1 byte to 6 MB) to text through the active
  // source, with the hotwords and the session (only the first is used) as
  // context; one use counted on success, also for an empty text.
  [[nodiscard]] Result<std::string> Transcribe(const Ctx& ctx, std::string_view wav,
                                               const std::optional<SessionContext>& session = std::nullopt);
  // The settings page's test: mode "org" or "custom" (any case, trimmed);
  // none with no key given tests the active source, none with a key the key.
  [[nodiscard]] Status TestMode(const Ctx& ctx, std::string_view mode, std::string_view apiKey,
                                std::string_view resourceId);
  // A silent clip through the cloud service with this key (or the stored
  // one); nothing saved, no usage counted.
  [[nodiscard]] Status TestConnection(const Ctx& ctx, std::string_view apiKey, std::string_view resourceId);
  // The organisation server's status call with the stored credential.
  [[nodiscard]] Status TestOrgConnection(const Ctx& ctx);
  // Opens a streaming recognition through the active source, bounded by
  // `ctx` and 135 s. The service must outlive the session.
  [[nodiscard]] Result<StreamSession> StartStream(const Ctx& ctx, PartFunc onPart,
                                                  const std::optional<SessionContext>& session = std::nullopt);

  // ---- usage ----
  // One recognition of `seconds` of audio by source "org" (counted as
  // relay), "custom" or "local", under its UTC+8 day, its month and
  // "total"; the ledger is saved at once. Another source counts nothing.
  void RecordUsage(std::chrono::system_clock::time_point at, std::string_view source, double seconds);
  // The counters of a period key; zero for a key never counted.
  Sources Usage(std::string_view period) const;

 private:
  void load();
  void loadUsage();
  int64_t nowMs() const;
  Status persistLocked(const Config& c);
  void warmStream(const Config& c);
  Result<PublicConfig> clearOrg(bool personal);

  // One-shot calls (oneshot.cpp); `mayRefresh` allows one credential
  // refresh and one retry after a 401 of the organisation.
  Result<std::string> callDoubao(const Ctx& ctx, std::string_view apiKey, std::string_view resourceId,
                                 const std::optional<Corpus>& corpus, std::string_view wav) const;
  Result<std::string> callOrgTranscribe(const Ctx& ctx, std::string_view wav, const std::optional<Corpus>& corpus,
                                        bool mayRefresh, const Config& c);
  Status callOrgStatus(const Ctx& ctx, bool mayRefresh, const Config& c);
  // Fetches, stores and checks a fresh organisation credential.
  Result<Config> refreshAndApplyOrg(const Ctx& ctx);

  // Opening a stream (stream.cpp).
  struct StreamDial;
  Result<StreamDial> dialDoubaoStream(const Ctx& ctx, const Config& c) const;
  Result<StreamDial> dialOrgStream(const Ctx& ctx, const Config& c, bool mayRetry);

  const std::string home_;
  const std::string endpoint_, streamEndpoint_;
  std::shared_ptr<const Client> client_;
  bool ownClient_ = false;  // `client_` is the direct-route transport made here
  const std::string hostName_;
  const RefreshOrgFunc refreshOrg_;
  const std::function<int64_t()> now_;

  mutable std::shared_mutex mu_;
  uint64_t generation_ = 1;     // guarded by mu_
  Config cfg_;                  // guarded by mu_; normalised
  config::SchemaGuard guard_;   // guarded by mu_

  mutable std::mutex usageMu_;
  std::map<std::string, Sources, std::less<>> usage_;  // guarded by usageMu_
  std::map<std::string, UsageExtras, std::less<>> usageExtras_;  // guarded by usageMu_; by period key
  config::SchemaGuard usageGuard_;                     // guarded by usageMu_: a damaged file kept aside
};

}  // namespace vesk::voice
