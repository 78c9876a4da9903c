/*
 * Signs and verifies release manifests as compact JWS texts with Ed25519, and reads the changelogs
 * and version numbers that go with them. Signing checks the record, writes it as JSON and signs
 * the encoded header and payload; parsing a manifest goes the other way, decodes the JSON only
 * after header and signature have been accepted, and then runs the same Check. The header names
 * the platform a manifest is for, so both directions must build it byte for byte alike. The
 * changelog readers yield the same Note lists that a release keeps as History, which Since filters
 * with CompareVersion.
 */
#include "update/release.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "base/strings.h"
#include "jsx/jsx.h"

#ifndef VESK_RELEASE_KEYS
#define VESK_RELEASE_KEYS ""
#endif

namespace vesk::update {
namespace {

// The maintainers' release key; a build may replace it through
// VESK_RELEASE_KEYS.
constexpr std::string_view kBuiltInKeys = "4CpVLZkXyw69BFifm+B8kKe1j90DCxX3GwPWFBVYHbY=";

// Compared as a whole string and never parsed as JSON, so a change of spacing or member order here
// makes manifests signed under the old text fail.
constexpr std::string_view kBareHeader = R"({"alg":"EdDSA","typ":"vesk-release"})";
// In bytes, 300 * 1024 * 1024; Release::Check still accepts a Size equal to it.
constexpr int64_t kMaxInstaller = 314572800;

// Shared by malformed text, a header that is not allowed and a signature no key matches, so
// callers can't tell these cases apart by the message.
const char* const kBadSignature = "版本文件的签名无效";

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Reads 1..4 digits at `i`; false when there are none or more than four.
bool digitRun(std::string_view s, size_t& i, size_t maxLen) {
  // The whole run is consumed before its length is judged, so "12345" with maxLen 4 is refused
  // rather than split after four digits. On failure `i` has still moved.
  size_t start = i;
  while (i < s.size() && isDigit(s[i])) ++i;
  return i > start && i - start <= maxLen;
}

// ^\d{1,4}\.\d{1,4}\.\d{1,4}$
bool isVersion(std::string_view s) {
  size_t i = 0;
  for (int part = 0; part < 3; ++part) {
    if (part > 0) {
      if (i >= s.size() || s[i] != '.') return false;
      ++i;
    }
    if (!digitRun(s, i, 4)) return false;
  }
  return i == s.size();
}

// ^\d{4}-\d{2}-\d{2}$
bool isDate(std::string_view s) {
  // The length test comes first, so the fixed indexes here and below stay inside the text. Only
  // the shape is checked: 2024-13-45 passes.
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (!isDigit(s[i])) return false;
  return true;
}

// Upper case digits are refused, so a digest has one accepted spelling.
bool isLowerHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!isDigit(c) && !(c >= 'a' && c <= 'f')) return false;
  return true;
}

// An empty result means the platform is unsupported, and both file name functions rely on that. A
// new platform needs an entry here as well as in kTargets, because Release::Check consults
// kTargets and then builds the file name from this suffix.
std::string_view fileSuffix(std::string_view platform) {
  if (platform.empty() || platform == "darwin-arm64") return ".dmg";
  if (platform == "darwin-amd64") return "-darwin-amd64.dmg";
  if (platform == "windows-amd64") return "-win-amd64-setup.exe";
  if (platform == "windows-arm64") return "-win-arm64-setup.exe";
  if (platform == "android-arm64") return "-android-arm64.apk";
  if (platform == "linux-amd64") return "-linux-amd64.tar.gz";
  if (platform == "linux-arm64") return "-linux-arm64.tar.gz";
  return {};
}

bool knownTarget(std::string_view t) {
  for (std::string_view k : kTargets)
    if (k == t) return true;
  return false;
}

std::unexpected<Error> unsupported(std::string_view platform) {
  return Fail(Code::kInvalid, "不支持的目标平台：" + std::string(platform));
}

