// Capabilities that only some providers have. The service probes the
// provider object for each with `As<Cap>(provider)` when it needs it and falls
// back, skips or refuses when it is absent; nothing is registered.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/ctx.h"
#include "agent/fail.h"
#include "agent/provider.h"
#include "agent/queue.h"
#include "base/error.h"
#include "jsx/jsx.h"
#include "transcript/edits.h"
#include "transcript/item.h"

namespace vesk::agent {

// The queue of a live session as the web app sees it.
struct QueueState {
  std::vector<QueuedMsg> Queued;
  std::vector<std::string> Dispatched;  // omitted when empty
  bool operator==(const QueueState&) const = default;
};

struct UnqueueRes {
  std::string Text;  // the text of the message taken back
};

// The live, not yet transcribed reply of a running turn.
struct StreamSnap {
  std::string Text;
  bool TextCommentary = false;
  std::string Thought;
  std::string Tool;
  int64_t ThoughtAt = 0;
  int64_t ThoughtMs = 0;
  bool Empty() const { return Text.empty() && Thought.empty() && Tool.empty(); }
  bool operator==(const StreamSnap&) const = default;
};

struct CheckStep {
  std::string ID;
  std::string Title;
  std::string Level;
  std::string Status;
  std::string Note;
  bool operator==(const CheckStep&) const = default;
};

// A button of a check card.
struct CheckAction {
  std::string Label;
  std::string Action;  // the word sent back to the check endpoint
  bool operator==(const CheckAction&) const = default;
};

// An agent's install and login card.
struct CheckCard {
  std::string Kind;
  std::string Name;
  std::string Icon;
  std::string Summary;
  bool Installed = false;
  bool LoggedIn = false;
  bool Disabled = false;
  std::string Status;
  std::string InstallCmd;
  std::vector<CheckStep> Steps;
  std::vector<agent::CheckAction> Actions;
  jsx::Value CLI;     // the agent program's update record; absent when none
  jsx::Object Extra;  // omitted when empty
  bool operator==(const CheckCard& o) const {
    return Kind == o.Kind && Name == o.Name && Icon == o.Icon && Summary == o.Summary &&
           Installed == o.Installed && LoggedIn == o.LoggedIn && Disabled == o.Disabled &&
           Status == o.Status && InstallCmd == o.InstallCmd && Steps == o.Steps && Actions == o.Actions &&
           CLI == o.CLI && jsx::Value(Extra.Clone()) == jsx::Value(o.Extra.Clone());
  }
};

// A session found in the agent's own files that can be imported.
struct DiscoveredSession {
  std::string Session;
  std::string Agent;
  std::string Title;
  std::string Workspace;
  std::string Group;
  std::string Source;
  double UpdatedAt = 0;
  bool Imported = false;
  bool Pinned = false;
  bool operator==(const DiscoveredSession&) const = default;
};

// Each member absent when not to be changed.
struct ModelConfigReq {
  std::optional<std::string> Model;
  std::optional<std::string> Effort;
  std::optional<bool> Fast;
};

struct ModelConfigRes {
  std::string Model;
  std::string Effort;
  bool Fast = false;
};

struct RecordImageSource {
  std::string LocalPath;
  std::string Mime;
};

jsx::ObjectPtr ToJSON(const QueuedMsg& m);
jsx::ObjectPtr ToJSON(const QueueState& q);
jsx::ObjectPtr ToJSON(const StreamSnap& s);
jsx::ObjectPtr ToJSON(const CheckStep& s);
jsx::ObjectPtr ToJSON(const CheckAction& a);
jsx::ObjectPtr ToJSON(const CheckCard& c);
jsx::ObjectPtr ToJSON(const DiscoveredSession& d);
// Appends the JSON text `jsx::Marshal` writes for `ToJSON` (d), for lists of
// thousands; false, appending nothing, when `UpdatedAt` is not finite (which
// `Marshal` refuses).
bool AppendJSON(std::string& out, const DiscoveredSession& d);

// What `ReadNew` and `SubagentPage` answer when following a transcript.
struct Follow {
  std::vector<transcript::Item> items;
  int64_t end = 0;
  bool reset = false;  // the file was replaced; the client reloads
};

struct ItemRef {
  std::string tool;    // item id
  int64_t offset = 0;
};

struct ImageBytes {
  std::string bytes;
  std::string mime;
};

// A provider whose transcripts lie one file per session in project folders
// under one root, which the conversation index scans.
class ProjectDirIndexProvider {
 public:
  virtual ~ProjectDirIndexProvider() = default;
  virtual std::string RecordProjectsRoot() = 0;
};

// A session's conversation history; without it the service reads the
// transcript file itself.
class HistoryProvider {
 public:
  virtual ~HistoryProvider() = default;
  virtual std::string MentionBytes(const Ctx& ctx, std::string_view session) = 0;
  virtual ItemRef Origin(const Ctx& ctx, std::string_view session, std::string_view child) = 0;
  // Only the line number before the dot of `itemID` is used; errors
  // "会话记录不存在" and "图片不存在".
  [[nodiscard]] virtual Result<ImageBytes> ReadImage(const Ctx& ctx, std::string_view session,
                                                     std::string_view itemID, int index) = 0;
  [[nodiscard]] virtual Result<Follow> ReadNew(const Ctx& ctx, std::string_view session, int64_t offset) = 0;
  // A negative `before` reads from the end; a limit of 0 or less is 200.
  [[nodiscard]] virtual Result<transcript::Page> ReadPage(const Ctx& ctx, std::string_view session,
                                                          int64_t before, int limit) = 0;
  // A count of 0 or less is 3.
  virtual std::vector<transcript::Item> RecentItems(const Ctx& ctx, std::string_view session, int count) = 0;
  // `after` below 0: a page before `before`; else the items after `after`.
  // A missing subagent is the error "子代理不存在".
  struct SubPage {
    transcript::Page page;
    int64_t end = 0;
    bool reset = false;
  };
  [[nodiscard]] virtual Result<SubPage> SubagentPage(const Ctx& ctx, std::string_view session,
                                                     std::string_view agent, int64_t before, int64_t after) = 0;
  virtual std::vector<transcript::Agent> Subagents(const Ctx& ctx, std::string_view session) = 0;
  [[nodiscard]] virtual Result<std::vector<transcript::Edit>> TurnEdits(const Ctx& ctx, std::string_view session,
                                                                        std::string_view agent, int64_t from,
                                                                        int64_t to) = 0;
};

// The live reply stream and the send queue.
class LiveStreamProvider {
 public:
  virtual ~LiveStreamProvider() = default;
  virtual void ClearFlushedStream(std::string_view session, std::string_view lastText, bool toolSeen) = 0;
  virtual agent::QueueState QueueState(std::string_view session) = 0;
  // `sendNow` false takes a queued message back; true hands it over at once.
  virtual Outcome<UnqueueRes> Requeue(const Ctx& ctx, std::string_view session, std::string_view id,
                                      std::string_view text, bool sendNow) = 0;
  virtual std::optional<agent::StreamSnap> StreamSnap(std::string_view session) = 0;
};

// Keys and answers that name the request they answer (the `Request` of the
// row's ask): one that is no longer pending is refused, never applied to the
// next one.
class NamedAnswerProvider {
 public:
  virtual ~NamedAnswerProvider() = default;
  virtual MaybeFail KeyFor(const Ctx& ctx, std::string_view session, std::string_view key,
                           std::string_view request) = 0;
  virtual MaybeFail AnswerFor(const Ctx& ctx, std::string_view session, std::string_view request,
                              std::string_view tool, const jsx::Value& answers) = 0;
};

// A dialog the agent shows on the computer.
class DialogProvider {
 public:
  virtual ~DialogProvider() = default;
  virtual MaybeFail Choose(const Ctx& ctx, std::string_view session, int option, std::string_view sign) = 0;
  virtual Outcome<jsx::Value> Dialog(const Ctx& ctx, std::string_view session) = 0;
};

// The install and login card and its actions ("check", "install", "login",
// "refresh", "logout").
class CheckProvider {
 public:
  virtual ~CheckProvider() = default;
  virtual Outcome<agent::CheckCard> CheckAction(const Ctx& ctx, std::string_view action) = 0;
  virtual agent::CheckCard CheckCard(const Ctx& ctx) = 0;
};

// `CheckAction` with a login open mode ("system" or "remote").
class LoginModeProvider {
 public:
  virtual ~LoginModeProvider() = default;
  virtual Outcome<agent::CheckCard> CheckActionWithMode(const Ctx& ctx, std::string_view action,
                                                        std::string_view mode) = 0;
};

class ForceCheckProvider {
 public:
  virtual ~ForceCheckProvider() = default;
  // Re-reads the login state now; true when it changed.
  virtual bool ForceRefreshAuth(const Ctx& ctx) = 0;
};

class PassiveCheckProvider {
 public:
  virtual ~PassiveCheckProvider() = default;
  // A card built without running any check.
  virtual agent::CheckCard PassiveCheckCard() = 0;
};

class DiscoverProvider {
 public:
  virtual ~DiscoverProvider() = default;
  [[nodiscard]] virtual Result<std::vector<DiscoveredSession>> Discover(const Ctx& ctx) = 0;
};

class ModelConfigProvider {
 public:
  virtual ~ModelConfigProvider() = default;
  virtual Outcome<ModelConfigRes> SetModelConfig(const Ctx& ctx, std::string_view session,
                                                 const ModelConfigReq& req) = 0;
};

class DisconnectableProvider {
 public:
  virtual ~DisconnectableProvider() = default;
  // Ends the agent's processes and connections (4-second deadline).
  virtual void Disconnect(const Ctx& ctx) = 0;
};

// The label of the dialog option chosen last, "" when none.
class LastChosenLabelProvider {
 public:
  virtual ~LastChosenLabelProvider() = default;
  virtual std::string LastChosenLabel(std::string_view session) = 0;
};

// Drops the cached model list, so the next listing asks the program again.
class ModelCacheInvalidator {
 public:
  virtual ~ModelCacheInvalidator() = default;
  virtual void InvalidateModels() = 0;
};

class DisplayNameProvider {
 public:
  virtual ~DisplayNameProvider() = default;
  virtual std::string DisplayName() = 0;
};

class ImportPolicyProvider {
 public:
  virtual ~ImportPolicyProvider() = default;
  virtual bool DefaultSkipPermissions() = 0;
};

class SessionDeleter {
 public:
  virtual ~SessionDeleter() = default;
  // Moves the agent's records of the session to the trash; true when files
  // were removed.
  [[nodiscard]] virtual Result<bool> DeleteSessionFiles(const Ctx& ctx, std::string_view session,
                                                        std::string_view workspace) = 0;
};

class RecordImageProber {
 public:
  virtual ~RecordImageProber() = default;
  [[nodiscard]] virtual Result<RecordImageSource> ProbeImage(const Ctx& ctx, std::string_view session,
                                                             std::string_view itemID, int index) = 0;
};

}  // namespace vesk::agent
