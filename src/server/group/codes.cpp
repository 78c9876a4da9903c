#include "server/group/codes.h"

#include <algorithm>
#include <cctype>

#include "config/config.h"
#include "devices/crypto.h"
#include "devices/devices.h"
#include "group/relay.h"

namespace vesk::server {

using namespace std::chrono_literals;

std::chrono::milliseconds CodeBook::Lifetime(std::string_view kind) {
  std::chrono::milliseconds life = 60s;
  if (kind == kCodeScreen) life = 180s;
  else if (kind == kCodeCopy || kind == kCodeJoin) life = 600s;
  else if (kind == kCodeInvite) life = 300s;
  return std::chrono::duration_cast<std::chrono::milliseconds>(config::Tick(life));
}

int64_t CodeBook::nowMs() const { return now_ ? now_() : devices::Now(); }

void CodeBook::dropExpiredLocked(int64_t now) {
  std::erase_if(pending_, [&](const PairCode& c) { return now > c.expires; });
}

PairCode CodeBook::New(std::string_view kind, std::string_view by) {
  if (kind != kCodeScreen && kind != kCodeCopy && kind != kCodeInvite && kind != kCodeJoin) kind = kCodeLocal;
  PairCode made{.code = devices::B64(devices::RandomBytes(16)),
                .kind = std::string(kind),
                .by = std::string(by)};
  const int64_t now = nowMs();
  made.expires = now + Lifetime(kind).count();

  std::lock_guard lock(mu_);
  // From the newest back: expired codes, the earlier code of this kind, and
  // for a new invite the invites beyond the seven newest go. Codes of other
  // kinds never push an invite out.
  std::vector<PairCode> kept;
  size_t invites = 0;
  for (auto it = pending_.rbegin(); it != pending_.rend(); ++it) {
    if (now > it->expires) continue;
    if (it->kind == kind && kind != kCodeInvite) continue;
    if (kind == kCodeInvite && it->kind == kCodeInvite && ++invites > kMaxInvites - 1) continue;
    kept.push_back(std::move(*it));
  }
  std::reverse(kept.begin(), kept.end());
  kept.push_back(made);
  pending_ = std::move(kept);
  tries_ = 0;
  return made;
}

CodeUse CodeBook::Use(const jsx::Value& presented, const std::function<bool(std::string_view kind)>& accept) {
  std::string text(jsx::Trim(jsx::Str(presented)));
  std::string compact;
  for (char ch : text)
    if (!std::isspace(static_cast<unsigned char>(ch))) compact.push_back(ch);
  std::string code = text;
  if (compact.starts_with("vesk-pair:")) {
    // A string that does not parse is tried as it stands, and so counts as wrong.
    if (auto info = group::ParsePairInfo(text)) code = info->code;
  }

  std::lock_guard lock(mu_);
  dropExpiredLocked(nowMs());
  if (pending_.empty()) return {.status = 410, .message = std::string(kErrCodeExpired)};
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    if (!devices::ConstantTimeEqual(it->code, code) || (accept && !accept(it->kind))) continue;
    CodeUse use{.code = std::move(*it)};
    pending_.erase(it);
    tries_ = 0;
    return use;
  }
  if (++tries_ < kMaxTries) return {.status = 403, .message = std::string(kErrCodeWrong)};
  pending_.clear();
  tries_ = 0;
  return {.status = 403, .message = std::string(kErrCodeTooMany)};
}

void CodeBook::GiveBack(const PairCode& code) {
  std::lock_guard lock(mu_);
  if (nowMs() > code.expires) return;
  for (const PairCode& c : pending_)
    if (c.code == code.code || (c.kind == code.kind && code.kind != kCodeInvite)) return;
  pending_.push_back(code);
}

std::vector<PairCode> CodeBook::Pending() {
  std::lock_guard lock(mu_);
  return pending_;
}

void CodeBook::DropPending() {
  std::lock_guard lock(mu_);
  pending_.clear();
}

}  // namespace vesk::server
