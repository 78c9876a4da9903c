#include "codex/protocol.h"

namespace vesk::codex {

namespace {

std::string str(const jsx::Value& v, std::string_view key) {
  const auto* s = jsx::Get(v, key).AsString();
  return s ? *s : std::string();
}

std::optional<int64_t> int64Of(const jsx::Value& v, std::string_view key) {
  const jsx::Value& m = jsx::Get(v, key);
  if (m.IsAbsent() || m.kind() == jsx::Value::Kind::kBool || m.AsString()) return std::nullopt;
  double d = jsx::Num(m);
  if (d != d) return std::nullopt;
  return static_cast<int64_t>(d);
}

// The exact text of each member of `raw` that the record keeps unparsed.
struct RawMembers {
  std::vector<jsonrpc::RawMember> members;
  RawJSON get(std::string_view key) const {
    auto m = jsonrpc::Member(members, key);
    return m ? std::string(*m) : std::string();
  }
};

UserInput userInputOf(const jsx::Value& v) {
  if (const auto* s = v.AsString()) return UserInput{.type = "text", .text = *s};
  return UserInput{str(v, "type"),     str(v, "text"), str(v, "url"),  str(v, "fileId"),
                   str(v, "imageRef"), str(v, "path"), str(v, "name"), str(v, "detail")};
}

PatchChangeKind kindOf(const jsx::Value& v) {
  // Older app-servers sent the kind as a bare word.
  if (const auto* s = v.AsString()) return {.Type = *s};
  return {str(v, "type"), str(v, "move_path"), str(v, "movePath")};
}

ThreadItem itemOf(const jsx::Value& v, const RawMembers& raw) {
  ThreadItem it;
  it.Type = str(v, "type");
  it.ID = str(v, "id");
  it.ClientID = str(v, "clientId");
  if (const auto* l = jsx::Get(v, "content").AsList())
    for (const auto& e : *l) it.Content.push_back(userInputOf(e));
  if (const auto* l = jsx::Get(v, "fragments").AsList())
    for (const auto& e : *l) it.Fragments.push_back({str(e, "hookRunId"), str(e, "text")});
  it.Text = str(v, "text");
  it.Phase = str(v, "phase");
  it.Delivery = str(v, "delivery");
  it.Questions = raw.get("questions");
  it.Summary = raw.get("summary");
  it.RawBody = raw.get("rawContent");
  it.Command = str(v, "command");
  it.Cwd = str(v, "cwd");
  it.Status = str(v, "status");
  it.AggregatedOutput = str(v, "aggregatedOutput");
  it.ExitCode = int64Of(v, "exitCode");
  it.DurationMs = int64Of(v, "durationMs");
  if (const auto* l = jsx::Get(v, "commandActions").AsList())
    for (const auto& e : *l)
      it.CommandActions.push_back(
          {str(e, "type"), str(e, "command"), str(e, "name"), str(e, "path"), str(e, "query")});
  if (const auto* l = jsx::Get(v, "changes").AsList())
    for (const auto& e : *l)
      it.Changes.push_back({str(e, "path"), kindOf(jsx::Get(e, "kind")), str(e, "diff")});
  it.Server = str(v, "server");
  it.Tool = str(v, "tool");
  it.Name = str(v, "name");
  it.Arguments = raw.get("arguments");
  it.Result = raw.get("result");
  it.Output = raw.get("output");
  it.ContentItems = raw.get("contentItems");
  it.Error = raw.get("error");
  if (const auto* b = jsx::Get(v, "success").AsBool()) it.Success = *b;
  it.Query = str(v, "query");
  if (const jsx::Value& a = jsx::Get(v, "action"); a.AsObject())
    it.Action = WebSearchAction{str(a, "type"), str(a, "query"), StringsOf(jsx::Get(a, "queries")),
                                str(a, "url"), str(a, "pattern")};
  it.Path = str(v, "path");
  it.SavedPath = str(v, "savedPath");
  it.RevisedPrompt = str(v, "revisedPrompt");
  it.Prompt = str(v, "prompt");
  it.Model = str(v, "model");
  it.ReasoningEffort = str(v, "reasoningEffort");
  it.ReceiverThreadIDs = StringsOf(jsx::Get(v, "receiverThreadIds"));
  it.AgentThreadID = str(v, "agentThreadId");
  it.AgentsStates = raw.get("agentsStates");
  it.Review = str(v, "review");
  return it;
}

Result<RawMembers> membersOf(std::string_view raw) {
  auto m = TRY(jsonrpc::ObjectMembers(raw));
  return RawMembers{std::move(m)};
}

}  // namespace

std::string TargetMovePath(const PatchChangeKind& kind) {
  std::string a(jsx::Trim(kind.MovePathSnake));
  if (!a.empty()) return a;
  return std::string(jsx::Trim(kind.MovePath));
}

std::vector<std::string> StringsOf(const jsx::Value& v) {
  std::vector<std::string> out;
  if (const auto* l = v.AsList())
    for (const auto& e : *l)
      if (const auto* s = e.AsString()) out.push_back(*s);
  return out;
}

Result<ThreadItem> DecodeThreadItem(std::string_view raw) {
  RawMembers members = TRY(membersOf(raw));
  jsx::Value v = TRY(jsx::Decode(raw));
  return itemOf(v, members);
}

Result<Turn> DecodeTurn(std::string_view raw) {
  RawMembers members = TRY(membersOf(raw));
  jsx::Value v = TRY(jsx::Decode(raw));
  Turn t;
  t.id = str(v, "id");
  t.status = str(v, "status");
  t.startedAt = int64Of(v, "startedAt");
  t.completedAt = int64Of(v, "completedAt");
  t.durationMs = int64Of(v, "durationMs");
  t.itemsView = str(v, "itemsView");
  if (const jsx::Value& e = jsx::Get(v, "error"); e.AsObject())
    t.error = TurnError{str(e, "message"), str(e, "additionalDetails"),
                        jsx::Marshal(jsx::Get(e, "codexErrorInfo")).value_or("")};
  if (auto items = members.get("items"); !items.empty())
    if (auto list = jsonrpc::ListElements(items))
      for (std::string_view e : *list)
        if (auto item = DecodeThreadItem(e)) t.items.push_back(std::move(*item));
  return t;
}

std::vector<TurnPlanStep> DecodePlan(const jsx::Value& v) {
  std::vector<TurnPlanStep> out;
  if (const auto* l = v.AsList())
    for (const auto& e : *l) out.push_back({str(e, "step"), str(e, "status")});
  return out;
}

}  // namespace vesk::codex
