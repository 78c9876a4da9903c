// Relay commands: every operation the host asks of the relay service, other
// than the reverse tunnel and enrolment, is one SSH session running one
// command word with a JSON request on standard input and one JSON reply on
// standard output. `command` is the envelope they share (time limit, reply
// size, the mapping of the relay's answers to errors); the commands below
// are built on it. No state of its own: callable from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "group/identity.h"
#include "group/relay.h"
#include "jsx/jsx.h"
#include "tunnel/tunnel.h"

namespace vesk::group {
class Group;
}
namespace vesk::devices {
class Devices;
}

namespace vesk::relay {

using Context = tunnel::Context;

// Errors compared by identity (`tunnel::Is`).
Error errUnsupported();   // "远程服务器暂不支持此操作"
Error errGroupChanged();  // "主机组登记已变更，请重新核对"
Error errUsageDenied();   // "无权查询用量"
using tunnel::errUpgradeRequired;

// The reply of `register`, of the link poll and of enrolment.
struct Answer {
  std::string hostId;
  std::string account;
  std::optional<group::Identity> identity;
  std::string groupId;
  std::string code;
  bool ok = false;
  int64_t slot = 0;
  std::string addr;
  std::string name;
  std::optional<group::Relay> relay;
  std::string error;
  int64_t status = 0;
};
[[nodiscard]] Result<Answer> AnswerOf(const jsx::Value& v);

struct Capabilities {
  int64_t v = 0;
  std::string instanceId;
  std::vector<std::string> stunUrls;
  int64_t ttl = 0;
  int64_t statsV = 0, featureV = 0, usageV = 0;
};

// The request of `unregister` and the link steps; keys in this order, the
// optional ones left out when empty.
struct LinkRequest {
  std::string requestId;
  int64_t revision = 0;
  std::string groupId;
  std::string hostId;
  int64_t slot = 0;
  std::string name, credential, claimId, fingerprint, invite;
};
jsx::ObjectPtr ToJSON(const LinkRequest& r);

// 16 random bytes as 32 lower-case hex digits.
std::string requestID();

// Decodes the whole reply into the caller's result record.
using ResultDecoder = std::function<Status(const jsx::Value& reply)>;

// Runs one command word against the tunnel endpoint within 10 s. No
// `request`: nothing on standard input; no `result`: only the envelope
// counts, and it must carry `ok`.
[[nodiscard]] Status command(const Context& ctx, std::string_view word, const jsx::Value* request,
                             const ResultDecoder& result, const group::Tunnel& tunnel);

[[nodiscard]] Result<group::Identity> FetchIdentity(const Context& ctx, std::string_view groupId,
                                                    const group::Relay& relay);
[[nodiscard]] Result<Capabilities> FetchCapabilities(const Context& ctx, std::string_view instanceId,
                                                     const group::Relay& relay);
// The key a tunnel key line names: its first word "ssh-ed25519", its second
// the canonical base64 of an Ed25519 public key (a comment may follow);
// none otherwise. Both registrations refuse any other line with
// "隧道公钥格式无效" before it reaches the relay, and send only these words.
std::optional<std::string> TunnelKeyBase64(std::string_view line);
// Exactly "ssh-ed25519 " and that base64, nothing before, between or after.
bool ValidTunnelKeyLine(std::string_view line);
Error ErrTunnelKeyLine();
// Records another host's key line and slot with the relay; its relay address.
[[nodiscard]] Result<std::string> RegisterPeer(const Context& ctx, group::Group& g, std::string_view groupId,
                                               std::string_view hostId, int64_t slot, std::string_view key);
// Publishes the paired devices of the group.
[[nodiscard]] Status SyncDevices(const Context& ctx, group::Group& g, devices::Devices& d);
[[nodiscard]] Status RevokeHost(const Context& ctx, std::string_view groupId, std::string_view hostId,
                                int64_t revision, const group::Relay& relay);

}  // namespace vesk::relay

namespace vesk::relay {

// One request to the relay's administration console.
struct AdminRequest {
  std::string method;  // "GET" or "POST"
  std::string path;    // "/api/..."
  jsx::Value query;    // object of texts; absent: none
  jsx::Value body;     // absent: none
  std::string sessionToken;
};
struct AdminReply {
  int64_t status = 0;
  jsx::Value body;  // absent when the console sent none
  std::string sessionToken;
};
// Runs `admin` as "vesktunnel" within 20 s. A request over 16384 bytes once
// encoded is status 400 without traffic.
[[nodiscard]] Result<AdminReply> Admin(const Context& ctx, const group::Relay& relay, const AdminRequest& req);

}  // namespace vesk::relay

namespace vesk::relay {

// ---- the month's usage ("usage-get") ---------------------------------------------

struct VoiceUse {
  int64_t calls = 0;
  double seconds = 0;
};

// The relay's figures for its current cycle; also the body of the usage
// route's reply. Absent members stay absent (or null where the reply always
// names them).
struct MonthUsage {
  std::optional<int64_t> cycleStart, trafficResetAt;  // Unix seconds
  std::optional<std::string> plan, planSource;
  std::optional<int64_t> planExpiresAt, trafficLimitBytes;
  std::optional<std::string> asOf;
  std::optional<int64_t> remoteBytes;
  std::optional<std::vector<std::pair<std::string, int64_t>>> byFeature;
  std::optional<int64_t> unclassifiedBytes;
  std::optional<double> coverage;
  std::optional<int64_t> directBytes, p2pBytes, lanBytes;
  std::optional<double> savingRate;
  std::optional<VoiceUse> voiceRelay;
  VoiceUse voiceCustom, voiceLocal;
};
// Members in record order.
jsx::ObjectPtr ToJSON(const MonthUsage& u);
// Members matched without regard to letter case; nullopt for a member of
// the wrong kind.
std::optional<MonthUsage> MonthUsageOf(const jsx::Value& v);

// "usage-get" for the group; the reply must name this group and the host's
// own owner, kind and revision, else `errUsageDenied`.
[[nodiscard]] Result<MonthUsage> FetchUsage(const Context& ctx, std::string_view groupId, const group::Relay& relay,
                                            const group::Identity& identity);

// ---- the organisation voice token ("voice-token") ------------------------------------

struct VoiceToken {
  bool ok = false;
  std::optional<std::string> orgId, orgName;
  bool voiceEnabled = false, disabled = false;
  std::optional<std::string> token, endpoint, streamEndpoint, statusEndpoint, error;
};
jsx::ObjectPtr ToJSON(const VoiceToken& t);

// The system ssh program to run instead of the built-in client
// (`VESK_SSH`, else `VESK_UPDATE_SSH`, trimmed), or "".
std::string voiceStubProgram();
[[nodiscard]] Result<VoiceToken> FetchVoiceToken(const Context& ctx, const group::Relay& relay);

}  // namespace vesk::relay
