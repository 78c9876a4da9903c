// The contract every agent back end (Claude Code, Codex, Antigravity,
// CodeBuddy, ACP agents) fulfils towards the service, and the records that
// travel through it. Optional capabilities are in agent/caps.h.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/ctx.h"
#include "agent/fail.h"
#include "base/error.h"
#include "commands/commands.h"
#include "commands/models.h"
#include "jsx/jsx.h"
#include "sessions/list.h"
#include "usage/usage.h"

namespace vesk::agent {

// Capability flags of an agent kind, shown on every row and agent entry.
struct Caps {
  bool Fernhop = false;
  bool Attach = false;
  bool Queue = false;
  bool Dialog = false;
  bool Repo = false;
  bool Compact = false;
  bool Shell = false;
  bool PromptOnCreate = false;
  bool Search = false;         // omitted when false
  std::string OpenOnHost;      // omitted when empty
  std::string TrustNote;       // omitted when empty
  bool DisabledAgent = false;  // omitted when false
  bool operator==(const Caps&) const = default;
};

// One entry of the new-session agent list.
struct Info {
  std::string Kind;  // an Info with an empty kind is left out of the list
  std::string Name;
  std::string Icon;
  bool CanCreate = false;
  std::string CantCreateWhy;
  std::string CreateNote;
  bool NeedsFirstPrompt = false;
  agent::Caps Caps;
  bool operator==(const Info&) const = default;
};

// Which queue actions the composer offers now.
struct QueueKeys {
  bool TakeBack = false;
  bool SendNow = false;
  bool operator==(const QueueKeys&) const = default;
};

// A pending question or permission request.
struct Ask {
  bool Async = false;
  std::string Tool;
  std::string Command;
  jsx::Value Questions;  // the question list as the agent sent it
  std::string ToolUseID;
  std::string Agent;
  double At = 0;  // Unix ms
  // What names the step in the page as its step list does ("写入 hello.py"):
  // StepInput of the tool's input; absent when the agent does not say.
  jsx::Value Input;
  // The id keys and answers may name to answer exactly this request; empty
  // when the agent has none.
  std::string Request;
  int Pending = 0;  // requests waiting, this one included; 0 = not counted
  bool operator==(const Ask&) const = default;
};

// The text members of a tool's input, each cut to a few hundred bytes: enough
// to name the step, while a file's content or a patch does not ride along in
// every overview. Absent when the input is no object or holds no text.
jsx::Value StepInput(const jsx::Value& input);

// A provider's view of one session for the overview; the service copies it
// field by field into its row.
struct RowData {
  std::string Key;
  std::string Session;
  std::optional<int64_t> Pid;
  std::string Title;
  std::string Folder;
  std::string Workspace;
  std::string Branch;
  bool Hidden = false;
  double At = 0;
  double Made = 0;
  bool Live = false;
  std::string Status;  // "idle", "busy" or "waiting"
  std::string WaitingFor;
  std::optional<agent::Ask> Ask;
  bool Compacting = false;
  bool Ended = false;
  std::string Stopped;
  uint64_t StoppedSeq = 0;
  bool Compacted = false;
  double CompactedAt = 0;
  std::string Dialog;
  std::vector<std::string> Agents;
  bool CanType = false;
  std::string CantTypeWhy;
  std::optional<QueueKeys> Queue;
  bool CanOpen = false;
  bool Opening = false;
  std::optional<usage::Usage> Usage;
  std::string Agent;
  agent::Caps Caps;
  std::string Plan;
  bool Planned = false;
};

// Compact view of every overview row, of all providers.
struct RowSnapshot {
  std::string Session;
  std::string Title;
  std::string Agent;
  std::string Workspace;
  bool Live = false;
  std::string Status;
  std::string Stopped;
  bool Ended = false;
  bool Compacted = false;
  bool Reported = false;
  double At = 0;
  bool Fernhop = false;
};

// An agent process waiting for the user to trust its folder.
struct TrustData {
  int64_t Pid = 0;
  std::string Folder;
  std::string Workspace;
  std::string Parent;
  std::string Agent;
  agent::Caps Caps;
};

// The result of a trust decision.
struct TrustRes {
  bool OK = false;
  std::string Session;
  std::string Problem;
};

// What `Trust` answers when it succeeds: whether this provider handled the
// process at all, and the result when it did.
struct TrustAnswer {
  bool handled = false;
  TrustRes res;
};

struct CreateReq {
  std::string Workspace;
  std::string Parent;
  std::string Prompt;
  std::string Name;
  std::string Model;
  std::string Effort;
  bool Fast = false;
  std::string SkipPermissions;  // see `SkipsPermissions`
  bool Admin = false;           // admin socket or a peer host
};

// Whether a `SkipPermissions` text lets the agent run without permission
// prompts: trimmed and lower-cased, "false" and "0" keep them (and, with
// `alsoNo`, "no"); anything else, the empty text included, skips them.
bool SkipsPermissions(std::string_view text, bool alsoNo = false);

struct CreateRes {
  std::string Session;
  std::string Problem;
  std::string Model;
  std::string Effort;
  int64_t TrustPid = 0;
  std::string TrustMsg;
};

// One piece of a message.
struct Part {
  std::string Text;
  std::string Image;
  bool operator==(const Part&) const = default;
};

struct SendMsg {
  std::string Text;
  std::vector<Part> Parts;
  bool Now = false;
  bool Force = false;
  bool Admin = false;
};

struct SendRes {
  std::string Text;
  bool Queued = false;
  bool HasQueued = false;
  std::string ID;
};

struct NoticeAct {
  std::string Label;
  std::string API;
  bool operator==(const NoticeAct&) const = default;
};

// A banner of the overview.
struct Notice {
  std::string ID;
  std::string Scope;
  std::string Level;
  std::string Icon;
  std::string Text;
  bool Busy = false;
  std::optional<NoticeAct> Act;
  bool operator==(const Notice&) const = default;
};

// Running work that was interrupted.
struct Gone {
  std::string Session;
  std::string Title;
  std::string Body;
  bool operator==(const Gone&) const = default;
};

// State of the link to the host app.
struct LinkInfo {
  std::string State;
  std::string Why;
  int64_t Since = 0;
  bool Long = false;
};

// The rows of one provider and the processes waiting for a trust decision.
struct Collected {
  std::vector<RowData> rows;
  std::vector<TrustData> trust;
};

// JSON forms with the members' omission rules.
jsx::ObjectPtr ToJSON(const Caps& c);
jsx::ObjectPtr ToJSON(const Info& i);
jsx::ObjectPtr ToJSON(const QueueKeys& q);
jsx::ObjectPtr ToJSON(const Ask& a);
jsx::ObjectPtr ToJSON(const Notice& n);
jsx::ObjectPtr ToJSON(const LinkInfo& l);
// The trust row the service lists: pid, folder, workspace, parent, agent, caps.
jsx::ObjectPtr ToJSON(const TrustData& t);

// The agent provider. Every operation may be called from many tasks at once
// (the service serialises per session only the actions that change a live
// agent), so each provider guards its own state. No exception crosses this
// interface: failures are `Fail`s, or plain errors for `Close`/`SyncTitle`.
class Provider {
 public:
  using TitleOf = std::function<std::string(std::string_view session)>;

