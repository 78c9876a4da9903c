// APNs pushes through the relay: requests signed with the host's tunnel
// identity key, content sealed to the device's X25519 key.
#include <sys/stat.h>

#include <cerrno>

#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/strings.h"
#include "devices/crypto.h"
#include "push/push.h"
#include "tunnel/tunnel.h"

namespace vesk::push {
namespace {

using SysClock = std::chrono::system_clock;
// Goes into the key derivation and into AesGcmSeal, so the receiving side has to use the same
// bytes or it arrives at a different key. The signed request text starts with the same words as a
// literal of its own and does not follow a change made here.
constexpr std::string_view kInfo = "vesk-push-v1";
// Sent in readable form with each request, in both modes, so these two texts must not carry
// anything from the message.
constexpr std::string_view kFallbackTitle = "Vesk";
constexpr std::string_view kFallbackBody = "收到一条新提醒";

const unsigned char* u8(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

std::string stdBase64(std::string_view bytes) {
  // Four characters for each started group of three bytes: 32 bytes give 4 * 11 = 44.
  // EVP_EncodeBlock also writes a terminating zero after them, which lands on the string's own
  // terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), u8(bytes), static_cast<int>(bytes.size()));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

// Standard base64 with its padding; nothing else.
std::optional<std::string> unStdBase64(std::string_view text) {
  // The pattern is checked first because EVP_DecodeBlock is more lenient, for instance about
  // surrounding whitespace. An empty text passes and decodes to an empty string.
  static const RE2 kStd("^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$");
  if (!RE2::FullMatch(text, kStd)) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), u8(text), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts three bytes for each four characters, padding included: "QQ==" returns
  // 3, and taking off the 2 padding characters leaves the one real byte.
  size_t pad = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// Returns an empty pointer when OpenSSL refuses the bytes, so callers have to test it. The error
// queue is per thread and is cleared on failure, so that a later call does not pick up a stale
// error.
PkeyPtr rawKey(int type, std::string_view bytes, bool priv) {
  EVP_PKEY* k = priv ? EVP_PKEY_new_raw_private_key(type, nullptr, u8(bytes), bytes.size())
                     : EVP_PKEY_new_raw_public_key(type, nullptr, u8(bytes), bytes.size());
  if (!k) ERR_clear_error();
  return PkeyPtr(k, EVP_PKEY_free);
}

// Works for X25519 and Ed25519 alike, as both have 32-byte public keys. An empty result means
// failure.
std::string rawPublic(EVP_PKEY* k) {
  std::string out(32, '\0');
  size_t len = out.size();
  if (EVP_PKEY_get_raw_public_key(k, reinterpret_cast<unsigned char*>(out.data()), &len) != 1 || len != 32) {
    ERR_clear_error();
    return {};
  }
  return out;
}

std::string first8(const std::string& token) { return token.substr(0, 8); }

}  // namespace

jsx::ObjectPtr ToJSON(const Envelope& e) {
  return jsx::Obj({{"v", e.v}, {"epk", e.epk}, {"n", e.n}, {"ct", e.ct}});
}

// ---- sealing ---------------------------------------------------------------------------

Result<std::string> DecodeX25519PublicKey(std::string_view text) {
  text = TrimSpace(text);
  if (text.empty()) return Fail(Code::kInvalid, "缺少设备加密公钥");
  auto raw = unStdBase64(text);
  if (!raw) return Fail(Code::kInvalid, "设备加密公钥 Base64 格式无效");
  if (raw->size() != 32 || std::all_of(raw->begin(), raw->end(), [](char c) { return c == 0; }))
    return Fail(Code::kInvalid, "设备加密公钥长度或内容无效");
  // A trial import: the key object is thrown away, but a key OpenSSL cannot load is reported here
  // with its own message.
  if (!rawKey(EVP_PKEY_X25519, *raw, false)) return Fail(Code::kInvalid, "设备加密公钥不可用");
  return *raw;
}

// The ephemeral key comes first and the device key second, 64 bytes together. The receiver has to
// join them in the same order to derive the same 32-byte key.
Result<std::string> derivePushKey(std::string_view shared, std::string_view epk, std::string_view deviceKey) {
  auto key = devices::Hkdf(shared, std::string(epk) + std::string(deviceKey), kInfo, 32);
  if (!key) return Fail(Code::kUnknown, "派生加密密钥失败");
  return key;
}

// Shortens to at most n code points with the ellipsis counted in: "abcdef" with n = 4 becomes
// "abc…". Trimming comes first, so outer blanks do not use up the limit.
std::string cutRunes(std::string_view text, int n) {
  text = jsx::Trim(text);
  if (n <= 0) return {};
  // Code points start at every byte that is not a continuation byte.
  std::vector<size_t> starts;
  // In UTF-8 a continuation byte has the top bits 10. The two bytes of "é", C3 A9, therefore give
  // a single start, and a cut at a start never splits a character.
  for (size_t i = 0; i < text.size(); ++i)
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) starts.push_back(i);
  if (starts.size() <= static_cast<size_t>(n)) return std::string(text);
  if (n == 1) return "…";
  return std::string(text.substr(0, starts[static_cast<size_t>(n) - 1])) + "…";
}

// Does the whole sealing from given inputs, so the same ephemeral key, nonce and texts give the
// same envelope. AES-GCM must not see a nonce twice under one key; it is up to the caller to bring
// a fresh pair for each message, as EncryptPayload does. ephemeral is the private half, and its
// public half travels in the envelope so that the device can repeat the agreement.
Result<Envelope> encryptPayloadWith(std::string_view deviceKey, std::string_view ephemeral, std::string_view nonce,
                                    std::string_view title, std::string_view body, std::string_view session,
                                    std::string_view host) {
  if (ephemeral.size() != 32 || nonce.size() != 12) return Fail(Code::kInvalid, "加密参数无效");
  std::string dev = TRY(DecodeX25519PublicKey(deviceKey));
  PkeyPtr eph = rawKey(EVP_PKEY_X25519, ephemeral, true);
  PkeyPtr peer = rawKey(EVP_PKEY_X25519, dev, false);
  if (!eph || !peer) return Fail(Code::kInvalid, "加密参数无效");
  const std::string epk = rawPublic(eph.get());
  if (epk.empty()) return Fail(Code::kInvalid, "加密参数无效");

  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(eph.get(), nullptr),
                                                                  EVP_PKEY_CTX_free);
  std::string shared(32, '\0');
  // len goes in as the room available and comes back as the size written, which is why it is
  // checked again afterwards.
  size_t len = shared.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char*>(shared.data()), &len) != 1 || len != 32) {
    ERR_clear_error();
    return Fail(Code::kInvalid, "密钥协商失败");
  }
  std::string key = TRY(derivePushKey(shared, epk, dev));

  // The limits count code points, not bytes, and keep the sealed payload small. The session is
  // passed on uncut, because a shortened id would name nothing; session and host are left out when
  // empty.
  auto payload = jsx::Obj({{"title", cutRunes(title, 80)}, {"body", cutRunes(body, 200)}});
  std::string sid(jsx::Trim(session));
  if (!sid.empty()) payload->Set("session", sid);
  std::string h = cutRunes(host, 60);
  if (!h.empty()) payload->Set("host", h);
  auto plain = jsx::Marshal(jsx::Value(payload));
  if (!plain) return Fail(Code::kUnknown, "编码推送载荷失败");
  // The escaping happens before the sealing, so the device decrypts the escaped JSON; as JSON it
  // reads the same.
  auto sealed = devices::AesGcmSeal(key, nonce, jsx::EscapeHTML(*plain), kInfo);
  if (!sealed) return Fail(Code::kUnknown, "初始化 AES-GCM 失败");
  return Envelope{.v = 1, .epk = stdBase64(epk), .n = stdBase64(nonce), .ct = stdBase64(*sealed)};
}

