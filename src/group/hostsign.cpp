// Hosts of a group calling each other as themselves: the host certificate
// and the peer check, the peer clients, and host-signed requests.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <vector>

#include "devices/devices.h"
#include "group/group.h"

namespace vesk::group {
namespace {

constexpr int64_t kSkewMs = 300'000;
constexpr int64_t kNonceLifeMs = 600'000;
constexpr size_t kNonceLimit = 2000;
constexpr int64_t kLegacyConfirmMs = 60'000;
constexpr size_t kRefusalPeek = 4096;
constexpr std::string_view kBadHostSign = "主机签名无效";

std::string joinLines(std::initializer_list<std::string_view> lines) {
  std::string out;
  bool first = true;
  for (std::string_view l : lines) {
    if (!first) out += '\n';
    out += l;
    first = false;
  }
  return out;
}

bool parseMs(std::string_view s, int64_t& out) {
  if (s.empty() || s.size() > 18) return false;
  size_t i = 0;
  bool neg = s[0] == '-';
  if (neg || s[0] == '+') i = 1;
  if (i >= s.size()) return false;
  int64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = neg ? -v : v;
  return true;
}

// The refusal text of a JSON reply, when it is one.
std::string refusalText(std::string_view body) {
  auto v = jsx::Decode(body);
  if (!v || !v->AsObject()) return {};
  const std::string* e = v->AsObject()->Get("error").AsString();
  return e ? *e : std::string();
}

}  // namespace

std::string HostSignPayload(std::string_view method, std::string_view path, std::string_view query,
                            std::string_view time, std::string_view nonce, std::string_view groupId,
                            const Host* signer, const Host* target, std::string_view body) {
  std::string signerEpoch = std::to_string(signer ? signer->epoch : 0);
  std::string targetEpoch = std::to_string(target ? target->epoch : 0);
  return joinLines({"host", method, path, query, time, nonce, groupId, signer ? std::string_view(signer->id) : "",
                    signerEpoch, target ? std::string_view(target->id) : "", targetEpoch, devices::Sha256Hex(body)});
}

std::string LegacyHostSignPayload(std::string_view method, std::string_view path, std::string_view query,
                                  std::string_view time, std::string_view nonce, std::string_view targetId,
                                  std::string_view body) {
  return joinLines({"host", method, path, query, time, nonce, targetId, devices::Sha256Hex(body)});
}

// ---- certificates and peers --------------------------------------------------

Result<HostCertificate> Group::HostCert(std::string_view name) {
  std::lock_guard lock(certMu_);
  if (cert_ && cert_->name == name) return *cert_;
  auto made = MakeHostCert(tlsKey_, name, std::chrono::system_clock::now());
  if (!made) return made;
  cert_ = *made;
  return made;
}

Status Group::VerifyPeer(std::string_view serverName, std::string_view certDer) {
  if (certDer.empty()) return Fail(Code::kPermission, "对方没有给证书");
  std::optional<JWK> want;
  {
    std::lock_guard lock(mu_);
    if (doc_.relay) {
      for (const Host& h : doc_.hosts)
        if (!h.addr.empty() && doc_.relay->Name(h.addr) == serverName) want = h.tls;
    }
  }
  if (!want) return Fail(Code::kPermission, fmt::format("{} 不是组里的主机", serverName));
  auto got = CertECKey(certDer);
  auto recorded = devices::PublicKey(*want);
  if (!got || !recorded || got->Point() != recorded->Point())
    return Fail(Code::kPermission, fmt::format("{} 的证书和组里记的公钥不符", serverName));
  return {};
}

PeerClient Group::Client(std::chrono::milliseconds limit) {
  return PeerClient::WithLimit(limit, [this](std::string_view n, std::string_view d) { return VerifyPeer(n, d); });
}

PeerClient Group::ForwardClient(std::chrono::milliseconds handshake, std::chrono::milliseconds header) {
  return PeerClient::WithTimeouts(std::chrono::milliseconds(0), handshake, header,
                                  [this](std::string_view n, std::string_view d) { return VerifyPeer(n, d); });
}

Result<std::string> Group::Base(int64_t slot) {
  if (!Relay()) return Fail(Code::kUnavailable, "尚未配置远程服务");
  std::string name = HostName(slot);
  if (name.empty()) return Fail(Code::kUnavailable, "那台主机还没开通远程服务");
  return "https://" + name;
}

// ---- host-signed requests ------------------------------------------------------

int64_t Group::signNowMs() const { return signNow_ ? signNow_() : devices::Now(); }

bool Group::legacyAllowedLocked(const Host& h) const {
  return h.epoch == 0 && (doc_.groupId.empty() || doc_.groupId == LegacyGroupID(doc_.hosts));
}

Result<std::string> Group::SignHostRequest(int64_t slot, std::string_view method, std::string_view path,
                                           std::string_view query, bool legacy, std::string_view body) {
  std::optional<Host> target, signer;
  std::string groupId;
  bool legacyOk = false;
  {
    std::lock_guard lock(mu_);
    for (const Host& h : doc_.hosts) {
      if (h.slot == slot && h.id != id_) {
        target = h;
        break;
      }
    }
    if (const Host* me = meLocked()) signer = *me;
    groupId = doc_.groupId;
    if (target) legacyOk = legacyAllowedLocked(*target);
  }
  if (!target) return Fail(Code::kNotFound, "主机不在主机组里");
  if (legacy && !legacyOk) return Fail(Code::kPermission, "该主机不能使用旧版签名");
  std::string time = std::to_string(signNowMs());
  std::string nonce = devices::B64(devices::RandomBytes(12));
  std::string text = legacy ? LegacyHostSignPayload(method, path, query, time, nonce, target->id, body)
                            : HostSignPayload(method, path, query, time, nonce, groupId,
                                              signer ? &*signer : nullptr, &*target, body);
  return fmt::format("{}.{}.{}.{}", id_, time, nonce, Sign(signKey_, text));
}

std::pair<std::string, bool> Group::legacyHostPeer(std::string_view hostId) {
  std::lock_guard lock(mu_);
  const int64_t now = nowMs();
  std::erase_if(legacyPeers_, [&](const auto& kv) {
    return kv.second.groupID != doc_.groupId || (kv.second.untilMs > 0 && now >= kv.second.untilMs);
  });
  auto it = legacyPeers_.find(std::string(hostId));
  return {doc_.groupId, it != legacyPeers_.end() && it->second.untilMs > 0};
}

Result<directnet::Response> Group::DoHostRequest(const directnet::Context& ctx, int64_t slot,
                                                 const PeerClient& client, std::string_view method,
                                                 std::string_view path, std::string_view query,
                                                 std::string_view body, const RequestMaker& make) {
  const std::string target = TRY(peerTarget(slot)).id;
  auto [groupId, legacyNow] = legacyHostPeer(target);

  // Every attempt of one send carries the same header. A refusal that may
  // call for the legacy form is held back (at most `kRefusalPeek` bytes of
  // it) instead of reaching a streaming caller.
  struct Held {
    bool holding = false;
    long status = 0;
    std::vector<directnet::Header> headers;
    std::string body;
    bool released = false;
  };
  auto send = [&](const std::string& header, bool mayRetry, std::shared_ptr<Held> held) {
    return DoToSlot(ctx, slot, client, [&](const std::string& base) -> Result<directnet::Request> {
      directnet::Request req = TRY(make(base));
      req.headers.push_back({"X-Vesk-Host-Sign", header});
      if (!mayRetry || !req.onHead) return req;
      auto head = req.onHead;
      auto data = req.onData;
      req.onHead = [held, head, data](long status, const std::vector<directnet::Header>& h) -> Status {
        if (status != 403) return head(status, h);
        held->holding = true;
        held->status = status;
        held->headers = h;
        return {};
      };
      req.onData = [held, head, data](std::string_view chunk) -> Status {
        if (!held->holding || held->released) return data ? data(chunk) : Status{};
        held->body.append(chunk);
        if (held->body.size() < kRefusalPeek) return {};
        // Too long to be the refusal: the caller gets all of it.
        held->released = true;
        TRY(head(held->status, held->headers));
        return data ? data(held->body) : Status{};
      };
      return req;
    });
  };

  if (legacyNow) {
    if (auto h = SignHostRequest(slot, method, path, query, true, body)) return send(*h, false, nullptr);
    std::lock_guard lock(mu_);
    legacyPeers_.erase(target);
  }
  const std::string header = TRY(SignHostRequest(slot, method, path, query, false, body));
  auto held = std::make_shared<Held>();
  auto first = send(header, true, held);
  if (!first) return first;
  const bool streamed = held->holding;
  const long status = streamed ? held->status : first->status;
  if (status != 403) return first;
  std::string_view peek = streamed ? std::string_view(held->body) : std::string_view(first->body);
  auto giveBack = [&]() -> Result<directnet::Response> {
    if (streamed && !held->released) {
      // The caller's own callbacks never saw the refusal: hand it over now.
      directnet::Request req = TRY(make(TRY(Base(slot))));
      if (req.onHead) TRY(req.onHead(held->status, held->headers));
      if (req.onData && !held->body.empty()) TRY(req.onData(held->body));
      first->status = held->status;
      first->headers = held->headers;
    }
    return first;
  };
  if ((streamed && held->released) || peek.size() >= kRefusalPeek || refusalText(peek) != kBadHostSign)
    return giveBack();
  auto legacyHeader = SignHostRequest(slot, method, path, query, true, body);
  if (!legacyHeader) return giveBack();
  uint64_t serial;
  {
    std::lock_guard lock(mu_);
    serial = ++legacySerial_;
    legacyPeers_[target] = LegacyHostSign{.groupID = groupId, .untilMs = 0, .serial = serial};
  }
  auto retry = send(*legacyHeader, false, nullptr);
  {
    std::lock_guard lock(mu_);
    auto it = legacyPeers_.find(target);
    if (it != legacyPeers_.end() && it->second.serial == serial) {
      if (!retry || retry->status == 403) legacyPeers_.erase(it);
      else it->second.untilMs = nowMs() + kLegacyConfirmMs;
    }
  }
  return retry;
}

void Group::evictUsedNoncesLocked(int64_t now, size_t limit) {
  std::erase_if(usedNonces_, [&](const auto& kv) { return kv.second <= now; });
  if (usedNonces_.size() < limit) return;
  std::vector<std::pair<int64_t, std::string>> items;
  items.reserve(usedNonces_.size());
  for (const auto& [k, exp] : usedNonces_) items.emplace_back(exp, k);
  std::sort(items.begin(), items.end());
  const size_t drop = std::max<size_t>(1, items.size() - limit / 2);
  for (size_t i = 0; i < drop && i < items.size(); ++i) usedNonces_.erase(items[i].second);
}

std::optional<Host> Group::VerifyHostRequest(std::string_view method, std::string_view path, std::string_view query,
                                             std::string_view header, std::string_view body) {
  std::vector<std::string_view> f;
  for (size_t start = 0;;) {
    size_t dot = header.find('.', start);
    f.push_back(header.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (f.size() != 4 || std::any_of(f.begin(), f.end(), [](std::string_view x) { return x.empty(); }))
    return std::nullopt;
  int64_t at = 0;
  const int64_t now = signNowMs();
  if (!parseMs(f[1], at) || std::llabs(now - at) > kSkewMs) return std::nullopt;

  std::lock_guard lock(mu_);
  std::erase_if(usedNonces_, [&](const auto& kv) { return kv.second <= now; });
  if (usedNonces_.contains(std::string(f[2]))) return std::nullopt;
  const Host* sender = nullptr;
  for (const Host& h : doc_.hosts) {
    if (h.id == f[0] && h.id != id_) {
      sender = &h;
      break;
    }
  }
  if (!sender) return std::nullopt;
  const Host* me = meLocked();
  std::string text = HostSignPayload(method, path, query, f[1], f[2], doc_.groupId, sender, me, body);
  if (devices::Verify(sender->sign, text, f[3])) {
    legacyPeers_.erase(sender->id);
  } else {
    if (!legacyAllowedLocked(*sender)) return std::nullopt;
    std::string legacy = LegacyHostSignPayload(method, path, query, f[1], f[2], id_, body);
    if (!devices::Verify(sender->sign, legacy, f[3])) return std::nullopt;
  }
  if (usedNonces_.size() >= kNonceLimit) evictUsedNoncesLocked(now, kNonceLimit);
  usedNonces_[std::string(f[2])] = now + kNonceLifeMs;
  return *sender;
}

size_t Group::NonceCount() {
  std::lock_guard lock(mu_);
  return usedNonces_.size();
}

}  // namespace vesk::group