  virtual ~Provider() = default;

  // 1. Delivers the user's answers to the session's pending question.
  virtual MaybeFail Answer(const Ctx& ctx, std::string_view session, std::string_view tool,
                           const jsx::Value& answers) = 0;
  // 2. Titles of this provider's sessions whose turn runs (the session id
  // where `title` gives the empty text).
  virtual std::vector<std::string> BusyTitles(const TitleOf& title) = 0;
  // 3. Refuses archiving, shelving or deleting the session.
  virtual MaybeFail CanArchive(const sessions::Item& item) = 0;
  // 4. Whether the idle-sleep pass may close the session's live process now.
  virtual bool CanSleep(const sessions::Item& item, const RowData& row) = 0;
  // 5. Per-session flags.
  virtual agent::Caps CapsFor(std::string_view session) = 0;
  // 6. Ends the live process, keeping the history; nothing running is fine.
  [[nodiscard]] virtual Status Close(const Ctx& ctx, const sessions::Item& item) = 0;
  // 7. One row per non-archived session of this kind, plus trust waiters.
  virtual Collected Collect(const Ctx& ctx, const std::vector<sessions::Item>& all) = 0;
  // 8. Slash commands of a session run in `dir`.
  virtual std::vector<commands::Command> Commands(const Ctx& ctx, std::string_view session,
                                                  std::string_view dir) = 0;
  // 9. Starts a new session.
  virtual Outcome<CreateRes> Create(const Ctx& ctx, const CreateReq& req) = 0;
  // 10. Whether a live process or connection exists for the session.
  virtual bool HasLive(std::string_view session) = 0;
  // 11. The agent's entry of the new-session list.
  virtual agent::Info Info(const Ctx& ctx) = 0;
  // 12. "enter" approves, "esc" denies or interrupts; others are 400 "不支持的按键".
  virtual MaybeFail Key(const Ctx& ctx, std::string_view session, std::string_view key) = 0;
  // 13. The provider's kind: non-empty and unique.
  virtual std::string Kind() = 0;
  // 14. Model choices; none leaves the kind out (e.g. the program is missing).
  virtual std::optional<commands::Models> Models(const Ctx& ctx) = 0;
  // 15. Banners for the overview, given every row.
  virtual std::vector<Notice> Notices(const std::vector<RowSnapshot>& rows) = 0;
  // 16. After the archive state was saved and `Close` ran.
  virtual void OnArchive(const Ctx& ctx, const sessions::Item& item) = 0;
  // 17. Before an archived session is restored; a Fail refuses the restore.
  virtual MaybeFail OnUnarchive(const Ctx& ctx, const sessions::Item& item) = 0;
  // 18. Starts or resumes the live process.
  virtual MaybeFail Open(const Ctx& ctx, const sessions::Item& item, bool front) = 0;
  // 19. Account quotas, given this provider's rows of the current build.
  virtual std::vector<usage::ProviderQuota> Quotas(const Ctx& ctx, const std::vector<RowData>& rows) = 0;
  // 20. The quota that applies to one row.
  virtual std::optional<usage::ProviderQuota> RowQuota(const RowData& row,
                                                       const std::vector<usage::ProviderQuota>& quotas) = 0;
  // 21. Delivers (or queues) a message.
  virtual Outcome<SendRes> Send(const Ctx& ctx, std::string_view session, const SendMsg& msg) = 0;
  // 22. Once at service stop, under a 4-second deadline.
  virtual void Shutdown(const Ctx& ctx) = 0;
  // 23. Interrupted work, given every row.
  virtual std::vector<Gone> StepLost(const std::vector<RowSnapshot>& rows) = 0;
  // 24. Writes a new title into the agent's own records.
  [[nodiscard]] virtual Status SyncTitle(std::string_view session, std::string_view workspace,
                                         std::string_view title) = 0;
  // 25. A trust decision for a waiting process.
  virtual Outcome<TrustAnswer> Trust(const Ctx& ctx, int64_t pid, bool trust) = 0;
  // 26. Whether the text has the form of this provider's session ids.
  virtual bool ValidID(std::string_view id) = 0;
  // 27. Once after start (and on re-enabling the kind).
  virtual void Warmup(bool hasSessions) = 0;
};

// The optional capability `Cap` of a provider, or null. Capabilities are
// separate interfaces that a provider class also derives from.
template <class Cap>
Cap* As(Provider* p) {
  return dynamic_cast<Cap*>(p);
}
template <class Cap>
Cap* As(Provider& p) {
  return dynamic_cast<Cap*>(&p);
}

}  // namespace vesk::agent