// Makes a new key pair for this one message and hands its private bytes to encryptPayloadWith.
Result<Envelope> EncryptPayload(std::string_view deviceKey, std::string_view title, std::string_view body,
                                std::string_view session, std::string_view host) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr),
                                                                  EVP_PKEY_CTX_free);
  // Stays null unless keygen succeeds; after that PkeyPtr owns the key and frees it.
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1) {
    ERR_clear_error();
    return Fail(Code::kUnknown, "生成临时 X25519 密钥失败：密钥生成失败");
  }
  PkeyPtr eph(raw, EVP_PKEY_free);
  std::string priv(32, '\0');
  size_t len = priv.size();
  if (EVP_PKEY_get_raw_private_key(eph.get(), reinterpret_cast<unsigned char*>(priv.data()), &len) != 1) {
    ERR_clear_error();
    return Fail(Code::kUnknown, "生成临时 X25519 密钥失败：无法导出密钥");
  }
  // The result is kept rather than returned directly, so the private bytes are wiped on failure as
  // well. OPENSSL_cleanse is used because the compiler may drop a plain memset on a buffer that is
  // about to die.
  auto out = encryptPayloadWith(deviceKey, priv, devices::RandomBytes(12), title, body, session, host);
  OPENSSL_cleanse(priv.data(), priv.size());
  return out;
}

