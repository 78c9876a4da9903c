#include "claude/permission.h"

#include <chrono>

#include "agent/answers.h"
#include "base/strings.h"

namespace vesk::claude {

namespace {

double nowMs() {
  using namespace std::chrono;
  return static_cast<double>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

std::string text(const jsx::Value& obj, std::string_view key) {
  const std::string* s = jsx::Get(obj, key).AsString();
  return s ? *s : std::string();
}

std::string firstNonBlank(std::initializer_list<std::string> candidates) {
  for (const std::string& c : candidates) {
    std::string_view t = TrimSpace(c);
    if (!t.empty()) return std::string(t);
  }
  return {};
}

}  // namespace

std::string_view KindName(PendingKind k) {
  switch (k) {
    case PendingKind::kPermission:
      return "permission";
    case PendingKind::kPlan:
      return "plan";
    case PendingKind::kQuestion:
      return "question";
  }
  return "permission";
}

bool decodeCanUseTool(const jsx::Value& r, CanUseToolRequest& out) {
  if (!r.AsObject()) return false;
  out.subtype = text(r, "subtype");
  out.tool_name = text(r, "tool_name");
  out.input = jsx::Get(r, "input");
  out.tool_use_id = text(r, "tool_use_id");
  out.blocked_path = text(r, "blocked_path");
  out.decision_reason = text(r, "decision_reason");
  out.mcp_server = text(r, "mcp_server");
  out.agent_id = text(r, "agent_id");
  out.title = text(r, "title");
  out.description = text(r, "description");
  return true;
}

std::string strField(const jsx::Value& obj, std::string_view key) {
  const std::string* s = jsx::Get(obj, key).AsString();
  return s ? std::string(TrimSpace(*s)) : std::string();
}

ParsedQuestions parseAskUserQuestions(const jsx::Value& input) {
  ParsedQuestions out;
  const jsx::List* list = jsx::Get(input, "questions").AsList();
  if (!list || list->empty()) return out;
  jsx::List encoded;
  for (const jsx::Value& q : *list) {
    if (!q.AsObject()) return ParsedQuestions{};
    QuizQuestion qq;
    qq.question = text(q, "question");
    qq.header = text(q, "header");
    if (const bool* b = jsx::Get(q, "multiSelect").AsBool()) qq.multiSelect = *b;
    if (const bool* b = jsx::Get(q, "allowOther").AsBool()) qq.allowOther = *b;
    auto enc = jsx::Obj({{"question", qq.question}});
    if (!qq.header.empty()) enc->Set("header", qq.header);
    if (qq.multiSelect) enc->Set("multiSelect", true);
    if (qq.allowOther) enc->Set("allowOther", *qq.allowOther);
    jsx::List opts;
    if (const jsx::List* ol = jsx::Get(q, "options").AsList()) {
      for (const jsx::Value& o : *ol) {
        QuizOption qo{.label = text(o, "label"), .description = text(o, "description")};
        auto eo = jsx::Obj({{"label", qo.label}});
        if (!qo.description.empty()) eo->Set("description", qo.description);
        opts.push_back(eo);
        qq.options.push_back(std::move(qo));
      }
    }
    enc->Set("options", std::move(opts));
    encoded.push_back(enc);
    out.questions.push_back(std::move(qq));
  }
  out.encoded = std::move(encoded);
  out.ok = true;
  return out;
}

std::string extractToolCommand(const jsx::Value& input, const CanUseToolRequest& req) {
  return firstNonBlank({text(input, "command"), text(input, "cmd"), text(input, "file_path"), text(input, "path"),
                        req.blocked_path, text(input, "description"), req.description, req.title,
                        req.decision_reason});
}

PendingRequest ParseCanUseTool(std::string_view requestID, const CanUseToolRequest& req) {
  PendingRequest p;
  p.At = nowMs();
  p.RawInput = req.input.IsAbsent() ? jsx::Value(jsx::NewObject()) : req.input;
  p.RequestID = std::string(requestID);
  p.ToolUseID = req.tool_use_id;
  p.ToolName = req.tool_name;
  const jsx::Value input = req.input.AsObject() ? req.input : jsx::Value(jsx::NewObject());
  if (p.ToolName == "ExitPlanMode") {
    p.Kind = PendingKind::kPlan;
    p.Command = firstNonBlank({text(input, "plan"), req.description, req.title});
    if (p.Command.empty()) p.Command = "确认退出规划模式并开始执行";
    return p;
  }
  if (p.ToolName == "AskUserQuestion") {
    ParsedQuestions q = parseAskUserQuestions(input);
    if (q.ok) {
      p.Kind = PendingKind::kQuestion;
      p.Questions = std::move(q.questions);
      p.QuestionsJSON = std::move(q.encoded);
      return p;
    }
  }
  p.Command = extractToolCommand(input, req);
  if (p.ToolName.empty()) p.ToolName = "Tool";
  return p;
}

jsx::ObjectPtr BuildAllow(const PendingRequest& p) {
  jsx::Value input = p.RawInput.IsAbsent() ? jsx::Value(jsx::NewObject()) : p.RawInput;
  auto out = jsx::Obj({{"behavior", "allow"}, {"updatedInput", input}});
  if (!p.ToolUseID.empty()) out->Set("toolUseID", p.ToolUseID);
  return out;
}

QuestionAllow BuildQuestionAllow(const PendingRequest* p, const jsx::Value& answers) {
  if (!p || p->Kind != PendingKind::kQuestion || p->Questions.empty()) return {nullptr, "这道题已经回答过或已取消"};
  if (p->QuestionsJSON.IsAbsent()) return {nullptr, "题目格式不正确"};
  agent::Validated v = agent::ValidateAnswers(p->QuestionsJSON, answers);
  if (!v.msg.empty()) return {nullptr, v.msg};
  auto map = jsx::NewObject();
  for (size_t i = 0; i < p->Questions.size() && i < v.items.size(); ++i) {
    const QuizQuestion& q = p->Questions[i];
    const agent::AnswerItem& a = v.items[i];
    std::string key = q.question.empty() ? q.header : q.question;
    const int n = static_cast<int>(q.options.size());
    if (q.multiSelect) {
      std::string joined;
      auto add = [&](const std::string& s) {
        if (!joined.empty()) joined += ", ";
        joined += s;
      };
      for (int pick : a.Picks)
        if (pick >= 0 && pick < n) add(q.options[pick].label);
      if (a.HasT && !a.Text.empty()) add(a.Text);
      map->Set(key, joined);
    } else if (a.HasT) {
      map->Set(key, a.Text);
    } else if (a.HasP && a.Pick >= 0 && a.Pick < n) {
      map->Set(key, q.options[a.Pick].label);
    }
  }
  auto input = jsx::NewObject();
  if (jsx::Object* o = p->RawInput.AsObject()) input = o->Clone();
  if (!input->Has("questions")) input->Set("questions", p->QuestionsJSON);
  input->Set("answers", map);
  auto out = jsx::Obj({{"behavior", "allow"}, {"updatedInput", input}});
  if (!p->ToolUseID.empty()) out->Set("toolUseID", p->ToolUseID);
  return {out, {}};
}

jsx::ObjectPtr BuildDeny(std::string_view toolUseID, bool closing) {
  auto out = jsx::Obj({{"behavior", "deny"},
                       {"message", closing ? "会话已关闭" : "用户拒绝了本次操作"},
                       {"interrupt", closing}});
  if (!toolUseID.empty()) out->Set("toolUseID", std::string(toolUseID));
  return out;
}

jsx::ObjectPtr BuildDeny(const PendingRequest& p, bool closing) { return BuildDeny(p.ToolUseID, closing); }

}  // namespace vesk::claude
