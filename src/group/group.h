// This host's membership in a host group: its identity keys
// (`host-key.json`) and the replicated group document (`group.json`) that
// lists the member hosts. A host in no group is a group of one.
//
// The gone list and the desktop-app entries are kept as the JSON they were
// read as; the synced records, the vault and the revocation log are typed
// (records.h).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "config/schema.h"
#include "group/direct.h"
#include "group/identity.h"
#include "group/keys.h"
#include "group/peer.h"
#include "group/records.h"
#include "group/relay.h"
#include "jsx/jsx.h"

namespace vesk::group {

using LogFn = std::function<void(std::string_view line)>;

// The platform tags of this build.
inline constexpr std::string_view kOS = "linux";
#if defined(__aarch64__)
inline constexpr std::string_view kArch = "arm64";
#else
inline constexpr std::string_view kArch = "amd64";
#endif

struct Host {
  int64_t epoch = 0;
  std::string id;  // 8 lower-case hex digits
  int64_t slot = 0;
  std::string name;
  std::string os;
  std::string arch;
  JWK sign;
  JWK box;
  JWK tls;
  std::string addr;  // relay address, 10 of a-z0-9
  jsx::Value app;    // the desktop-app entry; absent when none
  std::vector<std::string> direct;
  double added = 0;  // Unix ms
};

// A removed host's tombstone in the gone list: its keys stay, so that a
// sync it sends later can still be checked and answered with its eviction.
struct Gone {
  int64_t epoch = 0;
  double added = 0;  // Unix ms
  JWK tls;
  std::string id;
  JWK sign;
  JWK box;
  int64_t removedAt = 0;  // Unix ms; 0 in tombstones written without a time
  bool operator==(const Gone&) const = default;
};
jsx::ObjectPtr ToJSON(const Gone& g);
// The tombstones of a JSON list; entries that are no objects are dropped.
std::vector<Gone> GoneListOf(const jsx::Value& v);
jsx::List ToJSON(const std::vector<Gone>& list);

struct Doc {
  Identity identity;
  std::optional<Revocations> revocations;
  int64_t schemaVersion = 0;
  int64_t v = 0;
  std::string by;
  std::string groupId;
  int64_t epoch = 0;
  std::vector<Host> hosts;
  std::vector<Gone> gone;
  std::optional<Relay> relay;
  std::optional<group::Profile> profile;
  std::optional<Order> order, pins;
  std::optional<SessionGroups> groups;
  std::optional<VoiceHotwords> voiceHotwords;
  DomainMap domains;
  SecretMap secrets;
};

// The whole document as it is sealed for another host, and back.
jsx::ObjectPtr ToJSON(const Doc& d);
std::optional<Doc> DocOf(const jsx::Value& v);

// What one host posts to another's /group/sync: the document sealed to the
// receiver and the sender's signature over the sealed box.
struct Envelope {
  bool wantReply = false;
  std::string from;
  jsx::Value box;  // a `Box` as JSON; null when sealing failed
  std::string sig;
  int64_t slot = 0;  // a join's answer: the new host's slot
  std::string addr;  // a join's answer: the new host's relay address
};
jsx::ObjectPtr ToJSON(const Envelope& e);
// Members that do not decode stay empty.
Envelope EnvelopeOf(const jsx::Value& v);

// The answer of a received sync: a status and the reply value.
struct SyncAnswer {
  int status = 0;
  jsx::Value value;
};

// The largest `v`, `epoch`, revocation head or sequence a host takes from a
// peer: far below 2^53, the largest integer every JSON reader holds exactly,
// so that its own commits, one step each, never carry a counter there.
inline constexpr int64_t kMaxReceivedCounter = int64_t{1} << 52;
// Whether every counter of a received document is within that bound.
bool CountersInBounds(const Doc& d);

// The largest sync body a host reads, and the largest reply an announcer
// reads: a document the group allows fits in it.
inline constexpr size_t kSyncBodyLimit = size_t{16} << 20;
// The answer to a relay set while a join is in flight.
inline constexpr std::string_view kJoiningNow = "正在加入主机组，请稍后再试";

// The answer to a change of the group document that could not be saved.
inline constexpr std::string_view kErrSaveGroup = "无法保存主机组";

// The tombstone rules every merge uses (pure; they work on copies).
std::vector<Gone> CleanGoneList(const std::vector<Gone>& list, int64_t now, bool fromPeer, const LogFn& log);
struct GoneMerge {
  std::vector<Host> hosts;  // the filtered list
  std::vector<Gone> gone;   // the united tombstones
  bool changed = false;     // the filtered list differs from the one given
};
GoneMerge MergeGoneAndFilterHosts(const std::vector<Host>& localHosts, const std::vector<Host>& remoteHosts,
                                  const std::vector<Gone>& localGone, const std::vector<Gone>& remoteGone,
                                  const std::vector<Host>& filter, int64_t now, const LogFn& log);
// A time from another host is never later than `now` + 10 minutes.
int64_t ClampPeerTime(int64_t t, int64_t now, const LogFn& log, std::string_view label);

// A host's desktop app as its entry publishes it: a paired device of that
// host, which every other host of the group adds to its own devices.
struct HostApp {
  std::string id;
  std::string name;
  JWK key;
  bool operator==(const HostApp&) const = default;
};
// {id, name, key}, all three always written.
jsx::ObjectPtr ToJSON(const HostApp& a);
// The entry of a JSON value when it counts: an object with a non-empty `id`
// and a valid P-256 `key`; the name as given.
std::optional<HostApp> HostAppOf(const jsx::Value& v);

// The own entry as `Me` answers it.
struct Me {
  std::string id;
  int64_t slot = 0;
  std::string name;
  std::string os;
  std::string arch;
};
jsx::ObjectPtr ToJSON(const Me& m);

// One host as `Hosts` answers it.
struct Listed {
  double added = 0;
  std::string id;
  int64_t slot = 0;
  std::string name;
  bool me = false;
  std::string os;
  std::string arch;
};
jsx::ObjectPtr ToJSON(const Listed& l);

// Group id, relay configuration and identity read together.
struct Binding {
  std::string groupId;
  std::optional<Relay> relay;
  Identity identity;
};

// Name rules shared with device names; `fallback` for an empty result.
std::string CleanName(const jsx::Value& v, std::string_view fallback);
// "主机", "Mac", "Windows 电脑", "Linux 电脑", else "电脑".
std::string DefaultHostName(std::string_view os);
// A relay address: "^[a-z0-9]{10}$".
bool Addr(std::string_view s);
// 16 random lower-case hex digits.
std::string NewGroupID();
// The id of a document written before group ids: the same hosts give the
// same id on every host (random for fewer than two hosts).
std::string LegacyGroupID(const std::vector<Host>& hosts);

struct Shared;
struct JoinResult;
struct AcceptReply;

class Group {
 public:
  // Loads or creates the identity and the document. Fails only when the
  // identity cannot be trusted to persist: `host-key.json` exists but cannot
  // be read, or a newly made identity cannot be written.
  [[nodiscard]] static Result<std::unique_ptr<Group>> New(const std::string& home, std::string hostName,
                                                          LogFn log = nullptr);
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;
  ~Group() { Close(); }