// ---- collapse ids and environments -----------------------------------------------------------

std::string apnsCollapseID(std::string_view session) {
  // APNs allows at most 64 bytes for a collapse id. With the five characters of "vesk-", a session
  // of up to 59 permitted characters is used as it stands.
  static const RE2 kValid("^[0-9A-Za-z._-]{1,64}$");
  std::string_view sid = TrimSpace(session);
  if (sid.empty()) return {};
  std::string candidate = "vesk-" + std::string(sid);
  if (RE2::FullMatch(candidate, kValid)) return candidate;
  // Too long or holding other characters: 24 hex digits of the hash make an id of 29 characters.
  // The same session still gives the same id, so its notifications go on replacing each other.
  return "vesk-" + devices::Sha256Hex(sid).substr(0, 24);
}

std::string normalizeAPNsEnv(std::string_view env) {
  std::string e = AsciiLower(TrimSpace(env));
  // Anything unknown, the empty string included, counts as production.
  return e == "dev" || e == "development" || e == "sandbox" ? "sandbox" : "prod";
}

// ---- the sender -------------------------------------------------------------------------------

std::shared_ptr<APNsRelaySender> NewAPNsRelaySender(APNsRelaySender::EndpointFn endpoint, std::string keyFile,
                                                    HTTPFn http, APNsRelaySender::InvalidFn onInvalidToken,
                                                    int rateLimit, std::chrono::milliseconds rateWindow, LogFn log,
                                                    ClockFn now) {
  auto s = std::shared_ptr<APNsRelaySender>(new APNsRelaySender);
  // The default endpoint is empty, which makes Enabled and Send answer false instead of calling an
  // empty function. onInvalidToken_ gets no default and is tested before its call.
  s->endpoint_ = endpoint ? std::move(endpoint) : [] { return std::string(); };
  s->keyFile_ = std::move(keyFile);
  s->http_ = http ? std::move(http) : DefaultHTTP();
  s->onInvalidToken_ = std::move(onInvalidToken);
  // Zero or a negative value selects the default, here 30 sends and below a window of 60 s;
  // neither can be used to switch the limit off.
  s->rateLimit_ = rateLimit > 0 ? rateLimit : 30;
  s->rateWindow_ = rateWindow.count() > 0 ? rateWindow : std::chrono::milliseconds(60000);
  s->log_ = log ? std::move(log) : [](std::string_view) {};
  s->now_ = now ? std::move(now) : [] { return SysClock::now(); };
  return s;
}

// Returns a copy of the signing key, reading the file again only when its modification time has
// changed. The lock is not held while the file is loaded, so two threads may both load it; the
// later one to store wins.
Result<APNsRelaySender::HostKey> APNsRelaySender::loadHostKey() {
  struct stat st {};
  if (::stat(keyFile_.c_str(), &st) != 0) return Fail(Error::FromErrno("stat", errno));
  // Taken before the file is read. If the file is replaced in between, the older time is stored
  // with the key, and the next call sees a difference and loads again.
  const int64_t mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  {
    std::lock_guard lock(mu_);
    if (key_.seed.size() == 32 && !key_.pubBlob.empty() && mtime == keyMtime_) return key_;
  }
  tunnel::Signer signer = TRY(tunnel::LoadSigner(keyFile_));
  // The signing and the length checks below are made for Ed25519, so another key type is turned
  // away here.
  if (signer.algorithm != "ssh-ed25519") return Fail(Code::kInvalid, "隧道私钥不是 Ed25519");
  auto seed = tunnel::Ed25519Seed(signer);
  if (!seed || seed->size() != 32) return Fail(Code::kInvalid, "隧道私钥长度无效");
  // OpenSSL keeps the seed alone: the public half is derived from it and
  // must be the one the file names.
  PkeyPtr k = rawKey(EVP_PKEY_ED25519, *seed, true);
  // An ssh-ed25519 public blob ends with the 32 raw key bytes, so its tail is compared with the
  // key derived from the seed. Without this the header could name one key while the signature came
  // from another.
  const std::string pub = k ? rawPublic(k.get()) : std::string();
  if (pub.empty() || signer.publicBlob.size() < 32 ||
      signer.publicBlob.substr(signer.publicBlob.size() - 32) != pub) {
    OPENSSL_cleanse(seed->data(), seed->size());
    return Fail(Code::kInvalid, "隧道私钥与公钥不符");
  }
  // The public blob is stored already in Base64, in the form the request header needs.
  HostKey key{.seed = std::move(*seed), .pubBlob = stdBase64(signer.publicBlob)};
  std::lock_guard lock(mu_);
  key_ = key;
  keyMtime_ = mtime;
  return key;
}