// For "linux-amd64" this gives {"alg":"EdDSA","typ":"vesk-release:linux-amd64"}. The platform is
// inserted without JSON escaping, so callers pass only names that knownTarget has accepted or that
// come from kTargets.
std::string platformHeader(std::string_view platform) {
  return R"({"alg":"EdDSA","typ":"vesk-release:)" + std::string(platform) + R"("})";
}

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode64(std::string_view in, const char* alphabet, bool pad) {
  std::string out;
  // Three input bytes become four characters, rounded up, which is the padded length; unpadded
  // output may need up to two fewer.
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  size_t rest = in.size() - i;
  // One left-over byte gives two characters and two give three, with the missing low bits as zero.
  // The single byte "a" (0x61) becomes "YQ==" with padding and "YQ" without.
  if (rest > 0) {
    uint32_t v = uint8_t(in[i]) << 16;
    if (rest == 2) v |= uint8_t(in[i + 1]) << 8;
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    if (rest == 2) out += alphabet[(v >> 6) & 63];
    if (pad) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

Result<std::string> decode64(std::string_view in, const char* alphabet, bool pad) {
  auto bad = [] { return Fail(Code::kInvalid, "base64 编码无效"); };
  if (pad) {
    if (in.size() % 4 != 0) return bad();
    // At most two '=' are taken off the end. A third one stays in the text and is refused below,
    // since '=' is in neither alphabet.
    size_t eq = 0;
    while (eq < 2 && eq < in.size() && in[in.size() - 1 - eq] == '=') ++eq;
    in.remove_suffix(eq);
  } else if (in.size() % 4 == 1) {
    return bad();
  }
  // Built from the alphabet passed in, so '-' and '_' fail in standard text and '+' and '/' fail
  // in URL text. Whitespace maps to -1 too, so callers trim first.
  int8_t map[256];
  memset(map, -1, sizeof map);
  for (int k = 0; k < 64; ++k) map[uint8_t(alphabet[k])] = static_cast<int8_t>(k);
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int8_t v = map[uint8_t(c)];
    if (v < 0) return bad();
    // Old bits may fall off the top of `acc` without harm, as no more than 12 pending bits are
    // ever needed. For "YQ" the values 24 and 16 make 12 bits; the upper eight are 0x61, "a", and
    // the last four are dropped.
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  if (pad && in.size() % 4 == 1) return bad();
  return out;
}

// JSON readers for the payload: a missing or null member is its zero value, a
// member of another kind is a decoding error, as a typed decoder gives it.
Result<std::string> strField(const jsx::Object& o, std::string_view key) {
  const jsx::Value& v = o.Get(key);
  if (v.IsAbsent()) return std::string();
  if (const std::string* s = v.AsString()) return *s;
  return Fail(Code::kInvalid, "字段 " + std::string(key) + " 不是字符串");
}

Result<int64_t> intField(const jsx::Object& o, std::string_view key) {
  const jsx::Value& v = o.Get(key);
  if (v.IsAbsent()) return int64_t{0};
  if (const int64_t* i = v.AsInt()) return *i;
  // Reached for numbers that AsInt does not give, which are read from their source text. Forms
  // such as 1.0 or 1e3 fail at the first character that isn't a digit.
  if (const jsx::Number* n = v.AsNumber()) {
    std::string_view t = n->text;
    bool neg = !t.empty() && t.front() == '-';
    if (neg) t.remove_prefix(1);
    // Eighteen digits stay below the int64_t limit of about 9.2e18, so the sum below can't
    // overflow, nor can its negation. A lone "-" is empty by now and fails here.
    if (t.empty() || t.size() > 18) return Fail(Code::kInvalid, "字段 " + std::string(key) + " 不是整数");
    int64_t x = 0;
    for (char c : t) {
      if (!isDigit(c)) return Fail(Code::kInvalid, "字段 " + std::string(key) + " 不是整数");
      x = x * 10 + (c - '0');
    }
    return neg ? -x : x;
  }
  return Fail(Code::kInvalid, "字段 " + std::string(key) + " 不是整数");
}

// A null list gives no notes, and a null entry gives a Note with two empty strings. In a manifest
// such an entry is later refused by Release::Check, because an empty version is not a version.
Result<std::vector<Note>> notesFrom(const jsx::Value& v) {
  std::vector<Note> out;
  if (v.IsAbsent()) return out;
  const jsx::List* list = v.AsList();
  if (list == nullptr) return Fail(Code::kInvalid, "更新说明不是列表");
  for (const jsx::Value& item : *list) {
    if (item.IsAbsent()) {
      out.push_back({});
      continue;
    }
    const jsx::Object* o = item.AsObject();
    if (o == nullptr) return Fail(Code::kInvalid, "更新说明的条目不是对象");
    out.push_back({TRY(strField(*o, "version")), TRY(strField(*o, "notes"))});
  }
  return out;
}

jsx::Value notesValue(const std::vector<Note>& notes) {
  // An empty list is written as null, not as [], and notesFrom reads null back as an empty list.
  // The exact bytes matter because they are signed.
  if (notes.empty()) return nullptr;
  jsx::List list;
  for (const Note& n : notes) list.emplace_back(jsx::Obj({{"version", n.Version}, {"notes", n.Notes}}));
  return list;
}

// Checks only the kinds of the members; ranges and agreement between them are left to
// Release::Check, so call that before using the result. Members not named here are ignored.
Result<Release> decodeRelease(std::string_view payload) {
  jsx::Value v = TRY(jsx::Decode(payload));
  const jsx::Object* o = v.AsObject();
  if (o == nullptr) return Fail(Code::kInvalid, "不是 JSON 对象");
  Release r;
  r.Version = TRY(strField(*o, "version"));
  r.Target = TRY(strField(*o, "target"));
  r.VersionCode = TRY(intField(*o, "versionCode"));
  r.MinSdk = TRY(intField(*o, "minSdk"));
  r.Date = TRY(strField(*o, "date"));
  r.File = TRY(strField(*o, "file"));
  r.Size = TRY(intField(*o, "size"));
  r.SHA256 = TRY(strField(*o, "sha256"));
  r.Notes = TRY(strField(*o, "notes"));
  r.History = TRY(notesFrom(o->Get("history")));
  return r;
}

Result<FernhopRelease> decodeFernhop(std::string_view payload) {
  jsx::Value v = TRY(jsx::Decode(payload));
  const jsx::Object* o = v.AsObject();
  if (o == nullptr) return Fail(Code::kInvalid, "不是 JSON 对象");
  FernhopRelease r;
  r.Version = TRY(strField(*o, "version"));
  r.Date = TRY(strField(*o, "date"));
  r.File = TRY(strField(*o, "file"));
  r.Size = TRY(intField(*o, "size"));
  r.SHA256 = TRY(strField(*o, "sha256"));
  r.Requirement = TRY(strField(*o, "requirement"));
  r.Notes = TRY(strField(*o, "notes"));
  r.History = TRY(notesFrom(o->Get("history")));
  r.Icon = TRY(strField(*o, "icon"));
  return r;
}

// Gives the payload when the text is a compact JWS with one of the allowed
// headers and a signature by one of the keys.
Result<std::string> verifiedAny(std::string_view text, const std::vector<std::string>& allowed,
                                const std::vector<std::string>& keys) {
  auto bad = [] { return Fail(Code::kPermission, kBadSignature); };
  text = TrimSpace(text);
  size_t d1 = text.find('.');
  if (d1 == std::string_view::npos) return bad();
  size_t d2 = text.find('.', d1 + 1);
  // Exactly two dots are required: header, payload, signature.
  if (d2 == std::string_view::npos || text.find('.', d2 + 1) != std::string_view::npos) return bad();
  auto header = decode64(text.substr(0, d1), kURL, false);
  auto payload = decode64(text.substr(d1 + 1, d2 - d1 - 1), kURL, false);
  auto sig = decode64(text.substr(d2 + 1), kURL, false);
  // An Ed25519 signature is always 64 bytes, so other lengths are refused before a key is tried.
  if (!header || !payload || !sig || sig->size() != 64) return bad();
  bool headerOK = false;
  // The decoded header must equal an allowed one exactly. This is what keeps a manifest correctly
  // signed for one platform from being accepted for another.
  for (const std::string& a : allowed) headerOK = headerOK || a == *header;
  if (!headerOK) return bad();
  // The signature covers the encoded text, not the decoded bytes: in "aa.bb.cc" the signed part is
  // "aa.bb". Re-encoding the decoded parts could give other bytes, so the received text is used.
  std::string_view signedPart = text.substr(0, d2);
  // One matching key is enough, which allows several keys to be in use side by side. A key of the
  // wrong length or one OpenSSL refuses is passed over, and an empty list ends in the signature
  // error.
  for (const std::string& key : keys) {
    if (key.size() != 32) continue;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pk(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                                    key.size()),
        EVP_PKEY_free);
    if (!pk) continue;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // Ed25519 does its own hashing, so OpenSSL requires the digest argument to be null and the
    // message to be given in one call.
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pk.get()) != 1) continue;
    // Compare with 1, not with zero or non-zero: OpenSSL may return negative values for errors,
    // and those must not count as a match.
    if (EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                         reinterpret_cast<const unsigned char*>(signedPart.data()), signedPart.size()) == 1)
      return std::move(*payload);
  }
  return bad();
}