  // Ends the background lifetime and waits for the background sends
  // (announcements, evictions, farewells); later commits still save.
  void Close();

  const std::string& ID() const { return id_; }
  group::Me Me();
  std::vector<Listed> Hosts();
  std::optional<group::Relay> Relay();
  group::Identity Identity();
  group::Binding Binding();
  // "<addr>.<domain>" of the first host in `slot` with an address; "".
  std::string HostName(int64_t slot);
  std::string MyName();
  std::string GroupID();
  // `group.json` is protected (newer version, or unreadable): nothing is saved.
  bool ReadOnly();
  // Whether a join is in flight (a relay cannot be set meanwhile).
  bool Joining();
  // The pin of this host's TLS key.
  std::string MyPin() const { return PinOf(tlsKey_); }
  const EcKey& SignKey() const { return signKey_; }
  const EcKey& BoxKey() const { return boxKey_; }
  const EcKey& TLSKey() const { return tlsKey_; }

  // Binds the group to a relay configuration (a new one clears every
  // address and the identity). Refused while `ReadOnly`; a change that
  // cannot be saved is undone and answers `kErrSaveGroup`.
  [[nodiscard]] Status SetRelay(const group::Relay& relay);
  // Stores an identity the relay vouched for, while the group is still the
  // one (`groupId`, the whole `relay`) the caller read; saved, not announced.
  [[nodiscard]] Status SetIdentity(std::string_view groupId, const group::Relay& relay, const group::Identity& identity);
  // Binds the group to the relay after an enrolment or a link: relay,
  // identity (none: the current one stays) and this host's address in one
  // commit, while the group is still `groupId`.
  [[nodiscard]] Status Enroll(std::string_view groupId, std::string_view addr,
                              const std::optional<group::Identity>& identity, const group::Relay& relay);
  void SetBoundAddr(std::string_view groupId, std::string_view hostId, std::string_view addr);
  void SetHostAddr(std::string_view hostId, std::string_view addr) { SetBoundAddr("", hostId, addr); }
  void SetAddr(std::string_view addr);
  // The stored name and whether the host is listed; a failed save keeps the
  // old name and answers `kErrSaveGroup`. A document in read-only protection
  // takes the name for this run only.
  [[nodiscard]] Result<std::pair<std::string, bool>> RenameHost(std::string_view hostId, const jsx::Value& name);
  // Publishes this host's desktop app in its own entry (none clears it);
  // commits and notifies only when the entry changed.
  void SetHostApp(const std::optional<HostApp>& app);
  // The valid desktop-app entries of the other hosts, in document order.
  std::vector<HostApp> PeerHostApps();
  void SetOnChange(std::function<void()> fn);
  // Runs every time this host stops being a member (it left or was evicted).
  void SetOnLeave(std::function<void()> fn);

