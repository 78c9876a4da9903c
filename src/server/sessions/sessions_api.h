// The session routes of the service: creating sessions, the live-turn
// actions (open, send, key, answer, dialog, choose, unqueue, sendnow,
// model), the agent and model listings and the hook receiver.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent/provider.h"
#include "jsx/jsx.h"
#include "server/core/core.h"

namespace vesk::server {

class SessionView;

struct ReqCtx;
class Routes;

// Whether the stored session `id` runs with permission prompts: what
// it creates must ask too.
bool AsksPermissions(SessionsPart& s, std::string_view id);
// POST /api/sessions.
void CreateSessionAPI(SessionsPart& s, ReqCtx& c);
// The last step of every creation (also of an answered trust prompt):
// category, front of the order, publish, poke.
void FinishCreate(SessionsPart& s, std::string_view session, std::string_view workspace,
                  std::string_view parent, std::string_view group);

// The message a send builds from its text and attachment parts.
struct BuiltMessage {
  std::string text;
  std::vector<agent::Part> parts;
  std::string refusal;  // non-empty: the 400 text
};
// Built by `SendParts` (server/sessions/parts.h).

// Restores an archived session before it is used again; none on success.
agent::MaybeFail UnarchiveForUse(SessionsPart& s, agent::Provider& p, std::string_view session);
agent::MaybeFail UnarchiveForUse(SessionsPart& s, agent::Provider& p, SessionView& v);

void OpenSessionAPI(SessionsPart& s, ReqCtx& c);
void SendSessionAPI(SessionsPart& s, ReqCtx& c);
void KeySessionAPI(SessionsPart& s, ReqCtx& c);
void AnswerSessionAPI(SessionsPart& s, ReqCtx& c);
void DialogSessionAPI(SessionsPart& s, ReqCtx& c);
void ChooseSessionAPI(SessionsPart& s, ReqCtx& c);
void RequeueSessionAPI(SessionsPart& s, ReqCtx& c, bool sendNow);
void ModelSessionAPI(SessionsPart& s, ReqCtx& c);

// Per kind, the models of every enabled provider that has any.
jsx::ObjectPtr ModelsOf(SessionsPart& s, const agent::Ctx& ctx);
void ModelsAPI(SessionsPart& s, ReqCtx& c);
void ModelOverviewAPI(SessionsPart& s, ReqCtx& c);
void HookEventAPI(SessionsPart& s, ReqCtx& c);

// Puts the handlers of this file, the categories, the disabled agents and
// the shell commands into the tables.
void InstallSessionRoutes(Routes& r);

}  // namespace vesk::server
