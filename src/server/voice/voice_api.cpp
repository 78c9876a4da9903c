// The voice endpoints but the streams: settings, the organisation's
// credential through the relay, the source test and one-shot recognition;
// the summary of the overview and the check info.
#include "server/voice/voice_api.h"

#include <filesystem>

#include "base/log.h"
#include "base/strings.h"
#include "group/group.h"
#include "relay/relay.h"
#include "server/group/reconcile.h"
#include "server/group/tunnel_sync.h"
#include "server/group/voice_vault.h"
#include "server/state/events.h"
#include "server/state/overview.h"
#include "server/voice/part.h"
#include "server/voice/streams.h"
#include "tunnel/wire.h"
#include "voice/address.h"

namespace vesk::server {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kUnparseable = "请求内容无法解析";
// Room for a new key and settings beside voice.json as it is.
constexpr int64_t kVoiceGrowth = 1024;
// 6 × 1024 × 1024 bytes, the 6 MB of the refusal text; it is measured on the decoded audio, not on
// its Base64 form.
constexpr size_t kMaxClip = 6'291'456;

// Blanks around it and letter case do not matter: " ORG " is the organisation mode too.
bool isOrgMode(std::string_view mode) { return AsciiEqualFold(voice::trimmed(mode), "org"); }

// Mode "org" in a personal group.
bool personalOrg(VoicePart& s, std::string_view mode) {
  // Without a host group nothing is personal, so the answer is no; that test also guards the
  // `Identity()` call.
  return s.hostGroup && isOrgMode(mode) && s.hostGroup->Identity().kind == "personal";
}

// The relay's answer for a relay without organisation voice.
bool relayLacksOrgVoice(const Error& e) {
  // The code alone is too broad, so the text is compared as well. It has to match the relay
  // client's wording exactly, or the background sync starts logging this case.
  return e.code == Code::kUnsupported && e.message == "当前服务器暂不支持组织语音服务";
}

// A list member of strings, strict like the other readers: null leaves it.
bool readWords(const jsx::Object& o, std::string_view key, std::optional<std::vector<std::string>>& out) {
  // ["a", null] gives {"a", ""}, while ["a", 1] is refused. `out` is assigned only once the whole
  // list has been read, so a refusal leaves it as it was.
  const jsx::Value& v = o.Get(key);
  if (v.IsAbsent()) return true;
  const jsx::List* l = v.AsList();
  if (!l) return false;
  std::vector<std::string> words;
  for (const jsx::Value& e : *l) {
    if (e.IsAbsent()) {
      words.emplace_back();
      continue;
    }
    const std::string* w = e.AsString();
    if (!w) return false;
    words.push_back(*w);
  }
  out = std::move(words);
  return true;
}

// An optional text: absent or null is not given, "" is.
bool readOptText(const jsx::Object& o, std::string_view key, std::optional<std::string>& out) {
  if (o.Get(key).IsAbsent()) return true;
  std::string v;
  if (!voice::readText(o, key, v)) return false;
  out = std::move(v);
  return true;
}

// Keeps "not given" apart from false, which `voiceConfigPostAPI` relies on to tell whether the
// setting is being changed.
bool readOptFlag(const jsx::Object& o, std::string_view key, std::optional<bool>& out) {
  if (o.Get(key).IsAbsent()) return true;
  bool v = false;
  if (!voice::readFlag(o, key, v)) return false;
  out = v;
  return true;
}

// The settings change of a body; none when it does not parse. An empty
// body is an empty change.
std::optional<voice::Change> changeOf(std::string_view raw) {
  // A default `Change` asks for nothing, and each reader leaves its member alone when the key is
  // absent. One member of the wrong type rejects the whole body, so no half-read change is
  // applied.
  voice::Change ch;
  if (raw.empty()) return ch;
  const auto doc = jsx::Decode(raw);
  // `o` points into `doc`, which therefore has to stay alive while the members are read.
  const jsx::Object* o = voice::recordOf(doc);
  if (!o) return std::nullopt;
  if (!voice::readText(*o, "mode", ch.mode) || !voice::readText(*o, "provider", ch.provider) ||
      !voice::readText(*o, "apiKey", ch.apiKey) || !voice::readFlag(*o, "clearKey", ch.clearKey) ||
      !readOptText(*o, "resourceId", ch.resourceId) || !readOptText(*o, "streamResourceId", ch.streamResourceId) ||
      !readOptFlag(*o, "autoSend", ch.autoSend) || !readWords(*o, "hotwords", ch.hotwords))
    return std::nullopt;
  return ch;
}

jsx::Value publicJSON(const voice::PublicConfig& p) { return jsx::Value(voice::ToJSON(p)); }

// ---- handlers ----------------------------------------------------------------------

void voiceConfigGetAPI(VoicePart& s, ReqCtx& c) {
  if (!s.speech) return c.x.Fail(503, kVoiceMissing);
  c.x.Send(200, publicJSON(s.speech->Public()));
}

// Works in an order that keeps this host and its group alike: check the request, reserve room in
// the group's vault, save here, copy to the group, and take the local save back if the copy fails.
// Moving the reservation after `Update` would leave changes that may not be undoable.
void voiceConfigPostAPI(VoicePart& s, ReqCtx& c) {
  if (!s.speech) return c.x.Fail(503, kVoiceMissing);
  std::optional<voice::Change> ch = changeOf(c.raw);
  if (!ch) return c.x.Fail(400, kUnparseable);
  if (personalOrg(s, ch->mode)) return c.x.Fail(403, "个人主机组不支持组织语音");
  // For the optional members presence counts, not value: `autoSend` false is still a change of
  // preferences. A blank mode or provider is none. Hotwords are in neither flag, so a change of
  // hotwords alone skips the reservation and the vault copy.
  const bool prefs = !voice::trimmed(ch->mode).empty() || !voice::trimmed(ch->provider).empty() ||
                     ch->resourceId || ch->streamResourceId || ch->autoSend;
  const bool key = ch->clearKey || !voice::trimmed(ch->apiKey).empty();
  // What may fail goes before anything changes: taking a saved change back
  // needs room again, which the group's save may have taken.
  if ((prefs || key) && s.hostGroup) {
    std::error_code ec;
    const std::string file = s.speech->File();
    // The `ec` overload reports a missing file instead of throwing. A file of 2000 bytes asks for
    // 3024, one not yet written for 1024, and a service without a file for 0.
    const auto size = file.empty() ? 0 : std::filesystem::file_size(file, ec);
    const int64_t own = file.empty() ? 0 : (ec ? 0 : static_cast<int64_t>(size)) + kVoiceGrowth;
    // The first argument says that a key is about to be added; clearing one needs no room for it,
    // even when the body also brings a new key.
    if (Status ready = s.hostGroup->PrepareVaultSave(key && !ch->clearKey, own); !ready)
      return c.x.Fail(500, "保存语音配置失败：" + ready.error().message);
  }
  // Filled by `Update` and good for taking back just this change, should the group's copy fail.
  voice::Service::Undo undo;
  auto updated = s.speech->Update(*ch, &undo);
  if (!updated) return c.x.Fail(400, updated.error());
  if (prefs || key) {
    // The group's copy is part of the change: without it the change is
    // taken back here too, so that the same request can be sent again.
    if (Status synced = SyncVoiceVaultToGroup(s, prefs, key); !synced) {
      // A failed revert is only logged, as the reply already reports the failure that led to it.
      if (Status back = s.speech->Revert(undo); !back) Log("语音配置未能还原：" + back.error().message);
      return c.x.Fail(500, "保存语音配置失败：" + synced.error().message);
    }
  }
  // Comes after the vault copy, so that hotwords of a change taken back are never passed on.
  // Presence decides again: an empty list is sent too, which clears them.
  if (ch->hotwords) SyncVoiceHotwordsToGroup(s);
  PokeOverview(s);
  c.x.Send(200, publicJSON(*updated));
}

void voiceOrgSyncAPI(VoicePart& s, ReqCtx& c) {
  if (!s.speech) return c.x.Fail(503, kVoiceMissing);
  // Ends when the client goes away or after 20 s, whichever is first, so an abandoned request does
  // not keep waiting for the relay.
  auto [pub, st] = syncOrgVoice(s, Ctx{.stop = c.x.r.gone}.WithTimeout(20s));
  if (!st) return c.x.Fail(400, st.error());
  c.x.Send(200, publicJSON(pub));
}

void voiceTestAPI(VoicePart& s, ReqCtx& c) {
  if (!s.speech) return c.x.Fail(503, kVoiceMissing);
  // An empty body is allowed and passes three empty texts to the test; a body that is not an
  // object, or has a member of the wrong type, gets a 400.
  std::string mode, apiKey, resourceId;
  if (!c.raw.empty()) {
    const auto doc = jsx::Decode(c.raw);
    const jsx::Object* o = voice::recordOf(doc);
    if (!o || !voice::readText(*o, "mode", mode) || !voice::readText(*o, "apiKey", apiKey) ||
        !voice::readText(*o, "resourceId", resourceId))
      return c.x.Fail(400, kUnparseable);
  }
  if (personalOrg(s, mode)) return c.x.Fail(403, "个人主机组不支持组织语音");
  Status st = s.speech->TestMode(Ctx{.stop = c.x.r.gone}.WithTimeout(15s), mode, apiKey, resourceId);
  if (!st) return c.x.Fail(400, st.error());
  c.x.Send(200, jsx::Value(jsx::Obj({{"ok", true}})));
}

// Takes the clip in two forms: as the raw body when the media type says so, with the session named
// in the query, or as Base64 inside a JSON object. Both meet again at the checks for emptiness and
// size, so the limits are the same for each.
void voiceTranscribeAPI(VoicePart& s, ReqCtx& c) {
  if (!s.speech) return c.x.Fail(503, kVoiceMissing);
  std::string session = VoiceQuery(c, "session"), title = VoiceQuery(c, "sessionTitle"),
              project = VoiceQuery(c, "projectName");
  const std::string type = c.x.r.Header("Content-Type");
  // "Audio/WAV; rate=16000" becomes "audio/wav". Without a ";" `find` gives `npos` and the whole
  // header is used.
  const std::string media = AsciiLower(voice::trimmed(std::string_view(type).substr(0, type.find(';'))));
  std::string audio;
  if (media == "audio/wav" || media == "audio/x-wav" || media == "application/octet-stream") {
    audio = c.raw;
  } else {
    const auto doc = jsx::Decode(c.raw);
    // An empty body leaves `o` null and ends in the format error, like any body that is not an
    // object.
    const jsx::Object* o = c.raw.empty() ? nullptr : voice::recordOf(doc);
    std::string text, sess, sessTitle, proj;
    if (!o || !voice::readText(*o, "audio", text) || !voice::readText(*o, "session", sess) ||
        !voice::readText(*o, "sessionTitle", sessTitle) || !voice::readText(*o, "projectName", proj))
      return c.x.Fail(400, "音频请求格式无效");
    // A name in the body wins over the one in the query, but a blank one leaves the query's in
    // place.
    if (std::string t = voice::trimmed(sess); !t.empty()) session = t;
    if (std::string t = voice::trimmed(sessTitle); !t.empty()) title = t;
    if (std::string t = voice::trimmed(proj); !t.empty()) project = t;
    text = voice::trimmed(text);
    // Strips the head of a data URL: "data:audio/wav;base64,AAAA" leaves "AAAA". Without a comma
    // the text stays whole and goes to the decoder as it is.
    if (text.size() >= 5 && AsciiEqualFold(std::string_view(text).substr(0, 5), "data:"))
      if (size_t comma = text.find(','); comma != std::string::npos) text = voice::trimmed(text.substr(comma + 1));
    if (text.empty()) return c.x.Fail(400, "录音内容为空");
    auto decoded = tunnel::wire::UnBase64(text);
    if (!decoded) return c.x.Fail(400, "无法识别音频格式，请重试");
    audio = std::move(*decoded);
  }
  // Needed for the raw form, which has not been checked for emptiness yet.
  if (audio.empty()) return c.x.Fail(400, "录音内容为空");
  // A clip of exactly 6,291,456 bytes still passes.
  if (audio.size() > kMaxClip) return c.x.Fail(413, "录音文件超过 6 MB 限制，请缩短录音时长");
  const voice::SessionContext ctx = resolveVoiceSessionContext(s, session, title, project);
  auto text = s.speech->Transcribe(Ctx{.stop = c.x.r.gone}.WithTimeout(30s), audio, ctx);
  if (!text) return c.x.Fail(400, text.error());
  // `autoSend` is read after recognition, so a setting changed in the meantime already counts.
  c.x.Send(200, jsx::Value(jsx::Obj({{"text", *text}, {"autoSend", s.speech->Public().autoSend}})));
}

}  // namespace

