// The pairing code book: the one-time codes this host issues to a new device
// (or a computer joining the group), their lifetimes, and the count of wrong
// codes that clears them all. Memory only: a restart forgets every code.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "jsx/jsx.h"

namespace vesk::server {

inline constexpr std::string_view kCodeLocal = "local";    // typed on this computer
inline constexpr std::string_view kCodeScreen = "screen";  // a QR code on this screen
inline constexpr std::string_view kCodeCopy = "copy";      // a pairing string to copy
inline constexpr std::string_view kCodeInvite = "invite";  // made by a paired device
inline constexpr std::string_view kCodeJoin = "join";      // admits a computer into the group

inline constexpr std::string_view kErrCodeExpired = "配对码已过期，请在电脑端重新获取";
inline constexpr std::string_view kErrCodeWrong = "配对码错误";
inline constexpr std::string_view kErrCodeTooMany = "错误次数过多，请在电脑端重新获取配对码";

struct PairCode {
  std::string code;  // 22 characters of base64url
  std::string kind;
  std::string by;        // for an invite: the inviting device's id
  int64_t expires = 0;   // Unix ms
};

// What `Use` made of a presented code: status 0 accepted (and spent it),
// else the HTTP status and message to answer.
struct CodeUse {
  PairCode code;
  int status = 0;
  std::string message;
};

class CodeBook {
 public:
  // At most one pending code of each kind but invites, of which eight.
  static constexpr size_t kMaxInvites = 8;
  static constexpr int kMaxTries = 5;

  // The kind's lifetime through `Tick` (an unknown kind lives as "local").
  static std::chrono::milliseconds Lifetime(std::string_view kind);

  // Replaces the clock (tests), before the book is shared.
  void SetNow(std::function<int64_t()> now) { now_ = std::move(now); }

  // A new code; an unknown kind makes a "local" one.
  PairCode New(std::string_view kind, std::string_view by = {});
  // The code itself, or a pairing string ("vesk-pair:…") that carries it.
  // Only codes whose kind `accept` takes can match (empty: any kind); the
  // others still count as pending.
  CodeUse Use(const jsx::Value& presented, const std::function<bool(std::string_view kind)>& accept = {});

  // Puts back a code `Use` accepted when what it was for could not be
  // saved, so the same request sent again can still use it; unless it has
  // expired, or a newer code of its kind was made meanwhile.
  void GiveBack(const PairCode& code);

  // The pending codes, oldest first (tests).
  std::vector<PairCode> Pending();
  // Every pending code goes (the group changed); the wrong tries stay.
  void DropPending();

 private:
  int64_t nowMs() const;
  void dropExpiredLocked(int64_t now);

  std::function<int64_t()> now_;  // set before the book is shared
  std::mutex mu_;
  std::vector<PairCode> pending_;  // guarded by mu_; oldest first
  int tries_ = 0;                  // guarded by mu_; wrong codes since one was made or used
};

}  // namespace vesk::server