// More than a look at the settings: the key file has to load as well, which may read from disk.
bool APNsRelaySender::Enabled() {
  if (jsx::Trim(endpoint_()).empty() || jsx::Trim(keyFile_).empty()) return false;
  return loadHostKey().has_value();
}

// A sliding window per token. With the defaults, the 31st send within 60 s is refused, and a send
// made at second 0 stops counting exactly at second 60.
bool APNsRelaySender::allowRate(const std::string& token) {
  const SysClock::time_point now = now_();
  const SysClock::time_point from = now - rateWindow_;
  std::lock_guard lock(mu_);
  // Tokens that stopped sending go once their window has passed.
  for (auto it = windows_.begin(); it != windows_.end();) {
    std::erase_if(it->second, [&](SysClock::time_point t) { return t <= from; });
    // erase returns the next iterator, so the loop must not advance again after it.
    it = it->second.empty() && it->first != token ? windows_.erase(it) : std::next(it);
  }
  std::vector<SysClock::time_point>& kept = windows_[token];
  // A refused send is not noted, so repeated tries do not prolong the wait.
  if (kept.size() >= static_cast<size_t>(rateLimit_)) return false;
  kept.push_back(now);
  return true;
}

// The key, not the text, decides which lines count as the same. It has to be specific enough that
// one kind of error does not silence another.
void APNsRelaySender::logThrottled(const std::string& key, std::string_view line) {
  if (lastError_.Allow(key, now_())) log_(line);
}

// Windows are cleaned only in allowRate, so the sum can include tokens whose window has already
// passed.
size_t APNsRelaySender::tracked() {
  size_t n = lastError_.size(now_());
  std::lock_guard lock(mu_);
  return n + windows_.size();
}

// Signs six lines: the version tag, the method, the path, the time in seconds, a nonce and the
// hash of the body. The result carries time, nonce and signature joined by dots, so the receiver
// can rebuild the text from it and the request. The body has to be the exact bytes that are
// posted.
Result<std::string> APNsRelaySender::signPushRequest(std::string_view seed, std::string_view path,
                                                     std::string_view body) {
  const std::string nonce = devices::B64(devices::RandomBytes(16));
  const int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(now_().time_since_epoch()).count();
  const std::string text = fmt::format("vesk-push-v1\nPOST\n{}\n{}\n{}\n{}", path, secs, nonce,
                                       devices::Sha256Hex(body));
  PkeyPtr k = rawKey(EVP_PKEY_ED25519, seed, true);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::string sig(64, '\0');
  size_t len = sig.size();
  // Ed25519 hashes internally, so no digest is named and the text goes through the one-shot
  // EVP_DigestSign; OpenSSL has no streaming update for it.
  if (!k || !md || EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, k.get()) != 1 ||
      EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, u8(text), text.size()) != 1 ||
      len != 64) {
    ERR_clear_error();
    return Fail(Code::kUnknown, "签名失败");
  }
  return fmt::format("{}.{}.{}", secs, nonce, devices::B64(sig));
}