// Neither the header nor the JSON is checked here; SignFor and SignFernhop run Check first.
Result<std::string> signAs(const PrivateKey& key, std::string_view header, std::string_view json) {
  std::string head = Base64URL(header) + "." + Base64URL(json);
  std::string sig = TRY(key.Sign(head));
  return head + "." + Base64URL(sig);
}

}  // namespace

// The header is read without looking at the signature, so it only says what the text claims to be.
// Undecodable text gives an empty string, and text without a dot is decoded whole.
std::string HeaderOf(std::string_view text) {
  text = TrimSpace(text);
  auto h = decode64(text.substr(0, text.find('.')), kURL, false);
  return h ? *h : std::string();
}

std::string Base64Std(std::string_view b) { return encode64(b, kStd, true); }
Result<std::string> DecodeBase64Std(std::string_view t) { return decode64(t, kStd, true); }
std::string Base64URL(std::string_view b) { return encode64(b, kURL, false); }
Result<std::string> DecodeBase64URL(std::string_view t) { return decode64(t, kURL, false); }

Result<PrivateKey> PrivateKey::Generate() {
  std::string seed(32, '\0');
  // A failure must end here, as the buffer would otherwise still hold its zero bytes and serve as
  // a predictable seed.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(seed.data()), 32) != 1)
    return Fail(Code::kUnavailable, "系统随机数不可用");
  return PrivateKey(std::move(seed));
}

