// Reading a session's conversation: the history source of a session (the
// provider's own, else the transcript file on disk), and the read actions
// `items`, `agents`, `agent`, `origin`, `commands`, `alert` and GET
// /api/commands.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "agent/caps.h"
#include "server/core/core.h"
#include "transcript/item.h"

namespace vesk::server {

struct ReqCtx;
class Routes;

// The history of a transcript file, read afresh on every call; it owns
// nothing and creates or changes no file.
class DiskHistory final : public agent::HistoryProvider {
 public:
  using FileOf = std::function<std::string(std::string_view session)>;
  using RunningOf = std::function<std::set<std::string>(std::string_view session)>;
  DiskHistory(transcript::Format format, FileOf fileOf, RunningOf runningOf = {})
      : format_(format), fileOf_(std::move(fileOf)), runningOf_(std::move(runningOf)) {}

  std::string MentionBytes(const agent::Ctx& ctx, std::string_view session) override;
  agent::ItemRef Origin(const agent::Ctx& ctx, std::string_view session, std::string_view child) override;
  Result<agent::ImageBytes> ReadImage(const agent::Ctx& ctx, std::string_view session, std::string_view itemID,
                                      int index) override;
  Result<agent::Follow> ReadNew(const agent::Ctx& ctx, std::string_view session, int64_t offset) override;
  Result<transcript::Page> ReadPage(const agent::Ctx& ctx, std::string_view session, int64_t before,
                                    int limit) override;
  std::vector<transcript::Item> RecentItems(const agent::Ctx& ctx, std::string_view session, int count) override;
  Result<SubPage> SubagentPage(const agent::Ctx& ctx, std::string_view session, std::string_view agent,
                               int64_t before, int64_t after) override;
  std::vector<transcript::Agent> Subagents(const agent::Ctx& ctx, std::string_view session) override;
  Result<std::vector<transcript::Edit>> TurnEdits(const agent::Ctx& ctx, std::string_view session,
                                                  std::string_view agent, int64_t from, int64_t to) override;

 private:
  transcript::Format format_;
  FileOf fileOf_;
  RunningOf runningOf_;
};

// The transcript dialect of a session: its provider's kind, else its list
// entry's agent, else its row's, else Claude Code.
transcript::Format FormatOf(StatePart& s, std::string_view session);
// The provider itself when it keeps the history, else a `DiskHistory` made
// on the spot. Never null.
std::shared_ptr<agent::HistoryProvider> HistoryOf(StatePart& s, std::string_view session);

// GET /api/commands.
void NewCommandsAPI(StatePart& s, ReqCtx& c);
void ItemsAPI(StatePart& s, ReqCtx& c);
void AgentsAPI(StatePart& s, ReqCtx& c);
void AgentAPI(StatePart& s, ReqCtx& c);
void OriginAPI(StatePart& s, ReqCtx& c);
void CommandsAPI(StatePart& s, ReqCtx& c);
void AlertAPI(StatePart& s, ReqCtx& c);

// Puts the read actions and the event streams into the tables.
void InstallReadRoutes(Routes& r);

}  // namespace vesk::server
