// The remote unlock of the host's screen with the login password, and the
// one cached screen-locked flag that the lock-state reports keep current.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "computer/manager.h"

namespace vesk::computer {
namespace {

constexpr auto kUnlockLimit = std::chrono::seconds(12);
constexpr auto kUnlockRetryPause = std::chrono::milliseconds(300);

struct cleanseOnExit {
  std::string& s;
  ~cleanseOnExit() { OPENSSL_cleanse(s.data(), s.size()); }
};

}  // namespace

HelperResult<bool> Manager::UnlockScreen(const Scope& scope, std::string& password) {
  std::string secret(password.size(), '\0');
  cleanseOnExit wipeSecret{secret};
  std::memcpy(secret.data(), password.data(), password.size());
  OPENSSL_cleanse(password.data(), password.size());
  if (secret.empty()) return std::unexpected(Error(Code::kInvalid, "请输入密码"));

  TimedScope limit(scope, kUnlockLimit);
  // The one encoded copy is the params object's own, written in place: a
  // text handed to the object would leave copies (the initialiser's, a
  // moved-from short string's buffer) that nothing wipes.
  // The helper is told the request's own deadline, which a caller may have
  // set earlier than the limit.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit.scope().Deadline() - Scope::Clock::now());
  left = std::clamp(left, std::chrono::milliseconds(0), std::chrono::milliseconds(kUnlockLimit));
  auto params = jsx::Obj({{"secretBase64", std::string()}, {"deadlineMs", UnixMs(clock_->Now() + left)}});
  auto& encoded = const_cast<std::string&>(*params->Get("secretBase64").AsString());
  struct cleanseParams {
    std::string& text;
    ~cleanseParams() { OPENSSL_cleanse(text.data(), text.size()); }
  } wipeParams{encoded};
  encoded.resize(4 * ((secret.size() + 2) / 3) + 1);
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                reinterpret_cast<const unsigned char*>(secret.data()), static_cast<int>(secret.size()));
  encoded.resize(static_cast<size_t>(n));  // shrinks in place

  for (int attempt = 0;; ++attempt) {
    if (auto cause = limit.scope().Cause()) return std::unexpected(ConnectionError{.cause = *cause});
    auto c = ensureClient(limit, true);
    HelperResult<jsx::Value> r = std::unexpected(HelperError(ConnectionError{}));
    if (!c) {
      r = std::unexpected(std::move(c).error());
    } else if (auto cause = limit.scope().Cause()) {
      r = std::unexpected(ConnectionError{.cause = *cause});
    } else {
      r = c->client->call(limit, c->token, "session.unlock", params);
    }
    if (r) {
      const jsx::Value& already = jsx::Get(*r, "alreadyUnlocked");
      if (!already.IsAbsent() && !already.AsBool()) {
        return std::unexpected(Error(Code::kInvalid, "JSON 字段 alreadyUnlocked 的类型不符"));
      }
      {
        std::lock_guard lock(mu_);
        ++screenLockGen_;
        if (cachedProbe_) {
          cachedProbe_->ScreenLocked = false;
          cachedProbeAt_ = clock_->Now();
        }
      }
      broadcastStatus();
      if (onStateChange_) onStateChange_();
      return already.AsBool() && *already.AsBool();
    }
    if (attempt == 1 || limit.scope().Done() || r.error().host()) return std::unexpected(std::move(r).error());
    if (c) {
      std::shared_ptr<hostClient> dropped;
      {
        std::lock_guard lock(mu_);
        if (client_ == c->client) {
          dropped = std::move(client_);
          clientID_ = 0;
        }
      }
      c->client->close();
    }
    if (!sleepContext(limit, kUnlockRetryPause)) {
      if (auto cause = limit.scope().Cause()) return std::unexpected(ConnectionError{.cause = *cause});
      return std::unexpected(std::move(r).error());
    }
  }
}

void Manager::SyncScreenLocked(bool locked) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    ++screenLockGen_;
    if (cachedProbe_) {
      if (cachedProbe_->ScreenLocked == locked) return;
      cachedProbe_->ScreenLocked = locked;
    } else {
      if (!locked) return;
      cachedProbe_.emplace();
      cachedProbe_->ScreenLocked = true;
    }
    cachedProbeAt_ = clock_->Now();
  }
  broadcastStatus();
  if (onStateChange_) onStateChange_();
}

}  // namespace vesk::computer