Result<PrivateKey> PrivateKey::FromSeed(std::string_view seed) {
  if (seed.size() != 32) return Fail(Code::kInvalid, "发版私钥格式不对");
  return PrivateKey(std::string(seed));
}

PrivateKey& PrivateKey::operator=(PrivateKey&& other) noexcept {
  // Without this test a self-assignment would wipe the seed before moving it onto itself. The old
  // seed is cleansed first because string assignment doesn't promise to erase it.
  if (this != &other) {
    wipe();
    seed_ = std::move(other.seed_);
    other.wipe();
  }
  return *this;
}

void PrivateKey::wipe() {
  // The bytes are overwritten before clear(), which only resets the length. OPENSSL_cleanse is
  // used because a plain memset on memory that is no longer read may be optimised away.
  if (!seed_.empty()) OPENSSL_cleanse(seed_.data(), seed_.size());
  seed_.clear();
}

namespace {
using PKeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
Result<PKeyPtr> privateKey(const std::string& seed) {
  PKeyPtr pk(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                          reinterpret_cast<const unsigned char*>(seed.data()), seed.size()),
             EVP_PKEY_free);
  // OpenSSL takes only 32 bytes for this key type, so a key whose seed was wiped ends here, and
  // PublicKey and Sign return an error.
  if (!pk) return Fail(Code::kInvalid, "发版私钥格式不对");
  return pk;
}
}  // namespace

Result<std::string> PrivateKey::PublicKey() const {
  PKeyPtr pk = TRY(privateKey(seed_));
  std::string pub(32, '\0');
  size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(pk.get(), reinterpret_cast<unsigned char*>(pub.data()), &len) != 1 || len != 32)
    return Fail(Code::kUnknown, "取不出公钥");
  return pub;
}

Result<std::string> PrivateKey::Sign(std::string_view message) const {
  PKeyPtr pk = TRY(privateKey(seed_));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::string sig(64, '\0');
  // On the way in this is the room in the buffer, on the way out the bytes written, hence the test
  // against 64 at the end.
  size_t len = sig.size();
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pk.get()) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
      len != 64)
    return Fail(Code::kUnknown, "签名失败");
  return sig;
}

Result<std::string> HeaderFor(std::string_view platform) {
  // darwin-arm64 is signed with the bare header that names no platform, while ParseFor accepts
  // both the bare and the named form for it.
  if (platform.empty() || platform == "darwin-arm64") return std::string(kBareHeader);
  if (!knownTarget(platform)) return unsupported(platform);
  return platformHeader(platform);
}

// The version is inserted as given, so check it first. Version 1.2.3 gives "Vesk-1.2.3.dmg" for
// darwin-arm64 and "Vesk-1.2.3-linux-amd64.tar.gz" for linux-amd64.
Result<std::string> FileNameFor(std::string_view platform, std::string_view version) {
  std::string_view suffix = fileSuffix(platform);
  if (suffix.empty()) return unsupported(platform);
  return "Vesk-" + std::string(version) + std::string(suffix);
}

