/*
 * Keeps the voice settings in memory and in voice.json. Readers get normalised copies; Update
 * works on a copy, checks it, saves it through the schema guard and only then stores it in cfg_,
 * so a refused or unsaved change leaves memory as it was. Revert saves and stores in the same
 * order. Start-up and both kinds of change end by preparing the connection to the streaming host
 * of the active source. persistLocked and warmStream take no lock themselves: Update and Revert
 * call them holding mu_ exclusively.
 */
#include "voice/service.h"

#include "config/files.h"
#include "directnet/directnet.h"
#include "voice/address.h"
#include "voice/hotwords.h"

namespace vesk::voice {
namespace {

int64_t systemMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// "<what>：<cause>", keeping the cause's code.
Error wrapped(std::string_view what, const Error& cause) {
  return Error(cause.code, std::string(what) + "：" + cause.message);
}

}  // namespace

Service::Service(Options o)
    : home_(std::move(o.home)),
      endpoint_(trimmed(o.endpoint)),
      streamEndpoint_(trimmed(o.streamEndpoint)),
      client_(std::move(o.client)),
      hostName_(cleanHeaderValue(o.hostName)),
      refreshOrg_(std::move(o.refreshOrg)),
      now_(o.now ? std::move(o.now) : std::function<int64_t()>(systemMs)),
      cfg_(DefaultConfig()) {
  if (!client_) {
    client_ = std::make_shared<const Client>(Client{.transport = directnet::NewTransport("")});
    // A client handed in leaves this false, so warmStream never touches a transport that someone
    // else configured.
    ownClient_ = true;
  }
  load();
  loadUsage();
  // Runs after load, because the host to prepare depends on the stored source and addresses.
  warmStream(cfg_);
}

Service::~Service() = default;

int64_t Service::nowMs() const {
  const int64_t now = now_();
  // Sync treats a clock of 0 or below as no value, so a reading such as 0 becomes 1.
  return now > 0 ? now : 1;
}

void Service::load() {
  if (home_.empty()) return;
  const std::string bytes = guard_.ReadStore(home_ + "/" + std::string(kConfigFile));
  if (bytes.empty()) return;
  // Read apart from the full decode, which may fail: the guard needs the version to tell a newer
  // file from a damaged one.
  const int64_t version = config::InspectSchemaVersion(bytes);
  std::optional<Config> c = decodeConfig(bytes);
  if (!c) {
    // A newer format stays untouched; an older damaged file is kept aside
    // and replaced by the next save.
    guard_.DecodeFailed(kConfigFile, version);
    return;
  }
  // Built from the file's own bytes, so that keys outside configKeys() are still there at the next
  // save.
  guard_ = config::NewSchemaGuard(bytes, configKeys());
  Config n = normalizeConfig(std::move(*c));
  initLegacySyncClocks(n);
  cfg_ = std::move(n);
}

Config Service::Settings() const {
  Config c;
  {
    std::shared_lock lock(mu_);
    c = cfg_;
  }
  // Normalised after the lock is released, on the private copy, which keeps the time under the
  // lock short.
  return normalizeConfig(std::move(c));
}

bool Service::Configured() const { return !activeSource(Settings()).empty(); }

PublicConfig Service::Public() const { return publicOf(Settings()); }

Result<std::string> Service::resolveEndpoint() const { return resolveFlashEndpoint(endpoint_); }

Result<PublicConfig> Service::Update(const Change& ch, Undo* undo) {
  // Held through the disk write as well, so two changes cannot start from the same settings and
  // lose one.
  std::unique_lock lock(mu_);
  Config next = normalizeConfig(cfg_);
  const int64_t now = nowMs();
  bool prefsTouched = false;
  if (const std::string mode = trimmed(ch.mode); !mode.empty()) {
    if (!validMode(mode)) return Fail(Code::kInvalid, "无效的语音模式");
    next.mode = normalizeMode(mode);
    prefsTouched = true;
  }
  if (const std::string provider = trimmed(ch.provider); !provider.empty()) {
    if (provider != kDefaultProvider) return Fail(Code::kInvalid, "暂不支持该语音服务商");
    next.provider = provider;
    prefsTouched = true;
  }
  if (ch.clearKey) {
    next.apiKey.clear();
    // Both clocks get one value, which makes the clear at least as new as any key before it: 5000
    // and 5000 at time 5000 become 5001 and 5001.
    next.keyUpdatedAt = next.keyClearedAt = nextSyncClock(now, {next.keyUpdatedAt, next.keyClearedAt});
  } else if (const std::string key = trimmed(ch.apiKey); !key.empty()) {
    if (hasControlByte(key)) return Fail(Code::kInvalid, "API Key 包含无效字符");
    next.apiKey = key;
    next.keyUpdatedAt = nextSyncClock(now, {next.keyUpdatedAt, next.keyClearedAt});
  }
  if (ch.resourceId) {
    const std::string id = trimmed(*ch.resourceId);
    if (hasControlByte(id)) return Fail(Code::kInvalid, "Resource ID 包含无效字符");
    next.resourceId = id.empty() ? std::string(kDefaultResourceID) : id;
    prefsTouched = true;
  }
  if (ch.streamResourceId) {
    const std::string id = trimmed(*ch.streamResourceId);
    if (hasControlByte(id)) return Fail(Code::kInvalid, "Stream Resource ID 包含无效字符");
    next.streamResourceId = id;
    prefsTouched = true;
  }
  if (ch.autoSend) next.autoSend = *ch.autoSend;
  if (ch.autoSend || prefsTouched) next.prefsUpdatedAt = nextSyncClock(now, {next.prefsUpdatedAt});
  if (ch.hotwords) {
    next.hotwords = NormalizeHotwords(*ch.hotwords);
    // Moved on even for the same list: the group then takes this host's.
    next.hotwordsUpdatedAt = nextSyncClock(now, {next.hotwordsUpdatedAt});
  }
  // Reached even by an empty change, which is therefore refused too when the file is of a newer
  // version.
  TRY(persistLocked(next));
  if (undo) *undo = {.before = cfg_, .after = next};
  cfg_ = std::move(next);
  warmStream(cfg_);
  return publicOf(cfg_);
}

Status Service::Revert(const Undo& undo) {
  std::unique_lock lock(mu_);
  if (!(cfg_ == undo.after)) return {};  // changed again since: that change stands
  TRY(persistLocked(undo.before));
  cfg_ = undo.before;
  warmStream(cfg_);
  return {};
}

Status Service::persistLocked(const Config& c) {
  TRY(guard_.CheckWritable(kConfigFile));
  if (home_.empty()) return {};
  if (Status made = config::MakeDirs(home_); !made) return Fail(wrapped("无法创建配置目录", made.error()));
  // The version goes into a copy for the file only; the settings made current keep theirs.
  Config record = c;
  record.schemaVersion = guard_.EffectiveVersion();
  auto bytes = guard_.MarshalIndent(configRecord(record), kConfigFile);
  if (!bytes) return Fail(wrapped("配置编码失败", bytes.error()));
  bytes->push_back('\n');
  if (Status saved = guard_.WriteFile(home_ + "/" + std::string(kConfigFile), *bytes); !saved)
    return Fail(wrapped("保存语音配置失败", saved.error()));
  return {};
}

void Service::warmStream(const Config& c) {
  // Only the direct-route transport made here learns of routes, and an
  // isolated instance prepares none.
  if (!ownClient_ || !client_->transport || isolatedInstance()) return;
  directnet::Transport& t = *client_->transport;
  t.SetRelayDomain(hostOf(c.orgEndpoint));
  const std::string source = activeSource(c);
  // With no active source the result is an error, which below means that nothing is prepared; a
  // bad address is passed over the same way.
  Result<std::string> address = source == "org"      ? resolveOrgStreamURL(c)
                                : source == "custom" ? resolveStreamEndpoint(streamEndpoint_)
                                                     : Result<std::string>(std::unexpected(Error()));
  if (!address) return;
  if (std::string host = hostOf(*address); !host.empty()) t.Warm(host);
}

}  // namespace vesk::voice