  // ---- sync and removal ----

  // Seals the current document for every other host and posts it to its
  // /group/sync, all at once, within 10 s; replies that carry the peer's
  // document are received in turn. Every commit starts one in the
  // background; callers that admit a host start one themselves.
  void Announce(const directnet::Context& ctx, bool wantReply);
  // A posted envelope: the status and value to answer.
  SyncAnswer Receive(const Envelope& env);
  // Whether a sync from `id` can be more than a refusal: another member, or
  // a removed host (answered with its eviction).
  bool KnownSender(std::string_view id);
  // Removes a member, which may be this host itself (then it leaves): its
  // name and true, or "" and false when nothing was done. A removal that
  // cannot be saved is undone and answers `kErrSaveGroup`.
  [[nodiscard]] Result<std::pair<std::string, bool>> RemoveHost(std::string_view hostId);
  // Whether `RemoveHost` would remove that host now: what its caller checks
  // before it asks the relay to revoke the host.
  bool Removable(std::string_view hostId);
  // Replaces the clock of the group's time stamps (tests), before the group
  // is shared; read without a lock, so that stamps can be taken under `mu_`.
  void SetNow(std::function<int64_t()> now);
  // A copy of the document (tests and the group's later parts).
  Doc Snapshot();

  // ---- synced preferences (lww.cpp) ----
  // Copies of the stored records. A write cleans its record and stores it
  // only when it is strictly newer than a stamped stored one; `Set*`
  // commits, `Ensure*` only saves. A write the file refuses is undone and
  // answers false.
  std::optional<group::Profile> Profile();
  bool SetProfile(const group::Profile& p);
  bool EnsureProfile(const group::Profile& p);
  std::optional<group::Order> Order();
  bool SetOrder(const group::Order& o);
  bool EnsureOrder(const group::Order& o);
  std::optional<group::Order> Pins();
  bool SetPins(const group::Order& o);
  bool EnsurePins(const group::Order& o);
  std::optional<group::SessionGroups> SessionGroups();
  bool SetSessionGroups(const group::SessionGroups& g);
  bool EnsureSessionGroups(const group::SessionGroups& g);
  std::optional<group::VoiceHotwords> VoiceHotwords();
  bool SetVoiceHotwords(const group::VoiceHotwords& w);
  bool EnsureVoiceHotwords(const group::VoiceHotwords& w);