std::pair<std::string, bool> ParseFileName(std::string_view platform, std::string_view name) {
  std::string_view suffix = fileSuffix(platform);
  // The length test stops prefix and suffix from sharing a character. "Vesk-linux-amd64.tar.gz"
  // has 23 characters and matches both ends through one dash, but 5 + 19 are needed; without the
  // test the subtraction below would wrap around.
  if (suffix.empty() || !name.starts_with("Vesk-") || !name.ends_with(suffix) ||
      name.size() < 5 + suffix.size())
    return {"", false};
  std::string_view version = name.substr(5, name.size() - 5 - suffix.size());
  // Also separates the macOS names: "Vesk-1.2.3-darwin-amd64.dmg" ends in ".dmg", but the middle
  // "1.2.3-darwin-amd64" is no version, so it is refused for darwin-arm64.
  if (!isVersion(version)) return {"", false};
  return {std::string(version), true};
}

Status Release::Check(std::string_view platformIn) const {
  // The platform asked for wins, then the release's own Target, then darwin-arm64.
  std::string platform(platformIn.empty() ? (Target.empty() ? "darwin-arm64" : std::string_view(Target)) : platformIn);
  if (!knownTarget(platform)) return unsupported(platform);
  // An empty Target is accepted for any platform; in a signed manifest the header still ties it to
  // one.
  if (!Target.empty() && Target != platform) return Fail(Code::kInvalid, "版本文件的目标平台与期望不符");
  if (!isVersion(Version)) return Fail(Code::kInvalid, "版本号无效");
  if (!Date.empty() && !isDate(Date)) return Fail(Code::kInvalid, "日期无效");
  // The name must be exactly the one derived from version and platform, which also rules out
  // paths, as Version has already been checked to be digits and dots.
  if (File != TRY(FileNameFor(platform, Version)))
    return Fail(Code::kInvalid, "安装包的文件名和版本号或目标平台对不上");
  if (Size <= 0 || Size > kMaxInstaller) return Fail(Code::kInvalid, "安装包的大小无效");
  if (!isLowerHex64(SHA256)) return Fail(Code::kInvalid, "安装包的摘要无效");
  if (VersionCode < 0 || MinSdk < 0) return Fail(Code::kInvalid, "Android 版本扩展字段无效");
  for (const Note& n : History)
    if (!isVersion(n.Version)) return Fail(Code::kInvalid, "更新说明里的版本号无效");
  return {};
}

Status FernhopRelease::Check() const {
  // Borrows Release::Check for the shared fields. That check insists on a "Vesk-" file name, so a
  // matching one is made up here and the real File is tested afterwards.
  Release as{.Version = Version, .Date = Date, .File = "Vesk-" + Version + ".dmg", .Size = Size, .SHA256 = SHA256,
             .History = History};
  TRY(as.Check("darwin-arm64"));
  if (File != "Fernhop-" + Version + ".dmg") return Fail(Code::kInvalid, "安装包的文件名和版本号对不上");
  // The closing quote is part of the prefix, so a longer identifier that merely begins with the
  // bundle ID does not match. What follows the prefix is not checked.
  std::string prefix = "identifier \"" + std::string(kFernhopBundleID) + "\"";
  if (!Requirement.starts_with(prefix)) return Fail(Code::kInvalid, "代码签名的指定要求无效");
  // The limit of 98304 characters (96 * 1024) counts the whole data URL, prefix included. The
  // image data itself is not decoded.
  if (!Icon.empty() && (!Icon.starts_with("data:image/png;base64,") || Icon.size() > 98304))
    return Fail(Code::kInvalid, "应用图标无效");
  return {};
}

Result<std::string> ReleaseJSON(const Release& r) {
  jsx::ObjectPtr o = jsx::Obj({{"version", r.Version}});
  // Target, versionCode and minSdk are left out when empty or zero, and decodeRelease turns a
  // missing member back into the same value, so nothing is lost on a round trip.
  if (!r.Target.empty()) o->Set("target", r.Target);
  if (r.VersionCode != 0) o->Set("versionCode", static_cast<long long>(r.VersionCode));
  if (r.MinSdk != 0) o->Set("minSdk", static_cast<long long>(r.MinSdk));
  o->Set("date", r.Date);
  o->Set("file", r.File);
  o->Set("size", static_cast<long long>(r.Size));
  o->Set("sha256", r.SHA256);
  o->Set("notes", r.Notes);
  o->Set("history", notesValue(r.History));
  return o->MarshalJSON();
}

Result<std::string> FernhopJSON(const FernhopRelease& r) {
  jsx::ObjectPtr o = jsx::Obj({{"version", r.Version},
                               {"date", r.Date},
                               {"file", r.File},
                               {"size", static_cast<long long>(r.Size)},
                               {"sha256", r.SHA256},
                               {"requirement", r.Requirement},
                               {"notes", r.Notes},
                               {"history", notesValue(r.History)}});
  if (!r.Icon.empty()) o->Set("icon", r.Icon);
  return o->MarshalJSON();
}

