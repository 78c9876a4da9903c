// The push registry and the Huawei Push Kit sender.
#include "push/push.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <fmt/format.h>

#include "base/strings.h"
#include "config/config.h"
#include "config/files.h"
#include "devices/crypto.h"

namespace vesk::push {
namespace {

using SysClock = std::chrono::system_clock;
constexpr std::chrono::minutes kThrottle{1};

std::string modeOf(std::string_view mode) { return AsciiLower(TrimSpace(mode)); }

int64_t unixSeconds(SysClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

// ---- throttle -------------------------------------------------------------------------

void Throttle::prune(SysClock::time_point now) {
  std::erase_if(last_, [&](const auto& kv) { return now - kv.second >= kThrottle; });
}

bool Throttle::Allow(std::string_view key, SysClock::time_point now) {
  std::lock_guard lock(mu_);
  prune(now);
  if (last_.contains(key)) return false;
  last_.emplace(std::string(key), now);
  return true;
}

size_t Throttle::size(SysClock::time_point now) {
  std::lock_guard lock(mu_);
  prune(now);
  return last_.size();
}

// ---- registry -------------------------------------------------------------------------

void Push::Register(std::shared_ptr<Sender> sender) {
  if (!sender) return;
  std::string name = modeOf(sender->Provider());
  if (name.empty()) return;
  std::unique_lock lock(mu_);
  senders_[name] = std::move(sender);
}

bool Push::IsEnabled() const {
  std::shared_lock lock(mu_);
  for (const auto& [_, s] : senders_)
    if (s->Enabled()) return true;
  return false;
}

std::shared_ptr<Sender> Push::SenderFor(std::string_view provider) const {
  std::shared_lock lock(mu_);
  auto it = senders_.find(modeOf(provider));
  return it == senders_.end() ? nullptr : it->second;
}

bool Push::SendTargets(const std::vector<Target>& targets, const Message& msg) const {
  std::vector<std::pair<std::string, std::vector<Target>>> groups;  // first appearance
  for (const Target& t : targets) {
    if (TrimSpace(t.Token).empty()) continue;
    std::string key = modeOf(t.Provider);
    if (key.empty()) key = "hms";
    auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == key; });
    if (it == groups.end()) it = groups.insert(groups.end(), {key, {}});
    it->second.push_back(t);
  }
  bool any = false;
  for (const auto& [key, list] : groups) {
    std::shared_ptr<Sender> s = SenderFor(key);
    if (s && s->Enabled() && s->Send(list, msg)) any = true;
  }
  return any;
}

Message SanitizeForMode(std::string_view mode, const Message& msg) {
  if (modeOf(mode) != "blind") return msg;
  return {.Title = "Vesk", .Body = "收到一条新提醒", .Session = msg.Session, .Host = ""};
}

std::shared_ptr<Push> New(const std::string& dataDir, const std::string& apiBase, const std::string& category,
                          bool test, LogFn log) {
  auto p = std::make_shared<Push>();
  p->Register(NewHuaweiSender({.dataDir = dataDir, .apiBase = apiBase, .category = category, .test = test,
                               .log = std::move(log)}));
  return p;
}

HTTPFn DefaultHTTP() {
  std::shared_ptr<directnet::Transport> t = directnet::NewTransport("");
  return [t](directnet::Request req) {
    req.ctx = req.ctx.Within(std::chrono::seconds(10));
    return t->RoundTrip(std::move(req));
  };
}

// ---- text cuts and ids ------------------------------------------------------------------

std::string CutUTF16(std::string_view text, size_t units) {
  return std::string(jsx::Slice(text, static_cast<int64_t>(units)));
}

int64_t NotifyID(std::string_view session) {
  std::string d = devices::Sha256(session);
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(d[i]);
  return static_cast<int64_t>(v & 0x7fffffffu);
}

// ---- Huawei ---------------------------------------------------------------------------------

struct HuaweiSender::Key {
  EVP_PKEY* pkey = nullptr;
  ~Key() { EVP_PKEY_free(pkey); }
};

namespace {

// The first PEM block as PKCS #8, else as PKCS #1; only an RSA key counts.
EVP_PKEY* readKey(const std::string& path) {
  auto text = config::ReadFile(path);
  if (!text) return nullptr;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text->data(), static_cast<int>(text->size())),
                                                BIO_free);
  if (!bio) return nullptr;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* der = nullptr;
  long len = 0;
  if (PEM_read_bio(bio.get(), &name, &header, &der, &len) != 1) {
    ERR_clear_error();
    return nullptr;
  }
  OPENSSL_free(name);
  OPENSSL_free(header);
  const unsigned char* p = der;
  EVP_PKEY* key = d2i_PrivateKey(EVP_PKEY_NONE, nullptr, &p, len);  // PKCS #8 (or a typed key)
  if (!key) {
    p = der;
    key = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, len);  // PKCS #1
  }
  OPENSSL_clear_free(der, static_cast<size_t>(len));
  ERR_clear_error();
  if (key && EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
    EVP_PKEY_free(key);
    return nullptr;
  }
  return key;
}

std::string b64url(std::string_view s) { return devices::B64(s); }

}  // namespace