VoiceSummary voiceSummary(VoicePart& s) {
  // Without the service the summary keeps its defaults; with it `signedStream` is set whatever the
  // configuration, as it tells of the server's ability and not of a setting.
  if (!s.speech) return {};
  const voice::PublicConfig p = s.speech->Public();
  return {.signedStream = true,
          .configured = p.configured,
          .mode = p.mode,
          .activeSource = p.activeSource,
          .orgName = p.orgName,
          .orgAvailable = p.orgAvailable,
          .orgDisabled = p.orgDisabled};
}

// The relay call takes time, in which the host may change group, relay or organisation. The
// binding is therefore read before and after, and a token that no longer fits is dropped rather
// than returned.
Result<voice::OrgTokenInfo> fetchOrgVoiceToken(VoicePart& s, const Ctx& ctx) {
  if (!s.hostGroup) return Fail(Code::kUnavailable, "主机组未初始化");
  // Read before the request, so that the result carries the generation the fetch started from and
  // not a later one.
  const uint64_t generation = s.speech ? s.speech->Generation() : 0;
  const group::Binding before = s.hostGroup->Binding();
  const group::Identity& id = before.identity;
  // Only a personal group, or an organisation without voice, is turned away here; a group of
  // another kind goes on to the relay.
  if (id.kind == "personal" || (id.kind == "org" && !id.orgVoice))
    return Fail(Code::kPermission, "当前主机组未开通组织语音");
  if (!before.relay) return Fail(Code::kUnavailable, "尚未开通远程服务器，请先输入组织邀请码激活");
  auto tok = relay::FetchVoiceToken(relay::Context{.stop = ctx.stop, .deadline = ctx.deadline}, *before.relay);
  if (!tok) return Fail(tok.error());
  const group::Binding after = s.hostGroup->Binding();
  const group::Identity& now = after.identity;
  const std::string orgId = tok->orgId.value_or("");
  // For an organisation the token's id must equal the group's, with a missing id read as "" on
  // both sides. For the other kinds that pass, only the group and the relay must be unchanged.
  if (after.groupId != before.groupId || !after.relay || !(*after.relay == *before.relay) || now.kind == "personal" ||
      (now.kind == "org" && (!now.orgVoice || now.orgId.value_or("") != orgId)))
    return Fail(Code::kPermission, "语音凭证的组织不符");
  return voice::OrgTokenInfo{.generation = generation,
                             .orgId = orgId,
                             .orgName = tok->orgName.value_or(""),
                             .voiceEnabled = tok->voiceEnabled,
                             .disabled = tok->disabled,
                             .token = tok->token.value_or(""),
                             .endpoint = tok->endpoint.value_or(""),
                             .streamEndpoint = tok->streamEndpoint.value_or(""),
                             .statusEndpoint = tok->statusEndpoint.value_or("")};
}