Result<std::string> SignFor(const PrivateKey& key, std::string_view platformIn, const Release& r) {
  std::string platform(platformIn.empty() ? (r.Target.empty() ? "darwin-arm64" : std::string_view(r.Target))
                                          : platformIn);
  if (!knownTarget(platform)) return unsupported(platform);
  Release copy = r;
  // Works on a copy so the caller's release stays as it was. Other platforms always get their name
  // written into the signed JSON; for darwin-arm64 an empty target stays empty and is left out.
  if (platform != "darwin-arm64" && copy.Target.empty()) copy.Target = platform;
  TRY(copy.Check(platform));
  std::string header = TRY(HeaderFor(platform));
  std::string json = TRY(ReleaseJSON(copy));
  return signAs(key, header, json);
}

// An empty platform means darwin-arm64 here, not "whatever the text says"; ParseAny does the
// latter. Signature failures keep their kPermission code, while decoding and Check failures come
// back as kInvalid with the cause appended.
Result<Release> ParseFor(std::string_view text, std::string_view platformIn, const std::vector<std::string>& keys) {
  std::string platform(platformIn.empty() ? "darwin-arm64" : platformIn);
  if (!knownTarget(platform)) return unsupported(platform);
  std::vector<std::string> allowed;
  if (platform == "darwin-arm64") allowed.emplace_back(kBareHeader);
  allowed.push_back(platformHeader(platform));
  std::string payload = TRY(verifiedAny(text, allowed, keys));
  auto r = decodeRelease(payload);
  if (!r) return Fail(Code::kInvalid, "版本文件无法解析：" + r.error().message);
  if (auto st = r->Check(platform); !st) return Fail(Code::kInvalid, "版本文件无效：" + st.error().message);
  return std::move(*r);
}

Result<std::pair<Release, std::string>> ParseAny(std::string_view text, const std::vector<std::string>& keys) {
  std::string header = HeaderOf(text);
  std::string platform;
  // The header is still unverified here and only picks the platform. ParseFor then checks the
  // signature and compares the header again, so a forged header gains nothing.
  if (header == kBareHeader) {
    platform = "darwin-arm64";
  } else {
    for (std::string_view t : kTargets)
      if (header == platformHeader(t)) platform = t;
  }
  if (platform.empty()) return Fail(Code::kPermission, kBadSignature);
  Release r = TRY(ParseFor(text, platform, keys));
  return std::pair{std::move(r), platform};
}

Result<std::string> SignFernhop(const PrivateKey& key, const FernhopRelease& r) {
  TRY(r.Check());
  std::string json = TRY(FernhopJSON(r));
  return signAs(key, kFernhopHeader, json);
}

Result<FernhopRelease> ParseFernhop(std::string_view text, const std::vector<std::string>& keys) {
  // kFernhopHeader is the only header allowed, so a manifest signed by the same key under another
  // header is refused.
  std::string payload = TRY(verifiedAny(text, {std::string(kFernhopHeader)}, keys));
  auto r = decodeFernhop(payload);
  if (!r) return Fail(Code::kInvalid, "版本清单无法解析：" + r.error().message);
  if (auto st = r->Check(); !st) return Fail(Code::kInvalid, "版本清单无效：" + st.error().message);
  return std::move(*r);
}

namespace {

// ^##\s+v?(\d{1,4}\.\d{1,4}\.\d{1,4})(?:[\s（(].*)?$
std::string headingVersion(std::string_view line) {
  if (!line.starts_with("##")) return {};
  size_t i = 2;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; };
  size_t ws = i;
  while (i < line.size() && space(line[i])) ++i;
  if (i == ws) return {};
  if (i < line.size() && line[i] == 'v') ++i;
  size_t start = i;
  for (int part = 0; part < 3; ++part) {
    if (part > 0) {
      if (i >= line.size() || line[i] != '.') return {};
      ++i;
    }
    if (!digitRun(line, i, 4)) return {};
  }
  std::string_view version = line.substr(start, i - start);
  std::string_view rest = line.substr(i);
  // Something must separate the version from what follows: "## v1.2.3 (stable)" gives "1.2.3",
  // while "## 1.2.3-rc1" gives an empty string. The full-width bracket takes several bytes in
  // UTF-8, so it is matched as a string.
  if (rest.empty() || space(rest[0]) || rest[0] == '(' || rest.starts_with("（")) return std::string(version);
  return {};
}

