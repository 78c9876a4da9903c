// The voice endpoints but the streams, the summary the overview and the
// check info carry, the organisation credential through the relay, and the
// session a dictation speaks to.
#pragma once

#include <string_view>

#include "base/ctx.h"
#include "base/error.h"
#include "server/core/part.h"
#include "voice/config.h"
#include "voice/corpus.h"
#include "voice/service.h"

namespace vesk::server {

struct VoicePart;
struct ReqCtx;

inline constexpr std::string_view kVoiceMissing = "语音服务未初始化";

// `voiceSummary`: all zero without a voice service.
VoiceSummary voiceSummary(VoicePart& s);
// `fetchOrgVoiceToken`: the generation read first, the relay asked, the
// binding checked again; empty on failure.
[[nodiscard]] Result<voice::OrgTokenInfo> fetchOrgVoiceToken(VoicePart& s, const Ctx& ctx);
// `syncOrgVoice`: fetched and applied; the public settings also on failure.
std::pair<voice::PublicConfig, Status> syncOrgVoice(VoicePart& s, const Ctx& ctx);
// `syncOrgVoiceBackground`: the silent variant, which only logs.
void syncOrgVoiceBackground(VoicePart& s, const Ctx& ctx);
// `resolveVoiceSessionContext`: the overview row of the session key lends
// its title and project.
voice::SessionContext resolveVoiceSessionContext(VoicePart& s, std::string_view session, std::string_view title,
                                                 std::string_view project);
// The first value of a query member, percent-decoded and trimmed.
std::string VoiceQuery(const ReqCtx& c, std::string_view name);
// "fallback" with "reason" for a stream that is unsupported, else "error".
jsx::Value VoiceFailureEvent(const Error& err);

}  // namespace vesk::server