  // ---- the vault (vault.cpp) ----
  // Refusals (bad name, bad data, over a limit, a new name at the cap, an
  // unsaved write) answer nullopt or false and change nothing.
  std::optional<DomainRecord> Domain(std::string_view name);
  // `at` <= 0: now. Stored with a clock later than anything stored for the
  // name; committed.
  std::optional<DomainRecord> SetDomain(std::string_view name, std::string_view data, int64_t at);
  // Stored at exactly `at` (> 0) when later than the stored clock; saved.
  bool EnsureDomain(std::string_view name, std::string_view data, int64_t at);
  // A cleared record comes back with an empty value.
  std::optional<SecretRecord> Secret(std::string_view name);
  std::optional<SecretRecord> SetSecret(std::string_view name, std::string_view value, int64_t at);
  std::optional<SecretRecord> ClearSecret(std::string_view name, int64_t at);
  bool EnsureSecret(std::string_view name, std::string_view value, int64_t updatedAt, int64_t clearedAt);
  struct DomainAndSecret {
    DomainRecord domain;  // zero when that part stored nothing
    SecretRecord secret;
  };
  // Both writes under one lock and one commit; nullopt when neither part
  // stores anything, the save's failure when the document could not be
  // saved (nothing changed then).
  // What a later `SetDomainAndSecret` needs, made ready before the caller
  // changes anything of its own, so that a failure then changes nothing:
  // the key of secret values at rest made when `sealing` and missing, and
  // room for the document's save beside `alongside` bytes the caller writes
  // on the same disk. Nothing to do under read-only protection.
  [[nodiscard]] Status PrepareVaultSave(bool sealing, int64_t alongside);
  [[nodiscard]] Result<std::optional<DomainAndSecret>> SetDomainAndSecret(std::string_view domain,
                                                                          std::string_view data, int64_t domainAt,
                                                                          std::string_view secret,
                                                                          std::string_view value, bool clear,
                                                                          int64_t secretAt);

  // ---- device revocations (revoke.cpp) ----
  // Records the removal of a paired device for the whole group: a tombstone
  // in "devices.revoked" and an event in the log, committed. False for a bad
  // id or when the document could not be saved (nothing changed then).
  bool RecordDeviceRevoked(std::string_view deviceId, std::string_view keyPin);
  // The group id and the log, pruned at the current time (a pruned log is
  // saved without a commit).
  std::pair<std::string, Revocations> RevocationLog();
  // The tombstones of "devices.revoked"; empty when none.
  RevokedDevicesMap DevicesRevoked();

  // ---- joining (join.cpp) ----

  // Joins the group of the host a pairing string names: the card goes to
  // it over TLS pinned to the string's pin, and its sealed, signed answer
  // replaces this host's document. On failure nothing changed and the
  // message is fit to show.
  [[nodiscard]] Result<JoinResult> Join(std::string_view tunnelKey, const std::optional<HostApp>& app,
                                        const PairInfo& info);
  // Admits a joiner's card in the lowest free slot: the document is
  // committed and the answer sealed to the joiner before 200 is answered.
  AcceptReply Accept(const jsx::Value& card, const jsx::Value& shared);
  // Receives the shared settings after a successful join.
  void SetOnJoin(std::function<void(const Shared&)> fn);

  // ---- reaching the other hosts ----