// A failed fetch or apply still returns the settings as they stand beside the error; only without
// the service is the first half empty. The overview is poked on success alone.
std::pair<voice::PublicConfig, Status> syncOrgVoice(VoicePart& s, const Ctx& ctx) {
  if (!s.speech) return {{}, Fail(Code::kUnavailable, std::string(kVoiceMissing))};
  auto info = fetchOrgVoiceToken(s, ctx);
  if (!info) return {s.speech->Public(), Fail(info.error())};
  auto applied = s.speech->ApplyOrgToken(*info);
  if (!applied) return {s.speech->Public(), Fail(applied.error())};
  PokeOverview(s);
  return {*applied, {}};
}

void syncOrgVoiceBackground(VoicePart& s, const Ctx& outer) {
  if (!s.hostGroup || !s.hostGroup->Relay() || !s.speech) return;
  // One 20 s limit covers the identity refresh and the token fetch together.
  const Ctx ctx = outer.WithTimeout(20s);
  // Goes first because the fetch judges by the group's kind and voice right, which may be out of
  // date here. The kind is read again afterwards for that reason.
  RefreshIdentity(s, tunnel::Context{.stop = ctx.stop, .deadline = ctx.deadline});
  if (s.hostGroup->Identity().kind == "personal") return;
  auto [pub, st] = syncOrgVoice(s, ctx);
  if (!st) {
    // A relay that lacks the feature is an expected state, so it is passed over without a log
    // line.
    if (!relayLacksOrgVoice(st.error())) Log("后台同步组织语音未就绪：" + st.error().message);
    return;
  }
  // The sync can succeed with organisation voice unavailable, and then nothing is announced. The
  // id stands in for an empty name.
  if (pub.orgAvailable) Logf("已自动同步组织语音：{}", pub.orgName.empty() ? pub.orgId : pub.orgName);
}

