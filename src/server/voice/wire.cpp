/*
 * Creates the voice service and connects it to the rest of the server through hooks on VoicePart.
 * BuildVoice makes one service and shares it between the speech API, the group sync adapter and
 * the callbacks for views, resets and the relay. The hooks that need more than the service keep a
 * pointer to the part, so the part has to outlive them. BuildVoice must run before
 * StartOrgVoiceSync, which does nothing while its hook is empty.
 */
#include "base/log.h"
#include "config/config.h"
#include "server/group/hotwords.h"
#include "server/group/voice_vault.h"
#include "server/core/host.h"
#include "base/safe.h"
#include "server/voice/part.h"
#include "server/voice/streams.h"
#include "server/voice/voice_api.h"
#include "voice/service.h"

namespace vesk::server {
namespace {

// The voice service as the host group syncs it.
class GroupVoice final : public VoiceService, public HotwordStore {
 public:
  explicit GroupVoice(std::shared_ptr<voice::Service> v) : v_(std::move(v)) {}

  std::pair<voice::Prefs, int64_t> PrefsSnapshot() override { return v_->PrefsSnapshot(); }
  Result<bool> ApplyPrefsSync(int64_t clock, bool force, const voice::Prefs& p) override {
    // The service takes the prefs first, so the arguments change places here.
    return v_->ApplyPrefsSync(p, clock, force);
  }
  voice::KeyState KeySnapshot() override { return v_->KeySnapshot(); }
  Result<bool> ApplyKeySync(const voice::KeyState& k, bool force) override {
    return v_->ApplyKeySync(k.key, k.updatedAt, k.clearedAt, force);
  }
  voice::PublicConfig Public() override { return v_->Public(); }
  Status ClearOrg() override { return status(v_->ClearOrg()); }
  Status UsePersonal() override { return status(v_->UsePersonal()); }

  std::pair<std::vector<std::string>, int64_t> HotwordsSnapshot() override { return v_->HotwordsSnapshot(); }
  Result<bool> ApplyHotwordsSync(const std::vector<std::string>& words, int64_t stamp) override {
    return v_->ApplyHotwordsSync(words, stamp);
  }
  Result<bool> InheritHotwords(const std::vector<std::string>& words, int64_t stamp) override {
    return v_->InheritHotwords(words, stamp);
  }

 private:
  // Drops the returned configuration and passes on only success or the error.
  static Status status(const Result<voice::PublicConfig>& r) {
    if (!r) return Fail(r.error());
    return {};
  }
  std::shared_ptr<voice::Service> v_;
};

}  // namespace

VoicePart::VoicePart() : voiceStreams(std::make_unique<VoiceStreams>()) {}
VoicePart::~VoicePart() = default;

void BuildVoice(VoicePart& s) {
  VoicePart* sp = &s;
  // A credential the organisation's server turned down is fetched anew
  // through the relay, as the sync endpoint fetches it.
  auto v = std::make_shared<voice::Service>(voice::Options{
      .home = config::Home(),
      .hostName = ComputerName(),
      .refreshOrg = [sp](const Ctx& ctx) { return fetchOrgVoiceToken(*sp, ctx); }});
  s.speech = v;
  // One adapter object stands behind both interfaces, so prefs, key and hotwords come from the
  // same service.
  auto synced = std::make_shared<GroupVoice>(v);
  s.voiceService = synced;
  s.hotwords = synced;
  s.voice.view = [v] { return v->Public(); };
  s.voice.usage = [v](std::string_view period) { return v->Usage(period); };
  s.voice.summary = [sp] { return voiceSummary(*sp); };
  s.life.resetVoice = [v] { return v->ResetGroup(); };
  s.life.cancelVoiceStreams = [sp] { sp->voiceStreams->Reset(); };
  s.startOrgVoiceSync = [sp] {
    // Tied to the service's stop token, which reaches the sync as its context's stop.
    sp->voiceStreams->Spawn(sp->tasksStop.get_token(), [sp](std::stop_token st) {
      Safe("同步组织语音", [&] { syncOrgVoiceBackground(*sp, Ctx{.stop = st}); });
    });
  };
  s.syncOrgVoice = [sp](const Ctx& ctx) { return syncOrgVoice(*sp, ctx).first; };
  // Another relay: the organisation's credential goes, the mode stays.
  s.tunnel.clearOrgVoice = [v] {
    // A failure is only logged, as the hook hands no result back.
    if (auto r = v->ClearOrg(); !r) Log(r.error().message);
  };
}

void StartOrgVoiceSync(VoicePart& s) {
  // The group is tested before it is asked for its relay. Without a relay no sync starts.
  if (s.hostGroup && s.hostGroup->Relay() && s.startOrgVoiceSync) s.startOrgVoiceSync();
}

}  // namespace vesk::server