  // The certificate of this host's relay host name, made from its TLS key;
  // one is cached and replaced when another name is asked for.
  [[nodiscard]] Result<HostCertificate> HostCert(std::string_view name);
  // `verifyPeer`: the certificate's key is the `tls` key the document
  // records for the host whose relay host name is `serverName` (the last
  // such entry). Takes `mu_`: never call it with `mu_` held.
  [[nodiscard]] Status VerifyPeer(std::string_view serverName, std::string_view certDer);
  // The group's peer client (`Client`) within `limit`.
  PeerClient Client(std::chrono::milliseconds limit);
  // A client without an overall limit, checking with `VerifyPeer`.
  PeerClient ForwardClient(std::chrono::milliseconds handshake, std::chrono::milliseconds header);
  // "https://" and the relay host name of the host in `slot`.
  [[nodiscard]] Result<std::string> Base(int64_t slot);

  // Makes a request for the target's base address ("https://" and its relay
  // host name); called once per attempt.
  using RequestMaker = std::function<Result<directnet::Request>(const std::string& base)>;
  // The one way a request to another host is sent: over a direct link when
  // the target publishes addresses and one answers, else through the relay
  // with `client` (the group's own when not valid). A failed attempt is
  // repeated elsewhere only when no connection was made for it, or when it
  // is a GET, HEAD or OPTIONS that `make` can build again.
  [[nodiscard]] Result<directnet::Response> DoToSlot(const directnet::Context& ctx, int64_t slot,
                                                     const PeerClient& client, const RequestMaker& make);
  // A client for one request whose body cannot be built again (uploads,
  // large bodies) or for a WebSocket: direct when a link answers.
  [[nodiscard]] Result<StreamTransport> ResolveStreamTransport(const directnet::Context& ctx, int64_t slot,
                                                               const PeerClient& client);
  // Drops every cached link and closes their idle connections.
  void ResetDirectCache();
  // Per host, in document order, its published addresses and link mode.
  std::vector<DirectHostStatus> DirectStatus();
  // Stores this host's published addresses (cleaned): saved in a group of
  // one, committed in a larger one. True when the list changed.
  bool SetDirect(const std::vector<std::string>& list);
  // Replaces the clock and timers of direct links (tests), before the
  // group is shared.
  void SetDirectClock(DirectClock clock) { directClock_ = std::move(clock); }
  // The group's own peer client (10 s), for callers that bring none.
  const PeerClient& Peer();
  // Sends through `DoToSlot` with this host's signature in
  // `X-Vesk-Host-Sign` (one nonce for every attempt); a peer that refuses
  // the current form with "主机签名无效" is asked once more in the legacy
  // form when its record allows it.
  [[nodiscard]] Result<directnet::Response> DoHostRequest(const directnet::Context& ctx, int64_t slot,
                                                          const PeerClient& client, std::string_view method,
                                                          std::string_view path, std::string_view query,
                                                          std::string_view body, const RequestMaker& make);
  // Checks an incoming `X-Vesk-Host-Sign` and, when it holds, records its
  // nonce: a copy of the sender's record, or nothing.
  std::optional<Host> VerifyHostRequest(std::string_view method, std::string_view path, std::string_view query,
                                        std::string_view header, std::string_view body);
  // The header value for a request to the host in `slot`.
  [[nodiscard]] Result<std::string> SignHostRequest(int64_t slot, std::string_view method, std::string_view path,
                                                    std::string_view query, bool legacy, std::string_view body);
  // Clocks of the signatures (Unix ms), replaceable in tests before the
  // group is shared.
  void SetSignClock(std::function<int64_t()> now) { signNow_ = std::move(now); }
  size_t NonceCount();