// The caller's title and project are only the fallback: a session found in the overview replaces
// each of them where it has a value of its own. With a blank session, or no overview, they are
// used as given.
voice::SessionContext resolveVoiceSessionContext(VoicePart& s, std::string_view session, std::string_view title,
                                                 std::string_view project) {
  std::string t(title), p(project);
  const std::string key = voice::trimmed(session);
  if (!key.empty())
    if (DataRef d = CurrentOverview(s); d && d->ov) {
      for (const Row& r : d->ov->sessions) {
        // A session may be named by its row key or by its own id. The first row that fits decides,
        // and later ones are not looked at.
        if (r.key != key && !(r.session && *r.session == key)) continue;
        if (!r.title.empty()) t = r.title;
        // The cleaning keeps the last element of a path: the workspace's folder.
        if (!r.project.empty()) {
          // The first that is not empty wins: with no project and no folder, a workspace "/w/app"
          // becomes the project. If all three are empty the caller's value stays.
          p = r.project;
        } else if (!r.folder.empty()) {
          p = r.folder;
        } else if (!r.workspace.empty()) {
          p = r.workspace;
        }
        break;
      }
    }
  return voice::CleanSessionContext(t, p);
}

// A missing parameter and a blank one both give "", so callers need only one test.
std::string VoiceQuery(const ReqCtx& c, std::string_view name) {
  return voice::trimmed(QueryParam(c.x.r, name).value_or(""));
}

// Keeps a source that cannot stream apart from a real failure, under another event type and with
// the text as `reason` instead of `error`.
jsx::Value VoiceFailureEvent(const Error& err) {
  if (voice::IsStreamUnsupported(err)) return jsx::Value(jsx::Obj({{"type", "fallback"}, {"reason", err.message}}));
  return jsx::Value(jsx::Obj({{"type", "error"}, {"error", err.message}}));
}

// The handlers look at `s.speech` on each request and answer 503 while it is null, so the routes
// do not depend on the service being there already.
void InstallVoiceRoutes(VoicePart& s) {
  s.routes.SetHandler("GET", "/api/voice/config", voiceConfigGetAPI);
  s.routes.SetHandler("POST", "/api/voice/config", voiceConfigPostAPI);
  s.routes.SetHandler("POST", "/api/voice/org/sync", voiceOrgSyncAPI);
  s.routes.SetHandler("POST", "/api/voice/test", voiceTestAPI);
  s.routes.SetHandler("POST", "/api/voice/transcribe", voiceTranscribeAPI);
  InstallVoiceStreamRoutes(s);
}

}  // namespace vesk::server