std::shared_ptr<HuaweiSender> NewHuaweiSender(HuaweiSender::Options o) {
  auto s = std::shared_ptr<HuaweiSender>(new HuaweiSender);
  s->base_ = o.apiBase.empty() ? std::string(kHuaweiBase) : o.apiBase;
  s->category_ = o.category.empty() ? "MARKETING" : o.category;
  s->test_ = o.test;
  s->log_ = o.log ? std::move(o.log) : [](std::string_view) {};
  s->http_ = o.http ? std::move(o.http) : DefaultHTTP();
  s->now_ = o.now ? std::move(o.now) : [] { return SysClock::now(); };
  jsx::ObjectPtr account = config::ReadObjectFile(o.dataDir + "/push-account.json");
  if (!account) return s;
  s->projectId_ = account->Get("project_id");
  s->keyId_ = account->Get("key_id");
  s->subAccount_ = account->Get("sub_account");
  if (!jsx::Truthy(s->projectId_) || !jsx::Truthy(s->keyId_) || !jsx::Truthy(s->subAccount_)) return s;
  if (EVP_PKEY* k = readKey(o.dataDir + "/push-key.pem")) {
    s->key_ = std::make_shared<HuaweiSender::Key>();
    s->key_->pkey = k;
    s->enabled_ = true;
  }
  return s;
}

Result<std::string> HuaweiSender::token() {
  std::lock_guard lock(mu_);
  const SysClock::time_point now = now_();
  if (!jwt_.empty() && now < jwtUntil_) return jwt_;
  if (!key_) return Fail(Code::kUnavailable, "缺少推送账号密钥");
  const int64_t secs = unixSeconds(now);
  std::string header = TRY(jsx::Marshal(jsx::Value(jsx::Obj({{"alg", "PS256"}, {"kid", keyId_}, {"typ", "JWT"}}))));
  std::string claims = TRY(jsx::Marshal(jsx::Value(jsx::Obj({{"aud", std::string(kHuaweiTokenURL)},
                                                             {"exp", secs + 3600},
                                                             {"iat", secs},
                                                             {"iss", subAccount_}}))));
  const std::string input = b64url(header) + "." + b64url(claims);

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_PKEY_CTX* pctx = nullptr;
  size_t len = 0;
  std::string sig;
  bool ok = md && EVP_DigestSignInit(md.get(), &pctx, EVP_sha256(), nullptr, key_->pkey) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
            EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, 32) == 1 &&
            EVP_DigestSign(md.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()),
                           input.size()) == 1;
  if (ok) {
    sig.resize(len);
    ok = EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                        reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
    sig.resize(len);
  }
  if (!ok) {
    ERR_clear_error();
    return Fail(Code::kUnknown, "签名推送令牌失败");
  }
  jwt_ = input + "." + b64url(sig);
  jwtUntil_ = SysClock::time_point(std::chrono::seconds(secs + 3000));
  return jwt_;
}

jsx::Value HuaweiSender::batchBody(const std::vector<std::string>& tokens, const Message& msg) const {
  const size_t limit = test_ ? 10 : 1000;
  jsx::List list;
  for (size_t i = 0; i < tokens.size() && i < limit; ++i) list.emplace_back(tokens[i]);
  auto notification = jsx::Obj({{"body", CutUTF16(msg.Body, 120)},
                                {"category", category_},
                                {"clickAction", jsx::Obj({{"actionType", 0}, {"data", jsx::Obj({{"session", msg.Session}})}})},
                                {"foregroundShow", false},
                                {"notifyId", NotifyID(msg.Session)},
                                {"title", CutUTF16(msg.Title, 60)}});
  auto options = jsx::NewObject();
  if (test_) options->Set("testMessage", true);
  options->Set("ttl", 86400);
  return jsx::Obj({{"payload", jsx::Obj({{"notification", notification}})},
                   {"pushOptions", options},
                   {"target", jsx::Obj({{"token", std::move(list)}})}});
}

bool HuaweiSender::sendBatch(const std::vector<std::string>& tokens, const Message& msg) {
  const std::string body = jsx::Marshal(batchBody(tokens, msg)).value_or("{}");
  auto jwt = token();
  if (!jwt) {
    log_("推送失败：" + jwt.error().message);
    return false;
  }
  directnet::Request req{.method = "POST",
                         .url = fmt::format("{}/v3/{}/messages:send", base_, jsx::Str(projectId_)),
                         .headers = {{"Content-Type", "application/json"},
                                     {"Authorization", "Bearer " + *jwt},
                                     {"push-type", "0"}},
                         .body = directnet::StringBody(body),
                         .bodySize = static_cast<int64_t>(body.size()),
                         .maxBody = 1 << 20};
  auto res = http_(std::move(req));
  if (!res) {
    log_("推送失败：" + res.error().message);
    return false;
  }
  auto reply = jsx::Decode(res->body);
  jsx::Value code = reply ? jsx::Get(*reply, "code") : jsx::Value();
  jsx::Value text = reply ? jsx::Get(*reply, "msg") : jsx::Value();
  if (res->status < 300 && jsx::Str(code) == "80000000") return true;
  log_(std::string(jsx::Trim(fmt::format("推送失败：HTTP {} {} {}", res->status, jsx::Str(code), jsx::Str(text)))));
  return false;
}

bool HuaweiSender::Send(const std::vector<Target>& targets, const Message& msg) {
  if (!enabled_ || targets.empty()) return false;
  std::vector<std::string> plain, blind;
  for (const Target& t : targets) {
    if (t.Token.empty()) continue;
    std::string mode = modeOf(t.Mode);
    if (mode.empty() || mode == "plain") {
      plain.push_back(t.Token);
    } else if (mode == "blind") {
      blind.push_back(t.Token);
    } else if (mode == "encrypted" && logs_.Allow("mode:encrypted", now_())) {
      // Push Kit has no sealed form here; say so once a minute rather than never.
      log_("推送已跳过：华为推送不支持加密档位，请在手机上改用普通或隐私档位");
    }
  }
  bool ok = false;
  if (!plain.empty() && sendBatch(plain, msg)) ok = true;
  if (!blind.empty() && sendBatch(blind, SanitizeForMode("blind", msg))) ok = true;
  return ok;
}

}  // namespace vesk::push