 private:
  Group() = default;
  [[nodiscard]] Status loadKeys();
  void loadDoc();
  Host card(int64_t slot) const;  // caller holds mu_
  const Host* meLocked() const;
  [[nodiscard]] Status commitLocked();
  [[nodiscard]] Status saveDocLocked();
  // Commits (or only saves) a change already made; on a refused or failed
  // save calls `undo`, puts `v` and `by` back, logs the cause and answers
  // false.
  bool persistLocked(bool commit, const std::function<void()>& undo);
  // The refusal of a change whose save failed: `kErrSaveGroup`, with the
  // cause when the disk is full.
  Error saveFailedLocked() const;
  template <class T>
  bool writeRecord(std::optional<T> Doc::*field, const std::optional<T>& cleaned, bool commit, bool unstamped);
  template <class T>
  std::optional<T> readRecord(std::optional<T> Doc::*field);
  std::optional<SecretRecord> setSecretLocked(std::string_view name, std::string_view value, int64_t at);
  std::optional<SecretRecord> clearSecretLocked(std::string_view name, int64_t at);
  void issueRevocationLocked(std::string_view deviceId, int64_t at, std::string_view by, std::string_view keyPin);
  // Secret values at rest: the protected `secrets` member of group.json,
  // and the document's secrets turned back into plain values after a load.
  [[nodiscard]] Result<std::string> protectedSecretsLocked();
  void openSecretsLocked();
  [[nodiscard]] Result<std::string> vaultKeyLocked(bool create);
  void notifyChange();
  void notifyLeave();
  int64_t nowMs() const;
  bool readOnlyLocked() const { return docGuard_.ReadOnly() || !docUnreadable_.empty(); }
  bool removableLocked(std::string_view hostId);
  // Background sends: counted, ended with the group's life, waited for by
  // `Close`. False once the group is closing (nothing was started).
  bool startBackground(std::function<void(std::stop_token)> fn);
  bool closing() const { return life_.stop_requested(); }
  // The caller holds mu_.
  Envelope envelopeLocked(const JWK& box);
  Envelope evictionEnvelopeLocked(const JWK& box);
  Envelope sealedEnvelope(const Doc& d, const JWK& box) const;
  SyncAnswer syncReply(const std::string& from);
  struct Opened {
    Doc next;
    Host sender;
    bool senderGone = false;
  };
  std::optional<Opened> openSyncLocked(const Envelope& env);
  bool adoptLocked(Doc next, const Host& own);
  void leaveLocked(std::unique_lock<std::mutex>& lock, const std::vector<Host>& remaining, const Host& own);
  SyncAnswer receiveLocked(std::unique_lock<std::mutex>& lock, const Envelope& env, bool& left, bool& changed);
  // POST of a JSON value to `url` or to the host in `slot`; status 0 with
  // the error when no answer came.
  struct Posted {
    long status = 0;
    std::string body;
  };
  Result<Posted> post(const directnet::Context& ctx, int64_t slot, std::string_view path, const jsx::Value& v);
  Result<Posted> sendTo(const directnet::Context& ctx, const PeerClient& client, const std::string& url,
                        const jsx::Value& v);
  int64_t signNowMs() const;
  struct PeerTarget {
    std::string id, name, hostName;
    std::vector<std::string> direct;
  };
  // The first host in `slot`, or why it cannot be reached.
  [[nodiscard]] Result<PeerTarget> peerTarget(int64_t slot);

  struct DirectEntry;
  struct Resolved {
    std::string addr;
    std::shared_ptr<directnet::Transport> transport;  // none: the relay
  };
  Resolved resolveDirect(const directnet::Context& ctx, const PeerTarget& t, std::chrono::milliseconds header,
                         const std::set<std::string>& tried);
  std::shared_ptr<directnet::Transport> directTransportLocked(DirectEntry& e, std::chrono::milliseconds header);
  struct AttemptResult {
    Result<directnet::Response> res;
    bool mayRetry = false;
  };
  AttemptResult directAttempt(directnet::Request req, const std::string& hostId, const std::string& addr,
                              const std::shared_ptr<directnet::Transport>& transport, bool replay);
  void invalidateDirect(const std::string& hostId, const std::string& addr);
  void recordDirectMode(const std::string& hostId, const std::string& hostName, const std::string& mode,
                        std::string_view message);
  directnet::Clock::time_point directNow() const;
  // Prunes `legacyPeers_`; the current group id and whether `hostId` gets
  // the legacy form now.
  std::pair<std::string, bool> legacyHostPeer(std::string_view hostId);
  void evictUsedNoncesLocked(int64_t now, size_t limit);
  bool legacyAllowedLocked(const Host& h) const;