std::string_view dropBOM(std::string_view s) {
  if (s.starts_with("\xEF\xBB\xBF")) s.remove_prefix(3);
  return s;
}

}  // namespace

Result<std::vector<Note>> ParseChangelog(std::string_view dataIn, int limit) {
  std::string data(dropBOM(dataIn));
  std::string norm;
  norm.reserve(data.size());
  // CRLF and a lone CR both become one '\n', so the line splitter below has a single case to
  // handle.
  for (size_t i = 0; i < data.size(); ++i) {
    if (data[i] == '\r') {
      norm += '\n';
      if (i + 1 < data.size() && data[i + 1] == '\n') ++i;
    } else {
      norm += data[i];
    }
  }
  std::vector<Note> out;
  bool collecting = false;
  std::string version;
  // These views point into `norm`, which must stay unchanged until the last finish() has copied
  // them out.
  std::vector<std::string_view> body;
  auto finish = [&] {
    if (!collecting) return;
    // Blank lines are dropped at both ends and kept in between: "", "- a", "", "- b", "" becomes
    // "- a", an empty line and "- b".
    size_t b = 0, e = body.size();
    while (b < e && TrimSpace(body[b]).empty()) ++b;
    while (e > b && TrimSpace(body[e - 1]).empty()) --e;
    std::string notes;
    for (size_t k = b; k < e; ++k) {
      if (k > b) notes += '\n';
      notes += body[k];
    }
    out.push_back({version, std::move(notes)});
    collecting = false;
    body.clear();
  };
  std::string_view rest = norm;
  bool stopped = false;
  while (!stopped) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    // A heading of this level closes the open section even if it names no version, and the lines
    // under such a heading are dropped. "### " does not match and stays in the body.
    if (line.starts_with("## ")) {
      finish();
      // Tested after finish(), so the section just closed is counted. A limit of zero or less
      // means no limit.
      if (limit > 0 && static_cast<int>(out.size()) >= limit) break;
      version = headingVersion(line);
      collecting = !version.empty();
    } else if (collecting) {
      body.push_back(line);
    }
    if (nl == std::string_view::npos) stopped = true;
    else rest = rest.substr(nl + 1);
  }
  finish();
  if (out.empty()) return Fail(Code::kInvalid, "CHANGELOG 中没有找到版本记录");
  if (limit > 0 && static_cast<int>(out.size()) > limit) out.resize(static_cast<size_t>(limit));
  return out;
}

Result<std::vector<Note>> ParseHistory(std::string_view dataIn, std::string_view fileName, int limit) {
  std::string_view data = TrimSpace(dropBOM(dataIn));
  std::string ext;
  size_t dot = fileName.rfind('.');
  size_t slash = fileName.rfind('/');
  // A dot before the last slash belongs to a directory, so "v1.2/notes" has no extension.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash))
    ext = AsciiLower(fileName.substr(dot));
  // Text beginning with "[" is read as JSON whatever the file is called.
  if (ext == ".json" || data.starts_with("[")) {
    jsx::Value v = TRY(jsx::Decode(data));
    // Needed although notesFrom checks the kind too: notesFrom takes null as an empty list, but a
    // history file holding just null is an error.
    if (v.AsList() == nullptr) return Fail(Code::kInvalid, "更新说明不是列表");
    std::vector<Note> notes = TRY(notesFrom(v));
    if (limit > 0 && static_cast<int>(notes.size()) > limit) notes.resize(static_cast<size_t>(limit));
    return notes;
  }
  return ParseChangelog(data, limit);
}

