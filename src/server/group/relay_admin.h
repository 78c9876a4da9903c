// The relay administration console bound to this host: the account logged
// in once on the computer (kept in `relay-admin.json`), and the console
// session a paired device unlocks with the account's password. The session
// token lives in memory only.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "devices/devices.h"
#include "group/identity.h"
#include "group/relay.h"
#include "jsx/jsx.h"
#include "relay/relay.h"

namespace vesk::server {

struct GroupPart;
struct ReqCtx;

struct AdminAccount {
  std::string name, role;
  std::optional<std::string> orgId;
  std::string instanceId;
};

struct AdminBinding {
  std::string scope;
  AdminAccount account;
  uint64_t generation = 0;
  std::string token;
  int64_t start = 0, last = 0;  // Unix ms
};

// Empty without a relay or a valid identity; else the SHA-256 (hex) of the
// group id, host id, instance id, user id and the relay's host key.
std::string AdminScope(std::string_view groupId, std::string_view hostId, const std::optional<group::Relay>& relay,
                       const group::Identity& identity);

// A reply: status and JSON value.
struct AdminOutcome {
  int status = 200;
  jsx::Value body;
};

class RelayAdminState {
 public:
  using Clock = std::function<int64_t()>;  // Unix ms
  explicit RelayAdminState(std::string home, Clock now = nullptr);

  // Reads `relay-admin.json`: the bound account, locked.
  void load();
  [[nodiscard]] Status forget();
  AdminBinding current(std::string_view scope);
  jsx::ObjectPtr status(std::string_view scope);
  int64_t now() const { return now_ ? now_() : devices::Now(); }

  // A remote logout: locks the session unless a login, logout or forget
  // came between.
  void lock(uint64_t generation);
  // Judges a console reply under the lock; `read` is the binding taken
  // before the request, `expected` the account name a login or session
  // must answer with.
  AdminOutcome finish(std::string_view scope, std::string_view instanceId, std::string_view path, bool requestEnded,
                      const AdminBinding& read, std::string_view expected, int64_t at, const relay::AdminReply& got);

 private:
  jsx::ObjectPtr statusLocked(const AdminBinding& b) const;

  std::string file_;
  Clock now_;
  std::mutex mu_;
  AdminBinding b_;  // guarded by mu_
};

// The console paths a query (GET) or mutate (POST) may name: the pages' own.
bool AdminPathAllowed(std::string_view method, std::string_view path);

// Every route of the console: /local/relay-admin/* and /api/relay-admin/*.
void RelayAdminAPI(GroupPart& s, ReqCtx& c);

}  // namespace vesk::server
