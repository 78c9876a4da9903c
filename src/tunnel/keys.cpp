// The host's Ed25519 identity in the OpenSSH formats, and the pinned host
// key of the relay.
#include "tunnel/tunnel.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "config/config.h"
#include "config/files.h"
#include "devices/crypto.h"
#include "group/relay.h"
#include "jsx/jsx.h"
#include "osutil/unique_fd.h"
#include "tunnel/wire.h"

namespace vesk::tunnel {
namespace {

constexpr std::string_view kEd25519 = "ssh-ed25519";
constexpr std::string_view kComment = "vesk";
constexpr std::string_view kMagic{"openssh-key-v1\0", 15};
constexpr std::string_view kPEMBegin = "-----BEGIN OPENSSH PRIVATE KEY-----";
constexpr std::string_view kPEMEnd = "-----END OPENSSH PRIVATE KEY-----";

std::vector<std::string_view> fields(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && jsx::IsSpace(static_cast<unsigned char>(text[i]))) ++i;
    size_t j = i;
    while (j < text.size() && !jsx::IsSpace(static_cast<unsigned char>(text[j]))) ++j;
    if (j > i) out.push_back(text.substr(i, j - i));
    i = j;
  }
  return out;
}

std::string ed25519Blob(std::string_view pub32) {
  std::string b;
  wire::PutString(b, kEd25519);
  wire::PutString(b, pub32);
  return b;
}

// The OpenSSH private-key format, unencrypted, PEM-armoured.
std::string openSSHPrivate(std::string_view seed32, std::string_view pub32, std::string_view comment) {
  std::string blob = ed25519Blob(pub32);
  std::string priv;
  std::string check = devices::RandomBytes(4);
  priv += check;
  priv += check;
  wire::PutString(priv, kEd25519);
  wire::PutString(priv, pub32);
  wire::PutString(priv, std::string(seed32) + std::string(pub32));
  wire::PutString(priv, comment);
  for (char pad = 1; priv.size() % 8 != 0; ++pad) priv += pad;

  std::string body(kMagic);
  wire::PutString(body, "none");
  wire::PutString(body, "none");
  wire::PutString(body, "");
  wire::PutUint32(body, 1);
  wire::PutString(body, blob);
  wire::PutString(body, priv);

  std::string b64 = wire::Base64(body);
  std::string out(kPEMBegin);
  out += '\n';
  for (size_t i = 0; i < b64.size(); i += 70) {
    out += b64.substr(i, 70);
    out += '\n';
  }
  out += kPEMEnd;
  out += '\n';
  return out;
}

// Reads the OpenSSH format: any key type, unencrypted.
// The binary body of the OpenSSH format, after its magic.
Result<std::string> openSSHBody(std::string_view text) {
  size_t b = text.find(kPEMBegin), e = text.find(kPEMEnd);
  if (b == std::string_view::npos || e == std::string_view::npos || e < b)
    return Fail(Code::kInvalid, "ssh: no key found");
  std::string b64;
  for (char c : text.substr(b + kPEMBegin.size(), e - b - kPEMBegin.size()))
    if (!jsx::IsSpace(static_cast<unsigned char>(c))) b64 += c;
  auto body = wire::UnBase64(b64);
  if (!body || !std::string_view(*body).starts_with(kMagic)) return Fail(Code::kInvalid, "ssh: invalid openssh private key format");
  return body->substr(kMagic.size());
}

Result<Signer> parseOpenSSH(std::string_view text) {
  std::string body = TRY(openSSHBody(text));
  wire::Reader r(body);
  auto cipher = r.String(), kdf = r.String(), kdfOpts = r.String();
  auto count = r.Uint32();
  auto blob = r.String(), priv = r.String();
  if (!cipher || !kdf || !kdfOpts || !count || !blob || !priv) return Fail(Code::kInvalid, "ssh: malformed openssh private key");
  if (*cipher != "none" || *kdf != "none")
    return Fail(Code::kInvalid, "ssh: this private key is passphrase protected");
  if (*count != 1) return Fail(Code::kInvalid, "ssh: multi-key files are not supported");
  wire::Reader p(*priv);
  auto c1 = p.Uint32(), c2 = p.Uint32();
  auto algo = p.String();
  if (!c1 || !c2 || !algo) return Fail(Code::kInvalid, "ssh: malformed openssh private key");
  if (*c1 != *c2) return Fail(Code::kInvalid, "ssh: checkint mismatch");
  wire::Reader k(*blob);
  auto blobAlgo = k.String();
  if (!blobAlgo || *blobAlgo != *algo) return Fail(Code::kInvalid, "ssh: public and private key types differ");
  if (*algo == kEd25519) {
    auto pub = p.String(), full = p.String();
    if (!pub || !full || pub->size() != 32 || full->size() != 64 || full->substr(32) != *pub ||
        ed25519Blob(*pub) != *blob)
      return Fail(Code::kInvalid, "ssh: malformed ed25519 private key");
  }
  return Signer{.algorithm = std::string(*algo), .publicBlob = std::string(*blob), .privatePEM = std::string(text)};
}