std::vector<std::string> KeysFrom(std::string_view list) {
  std::vector<std::string> keys;
  while (true) {
    size_t comma = list.find(',');
    std::string_view entry = TrimSpace(list.substr(0, comma));
    // Entries that don't decode to 32 bytes are skipped without an error, so the result may be
    // shorter than the list, or empty.
    if (auto k = DecodeBase64Std(entry); k && k->size() == 32) keys.push_back(std::move(*k));
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return keys;
}

std::vector<std::string> Keys() {
  std::string_view configured = VESK_RELEASE_KEYS;
  // A configured list replaces the built-in key rather than adding to it. If it isn't blank but
  // has no usable entry, no keys are returned, and every manifest then fails verification.
  return KeysFrom(TrimSpace(configured).empty() ? kBuiltInKeys : configured);
}

namespace {

struct ParsedVersion {
  int64_t core[3] = {0, 0, 0};
  // Points into the parsed text, which must outlive this value.
  std::string_view pre;  // empty: none
};

bool isAlnum(char c) { return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::optional<ParsedVersion> parseVersion(std::string_view s) {
  s = TrimSpace(s);
  // The first dash splits the text, so "1.2.3-rc-1" has the core 1.2.3 and the pre-release "rc-1".
  size_t dash = s.find('-');
  std::string_view core = s.substr(0, dash);
  if (!isVersion(core)) return std::nullopt;
  ParsedVersion v;
  size_t i = 0;
  // isVersion has already ensured digits and two dots, so no character needs a check here. The
  // last ++i steps past the end, where it is no longer used.
  for (int64_t& part : v.core) {
    while (i < core.size() && core[i] != '.') part = part * 10 + (core[i++] - '0');
    ++i;
  }
  if (dash == std::string_view::npos) return v;
  v.pre = s.substr(dash + 1);
  if (v.pre.empty() || !isAlnum(v.pre[0])) return std::nullopt;
  for (char c : v.pre)
    if (!isAlnum(c) && c != '.' && c != '-') return std::nullopt;
  return v;
}

// The next maximal run of digits or of anything else.
std::string_view nextRun(std::string_view& s) {
  // `s` must not be empty. Repeated calls cut "rc10.2" into "rc", "10", "." and "2".
  bool digits = isDigit(s[0]);
  size_t n = 1;
  while (n < s.size() && isDigit(s[n]) == digits) ++n;
  std::string_view run = s.substr(0, n);
  s.remove_prefix(n);
  return run;
}

int sign(int x) { return x < 0 ? -1 : x > 0 ? 1 : 0; }

// Compares run by run, numbers by value and other text without regard to case, so rc2 comes before
// rc10 and "RC1" equals "rc1". Where a number meets text, the number is lower.
int comparePre(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    std::string_view x = nextRun(a), y = nextRun(b);
    bool dx = isDigit(x[0]), dy = isDigit(y[0]);
    if (dx != dy) return dx ? -1 : 1;
    if (dx) {
      // Numbers of any length: without leading zeros the shorter is lower.
      while (!x.empty() && x[0] == '0') x.remove_prefix(1);
      while (!y.empty() && y[0] == '0') y.remove_prefix(1);
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      if (int c = x.compare(y); c != 0) return sign(c);
    } else if (int c = AsciiLower(x).compare(AsciiLower(y)); c != 0) {
      return sign(c);
    }
  }
  if (a.empty() && b.empty()) return 0;
  // The side that runs out first is lower: "rc" comes before "rc1".
  return a.empty() ? -1 : 1;
}

}  // namespace

int CompareVersion(std::string_view a, std::string_view b) {
  auto x = parseVersion(a), y = parseVersion(b);
  // Text that is no version sorts below each valid one, and two such texts count as equal.
  if (!x || !y) return x ? 1 : y ? -1 : 0;
  for (int k = 0; k < 3; ++k)
    if (x->core[k] != y->core[k]) return x->core[k] < y->core[k] ? -1 : 1;
  // With equal cores a final release is above its pre-releases: 1.2.0-rc1 is lower than 1.2.0.
  if (x->pre.empty() || y->pre.empty()) return x->pre.empty() == y->pre.empty() ? 0 : x->pre.empty() ? 1 : -1;
  return comparePre(x->pre, y->pre);
}

// With history 1.0.0, 1.1.0 and 1.2.0 in release 1.2.0, asking since 1.0.0 gives 1.2.0 and then
// 1.1.0. A `version` that can't be parsed counts as older than everything, so it gets all entries
// up to this release that have notes.
std::vector<Note> Release::Since(std::string_view version) const {
  std::vector<Note> out;
  for (const Note& n : History) {
    if (CompareVersion(n.Version, version) > 0 && CompareVersion(n.Version, Version) <= 0 &&
        !TrimSpace(n.Notes).empty())
      out.push_back(n);
  }
  // The stable sort keeps entries with equal versions in their History order.
  std::stable_sort(out.begin(), out.end(),
                   [](const Note& a, const Note& b) { return CompareVersion(a.Version, b.Version) > 0; });
  // The result is never empty: if nothing qualifies, the release's own notes stand in, even when
  // they are blank.
  if (out.empty()) out.push_back({Version, Notes});
  return out;
}

// Decided when compiling, by the processor the program is built for and not the one it runs on;
// every build that isn't 64-bit ARM reports linux-amd64.
std::string RunningTarget() {
#if defined(__aarch64__)
  return "linux-arm64";
#else
  return "linux-amd64";
#endif
}

}  // namespace vesk::update