// True only for a 2xx status together with a reply whose "ok" is the boolean true; a 200 without
// it counts as a failure.
bool APNsRelaySender::postOne(const std::string& endpoint, const std::string& path, const HostKey& key,
                              const std::string& token, const jsx::ObjectPtr& request) {
  auto encoded = jsx::Marshal(jsx::Value(request));
  if (!encoded) {
    logThrottled("marshal", "iOS 推送失败：编码请求失败");
    return false;
  }
  // Signed and sent from this one string; escaping after the signing would change the hash.
  const std::string body = jsx::EscapeHTML(*encoded);
  auto auth = signPushRequest(key.seed, path, body);
  if (!auth) {
    logThrottled("sign", "iOS 推送失败：签名请求失败");
    return false;
  }
  directnet::Request req{.method = "POST",
                         .url = endpoint,
                         .headers = {{"Content-Type", "application/json"},
                                     {"X-Vesk-Host-Key", key.pubBlob},
                                     {"X-Vesk-Push-Auth", *auth}},
                         .body = directnet::StringBody(body),
                         .bodySize = static_cast<int64_t>(body.size()),
                         .maxBody = 1 << 20};
  auto res = http_(std::move(req));
  if (!res) {
    logThrottled("net", "iOS 推送失败：无法连接远程服务器");
    return false;
  }
  auto reply = jsx::Decode(res->body);
  const jsx::Value none;
  // A reply that is not JSON is read as an empty value, so the lookups below find nothing and the
  // status code ends up as the detail.
  const jsx::Value& r = reply ? *reply : none;
  const bool* ok = jsx::Get(r, "ok").AsBool();
  if (res->status >= 200 && res->status <= 299 && ok && *ok) return true;
  const std::string reason(jsx::Trim(jsx::Str(jsx::Get(r, "reason"))));
  const bool* invalid = jsx::Get(r, "invalidToken").AsBool();
  // Apart from the relay's own flag, these APNs reasons mean that the token does not work for this
  // app. The callback runs each time; only the log line is throttled.
  if ((invalid && *invalid) || reason == "Unregistered" || reason == "BadDeviceToken" ||
      reason == "DeviceTokenNotForTopic") {
    if (onInvalidToken_) onInvalidToken_(token);
    logThrottled("invalid:" + first8(token), fmt::format("iOS 推送令牌已失效（{}），已自动清理", reason));
    return false;
  }
  std::string detail = reason;
  // The first text that is not empty wins: reason, then error, then the bare status, such as "HTTP
  // 502". The detail is part of the throttle key, so different causes are logged separately.
  if (detail.empty()) detail = std::string(jsx::Trim(jsx::Str(jsx::Get(r, "error"))));
  if (detail.empty()) detail = fmt::format("HTTP {}", res->status);
  logThrottled(fmt::format("http:{}:{}", res->status, detail), fmt::format("iOS 推送失败：HTTP {} {}", res->status, detail));
  return false;
}

// Goes through the targets one by one and answers true if at least one was accepted. A target that
// fails or is skipped does not stop the ones after it.
bool APNsRelaySender::Send(const std::vector<Target>& targets, const Message& msg) {
  if (targets.empty()) return false;
  const std::string endpoint(jsx::Trim(endpoint_()));
  if (endpoint.empty()) return false;
  // scheme "://" host [path]
  static const RE2 kURL(R"(^([A-Za-z][A-Za-z0-9+.-]*)://([^/?#\s]+)([^?#\s]*)(?:[?#]\S*)?$)");
  std::string scheme, host, path;
  if (!RE2::FullMatch(endpoint, kURL, &scheme, &host, &path) || host.empty()) {
    logThrottled("bad-url", "iOS 推送失败：远程服务的推送地址无效");
    return false;
  }
  if (path.empty()) path = "/";
  auto key = loadHostKey();
  if (!key) return false;
  const std::string collapse = apnsCollapseID(msg.Session);
  static const RE2 kToken("^[0-9a-f]{64}$");
  bool any = false;
  for (const Target& t : targets) {
    const std::string token = AsciiLower(TrimSpace(t.Token));
    // Checked after lowercasing, so a token in capitals passes. Others are skipped before they
    // take up a rate window.
    if (!RE2::FullMatch(token, kToken)) continue;
    if (!allowRate(token)) {
      logThrottled("rate:" + first8(token), "iOS 推送触发限流，已跳过本次发送");
      continue;
    }
    std::string mode = AsciiLower(TrimSpace(t.Mode));
    // A target without a mode gets the one that reveals least.
    if (mode.empty()) mode = "blind";
    auto request = jsx::Obj({{"token", token},
                             {"env", normalizeAPNsEnv(t.Env)},
                             {"alertFallback", jsx::Obj({{"title", kFallbackTitle}, {"body", kFallbackBody}})}});
    // Nothing of the title or body is sent in this mode, only the fixed alert text and the
    // collapse id.
    if (mode == "blind") {
      request->Set("mutableContent", false);
      if (!collapse.empty()) request->Set("collapseId", collapse);
    } else if (mode == "encrypted") {
      // When sealing fails, the target gets no push at all instead of one with readable content.
      auto env = EncryptPayload(t.EncKey, msg.Title, msg.Body, msg.Session, msg.Host);
      if (!env) {
        logThrottled("enc:" + env.error().message, "iOS 加密推送已拦截（绝不降级明文）：" + env.error().message);
        continue;
      }
      // Lets the app's notification extension on iOS replace the fallback alert with the decrypted
      // text before it is shown.
      request->Set("mutableContent", true);
      if (!collapse.empty()) request->Set("collapseId", collapse);
      request->Set("enc", ToJSON(*env));
    } else {
      // An unknown mode is refused rather than treated as blind.
      logThrottled("mode:" + mode, "iOS 推送拒绝不支持的安全档位：" + mode);
      continue;
    }
    if (postOne(endpoint, path, *key, token, request)) any = true;
  }
  return any;
}

}  // namespace vesk::push