// An Ed25519 key in PKCS#8 PEM, turned into the OpenSSH format.
Result<Signer> parsePKCS8(std::string_view text) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr, EVP_PKEY_free);
  if (!key) return Fail(Code::kInvalid, "ssh: no key found");
  if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) return Fail(Code::kInvalid, "ssh: unsupported key type");
  std::string seed(32, '\0'), pub(32, '\0');
  size_t sl = 32, pl = 32;
  if (EVP_PKEY_get_raw_private_key(key.get(), reinterpret_cast<unsigned char*>(seed.data()), &sl) != 1 ||
      EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(pub.data()), &pl) != 1)
    return Fail(Code::kInvalid, "ssh: unreadable ed25519 key");
  std::string pem = openSSHPrivate(seed, pub, "");
  OPENSSL_cleanse(seed.data(), seed.size());
  return Signer{.algorithm = std::string(kEd25519), .publicBlob = ed25519Blob(pub), .privatePEM = std::move(pem)};
}

Status generateEd25519Keypair(const std::string& keyFile) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                  EVP_PKEY_CTX_free);
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1)
    return Fail(Code::kUnknown, "ed25519 key generation failed");
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(raw, EVP_PKEY_free);
  std::string seed(32, '\0'), pub(32, '\0');
  size_t sl = 32, pl = 32;
  if (EVP_PKEY_get_raw_private_key(key.get(), reinterpret_cast<unsigned char*>(seed.data()), &sl) != 1 ||
      EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(pub.data()), &pl) != 1)
    return Fail(Code::kUnknown, "ed25519 key export failed");
  std::string pem = openSSHPrivate(seed, pub, kComment);
  OPENSSL_cleanse(seed.data(), seed.size());
  Status st = config::WriteFile(keyFile, pem);
  OPENSSL_cleanse(pem.data(), pem.size());
  TRY(st);
  (void)config::ProtectPath(keyFile);
  std::string line = fmt::format("{} {} {}\n", kEd25519, wire::Base64(ed25519Blob(pub)), kComment);
  return config::WriteFile(keyFile + ".pub", line);
}

