// The session routes of the service: creating sessions, the live-turn
// actions (open, send, key, answer, dialog, choose, unqueue, sendnow,
// model), the agent and model listings and the hook receiver.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent/provider.h"
#include "jsx/jsx.h"
#include "server/server.h"

namespace vesk::server {

struct ReqCtx;
class Routes;

// POST /api/sessions.
void CreateSessionAPI(Server::State& s, ReqCtx& c);
// The last step of every creation (also of an answered trust prompt):
// category, front of the order, publish, poke.
void FinishCreate(Server::State& s, std::string_view session, std::string_view workspace,
                  std::string_view parent, std::string_view group);

// The message a send builds from its text and attachment parts.
struct BuiltMessage {
  std::string text;
  std::vector<agent::Part> parts;
  std::string refusal;  // non-empty: the 400 text
};
// Built by `SendParts` (server/parts.h).

// Restores an archived session before it is used again; none on success.
agent::MaybeFail UnarchiveForUse(Server::State& s, agent::Provider& p, std::string_view session);

void OpenSessionAPI(Server::State& s, ReqCtx& c);
void SendSessionAPI(Server::State& s, ReqCtx& c);
void KeySessionAPI(Server::State& s, ReqCtx& c);
void AnswerSessionAPI(Server::State& s, ReqCtx& c);
void DialogSessionAPI(Server::State& s, ReqCtx& c);
void ChooseSessionAPI(Server::State& s, ReqCtx& c);
void RequeueSessionAPI(Server::State& s, ReqCtx& c, bool sendNow);
void ModelSessionAPI(Server::State& s, ReqCtx& c);

// Per kind, the models of every enabled provider that has any.
jsx::ObjectPtr ModelsOf(Server::State& s, const agent::Ctx& ctx);
void ModelsAPI(Server::State& s, ReqCtx& c);
void ModelOverviewAPI(Server::State& s, ReqCtx& c);
void HookEventAPI(Server::State& s, ReqCtx& c);

// Puts the handlers of this file, the categories, the disabled agents and
// the shell commands into the tables.
void InstallSessionRoutes(Routes& r);

}  // namespace vesk::server
