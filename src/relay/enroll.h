// Enrolment with the relay by invite code, and linking a host into a group
// that already has a relay. The `Enroller` runs enrolments one at a time,
// keeps their status for the web app and the command line, and remembers a
// conflicting relay account across restarts in `enroll.json`.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "group/relay.h"
#include "jsx/jsx.h"
#include "relay/relay.h"

namespace vesk::group {
class Group;
}

namespace vesk::relay {

// The relay's entry document, `enroll-entry.json`.
struct Entry {
  std::string instanceId;
  int64_t v = 0;  // 2: the tunnel speaks the second protocol
  std::string host;
  int64_t port = 0;
  std::string hostKey;
};

// A failure a user reads: the message alone, with the cause kept for the log.
struct UserError {
  std::string message;
  std::string cause;  // empty: none
  Error error() const { return Error(Code::kUnavailable, message); }
};

struct EnrollStatus {
  std::string state;  // "", "running", "failed", "done", "conflict"
  std::string error;
  std::string name;
  int64_t at = 0;  // Unix ms
  std::optional<group::Relay> pending;
  bool operator==(const EnrollStatus&) const = default;
};
jsx::ObjectPtr ToJSON(const EnrollStatus& s);

// The reply of the three link steps; `entry` and `groupId` stay in memory.
struct LinkResult {
  bool ok = false;
  std::string claimId, credential, fingerprint, name;
  int64_t expires = 0;  // Unix seconds
  std::optional<Entry> entry;
  std::string groupId;
};
jsx::ObjectPtr ToJSON(const LinkResult& r);
[[nodiscard]] Result<LinkRequest> LinkRequestOf(const jsx::Value& v);

// The normalised 8-character code, or why the text is none.
[[nodiscard]] Result<std::string> ParseCode(std::string_view text);
// The entry document's address: `VESK_ENROLL_ENTRY_URL`, else
// `VESK_UPDATE_SITE`, else the domain's; refused unless it is https, since
// the document pins the relay's SSH host key.
[[nodiscard]] Result<std::string> EntryURL(std::string_view domain);
[[nodiscard]] std::expected<Entry, UserError> FetchEntry(const Context& ctx, std::string_view address);
UserError friendlyNetError(const Error* err, std::string_view detail);

using EnrollLog = std::function<void(std::string_view line)>;

class Enroller {
 public:
  static constexpr std::string_view kDefaultDomain = "vesk.app";

  // Restores a pending conflict from `enroll.json` in `home`.
  Enroller(group::Group* g, std::string home, EnrollLog log = nullptr);

  void SetDomain(std::string_view domain);
  EnrollStatus Status();
  EnrollStatus Enroll(const Context& ctx, std::string_view invite, bool replace, std::string_view name);
  void Forget();
  void UpgradeRequired(std::string_view groupId);
  // The entry address for the current domain.
  [[nodiscard]] Result<std::string> EntryAddress();

  [[nodiscard]] Result<LinkResult> Link(const Context& ctx, std::string_view step, LinkRequest req);
  // Polls every `pollEvery` until the claimed link is confirmed, then binds
  // the group.
  [[nodiscard]] ::vesk::Status AwaitLink(const Context& ctx, const LinkResult& claim);
  void SetPollInterval(std::chrono::milliseconds d) { pollEvery_ = d; }

 private:
  std::expected<EnrollStatus, UserError> attempt(const Context& ctx, std::string_view invite, bool replace,
                                                 std::string_view name, const std::string& groupId);
  std::expected<Answer, UserError> submit(const Context& ctx, const std::string& code, int64_t slot, bool replace,
                                          std::string_view name, const Entry& entry, const std::string& groupId,
                                          const std::string& hostId);
  void save(const std::optional<group::Relay>& pending);
  void log(std::string_view line) const {
    if (log_) log_(line);
  }

  group::Group* g_;
  std::string home_, file_;
  EnrollLog log_;
  std::chrono::milliseconds pollEvery_{2000};
  std::mutex runMu_;
  std::mutex mu_;
  std::string domain_;  // guarded by mu_
  EnrollStatus status_;  // guarded by mu_
};

// The message shown for an enrolment answered with a conflict.
std::string conflictText(int64_t slot, bool inGroup, const group::Relay& relay);

}  // namespace vesk::relay