  struct LegacyHostSign {
    std::string groupID;
    int64_t untilMs = 0;  // 0 while a first legacy attempt is in flight
    uint64_t serial = 0;  // tells a stored entry from a later one
  };

  std::mutex transition_;  // membership changes; taken before mu_
  std::mutex mu_;
  std::string hostName_;  // set once
  LogFn log_;             // set once
  std::string id_;        // set once
  EcKey signKey_, boxKey_, tlsKey_;  // set once
  std::string file_, keys_;          // set once
  Doc doc_;                                          // guarded by mu_
  config::SchemaGuard docGuard_;                     // guarded by mu_
  std::string docUnreadable_;                        // guarded by mu_; why group.json was not read
  Error lastSaveError_;                              // guarded by mu_; the last failed save's
  std::map<std::string, config::RawMap> hostExtras_; // guarded by mu_
  config::SchemaGuard keysGuard_;                    // set once
  std::function<void()> onChange_;                   // guarded by mu_
  std::function<void()> onLeave_;                    // guarded by mu_
  std::stop_source life_;                            // ends with Close
  std::mutex bgMu_;
  std::condition_variable bgCv_;
  int bg_ = 0;                                       // guarded by bgMu_; background sends running
  std::set<std::pair<std::string, long>> syncRefused_;  // guarded by bgMu_; refusals already logged
  std::string vaultKey_;                             // guarded by mu_; the key of secrets at rest, once read
  std::function<int64_t()> nowFn_;                   // set before the group is shared
  bool closed_ = false;                              // guarded by mu_
  std::map<std::string, LegacyHostSign> legacyPeers_; // guarded by mu_
  std::map<std::string, int64_t> usedNonces_;        // guarded by mu_; nonce -> expiry (Unix ms)
  uint64_t legacySerial_ = 0;                        // guarded by mu_
  std::function<int64_t()> signNow_;                 // set before the group is shared
  bool joining_ = false;                             // guarded by mu_
  std::function<void(const Shared&)> onJoin_;        // guarded by mu_
  bool validJoin(int64_t slot, const Doc& d) const;
  [[nodiscard]] Status joinDocument(Doc d);          // caller holds mu_
  std::mutex certMu_;
  std::optional<HostCertificate> cert_;              // guarded by certMu_
  std::mutex directMu_;                              // never held with mu_
  std::map<std::string, std::shared_ptr<DirectEntry>> directCache_;  // guarded by directMu_; host id -> link
  std::map<std::string, std::string> directMode_;    // guarded by directMu_; host id -> last logged mode
  DirectClock directClock_;                          // set before the group is shared
  std::once_flag peerOnce_;
  PeerClient peer_;                                  // made once, on first use
};

// The signed texts of a host request: the current 12-line form and the
// legacy 8-line one.
std::string HostSignPayload(std::string_view method, std::string_view path, std::string_view query,
                            std::string_view time, std::string_view nonce, std::string_view groupId,
                            const Host* signer, const Host* target, std::string_view body);
std::string LegacyHostSignPayload(std::string_view method, std::string_view path, std::string_view query,
                                  std::string_view time, std::string_view nonce, std::string_view targetId,
                                  std::string_view body);

// The document and a host entry as JSON, hosts included (sealed to other
// hosts); a document that does not decode in its shape gives nothing.
jsx::ObjectPtr HostToJSON(const Host& h);
jsx::ObjectPtr DocToJSON(const Doc& d);
std::optional<Doc> DocFromJSON(const jsx::Value& v);

// Whether `slot` answers through its relay address: GET "/hosts" with the
// group's pinned client within 8 s, a 200 whose JSON (at most 4096 bytes)
// names `me` = `slot`. Every failure is false.
bool Reachable(Group& g, int64_t slot);

}  // namespace vesk::group