// Holds the creation lock of the key pair: within the process and, through
// a lock file beside the key, against a CLI word racing the daemon.
class CreationLock {
 public:
  explicit CreationLock(const std::string& dir) : guard_(mu()) {
    fd_ = osutil::UniqueFd(::open((dir + "/tunnel-key.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (fd_.Get() >= 0) {
      while (::flock(fd_.Get(), LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~CreationLock() {
    if (fd_.Get() >= 0) ::flock(fd_.Get(), LOCK_UN);
  }
  CreationLock(const CreationLock&) = delete;
  CreationLock& operator=(const CreationLock&) = delete;

 private:
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  std::lock_guard<std::mutex> guard_;
  osutil::UniqueFd fd_;
};

}  // namespace

std::string KeyFile() { return config::Home() + "/tunnel-key"; }

std::string Signer::AuthorizedKey() const { return algorithm + " " + wire::Base64(publicBlob); }

Result<Signer> LoadSigner(const std::string& pathIn) {
  std::string path = pathIn.empty() ? KeyFile() : pathIn;
  auto text = config::ReadFile(path);
  if (!text) return Fail(text.error().code, "读取隧道私钥失败：" + text.error().message);
  auto s = std::string_view(*text).find(kPEMBegin) != std::string_view::npos ? parseOpenSSH(*text) : parsePKCS8(*text);
  if (!s) return Fail(Code::kInvalid, "解析隧道私钥失败：" + s.error().message);
  return s;
}

Result<std::string> Ed25519Seed(const Signer& signer) {
  if (signer.algorithm != kEd25519) return Fail(Code::kInvalid, "ssh: not an ed25519 key");
  std::string body = TRY(openSSHBody(signer.privatePEM));
  wire::Reader r(body);
  for (int i = 0; i < 3; ++i) (void)r.String();  // cipher, kdf, kdf options
  (void)r.Uint32();
  (void)r.String();  // public blob
  auto priv = r.String();
  if (!priv) return Fail(Code::kInvalid, "ssh: malformed openssh private key");
  wire::Reader p(*priv);
  (void)p.Uint32();
  (void)p.Uint32();
  auto algo = p.String(), pub = p.String(), full = p.String();
  if (!algo || *algo != kEd25519 || !pub || !full || full->size() != 64)
    return Fail(Code::kInvalid, "ssh: malformed ed25519 private key");
  std::string seed(full->substr(0, 32));
  OPENSSL_cleanse(body.data(), body.size());
  return seed;
}

Result<std::string> EnsureKey() {
  const std::string key = KeyFile();
  const std::string pub = key + ".pub";
  const std::string dir = config::DirOf(key);
  if (Status st = config::MakeDirs(dir); !st) return Fail(st.error().code, "创建隧道密钥目录失败：" + st.error().message);
  (void)config::ProtectPath(dir);
  CreationLock lock(dir);

  struct stat st {};
  if (::stat(key.c_str(), &st) != 0) {
    ::unlink(pub.c_str());
    if (Status g = generateEd25519Keypair(key); !g)
      return Fail(g.error().code, "生成隧道密钥失败：" + g.error().message);
  }
  (void)config::ProtectPath(key);

  auto text = config::ReadFile(pub);
  std::string line;
  if (text) {
    line = *text;
  } else {
    auto signer = LoadSigner(key);
    if (!signer) return Fail(Code::kNotFound, "读不到隧道公钥");
    line = signer->AuthorizedKey();
    (void)config::WriteFile(pub, line + " " + std::string(kComment) + "\n");
  }
  auto f = fields(line);
  if (f.size() < 2 || f[0] != kEd25519) return Fail(Code::kInvalid, "隧道公钥无效");
  return std::string(f[0]) + " " + std::string(f[1]);
}

Result<std::string> KeyLine(const group::Relay& relay, int64_t slot) {
  std::string line = TRY(EnsureKey());
  return fmt::format("vesk-relay key {} {} {}", relay.tenant, slot, line);
}

Result<HostKey> ParseHostKey(std::string_view text) {
  auto f = fields(text);
  if (f.size() < 2 || f[0] != kEd25519) return Fail(Code::kInvalid, "远程服务器的主机公钥必须是 ssh-ed25519 格式");
  auto blob = wire::UnBase64(f[1]);
  if (!blob) return Fail(Code::kInvalid, "解析远程服务器的主机公钥失败：" + blob.error().message);
  wire::Reader r(*blob);
  auto algo = r.String();
  auto key = r.String();
  if (!algo || !key || !r.Empty()) return Fail(Code::kInvalid, "解析远程服务器的主机公钥失败：ssh: short read");
  if (*algo != kEd25519) return Fail(Code::kInvalid, fmt::format("不支持的主机公钥类型：{}", *algo));
  if (key->size() != 32) return Fail(Code::kInvalid, "解析远程服务器的主机公钥失败：ssh: invalid size for Ed25519 key");
  return HostKey{.blob = std::move(*blob)};
}

Result<HostKeyCallback> StrictHostKeyCallback(std::string_view pinned) {
  HostKey want = TRY(ParseHostKey(pinned));
  return HostKeyCallback([want = std::move(want.blob)](std::string_view algorithm, std::string_view blob) -> Status {
    const std::string base = errHostKeyMismatch().message;
    if (blob.empty()) return Fail(Code::kPermission, base + ": empty server host key");
    if (algorithm != kEd25519) return Fail(Code::kPermission, fmt::format("{}: unexpected key algorithm {}", base, algorithm));
    if (blob.size() != want.size() || CRYPTO_memcmp(blob.data(), want.data(), want.size()) != 0)
      return Fail(Code::kPermission, base + ": server host key does not match pinned Ed25519 key");
    return {};
  });
}

std::vector<std::string> SSHCommonArgs(std::string_view knownHosts) {
  std::string path(knownHosts);
  for (char& c : path)
    if (c == '\\') c = '/';
  return {"-F", "/dev/null", "-o", "UserKnownHostsFile=\"" + path + "\"", "-o", "GlobalKnownHostsFile=/dev/null"};
}

}  // namespace vesk::tunnel
