/*
 * Turns raw JSON params of app-server requests into records, and turns the user's decision back
 * into a response. The parsers return null for params they cannot use; otherwise they hand out a
 * shared pointer to a const record, so it does not change while it waits. A reply needs just that
 * record: RPCID ties the response to its request, and Method picks the shape of the response. For
 * question sets, Questions[i] is what is shown and fields[i] is how its answer is sent, so the two
 * lists must stay in step. No state is kept here between calls.
 */
#include "codex/pending.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>

#include <fmt/format.h>

namespace vesk::codex {

namespace {

double nowMs() {
  using namespace std::chrono;
  // Wall-clock time, so it can jump when the system clock is set; a double holds millisecond
  // counts of this size exactly.
  return double(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

std::string str(const jsx::Value& v, std::string_view key) {
  // A missing key and a value that is not a string both come back as empty, so callers test for
  // empty alone.
  const auto* s = jsx::Get(v, key).AsString();
  return s ? *s : std::string();
}
std::string trimmed(const jsx::Value& v, std::string_view key) {
  return std::string(jsx::Trim(str(v, key)));
}
std::string firstOf(std::initializer_list<std::string> texts) {
  for (const auto& t : texts)
    if (!t.empty()) return t;
  return "";
}

// Shown as the single option of a question that offers no choices. Its entry in OptionVals is the
// empty string, so this label is never sent as an answer.
constexpr std::string_view kOtherLabel = "其他（请输入）";

bool onlyKeys(const jsx::Object& o, std::initializer_list<std::string_view> keys) {
  // Missing keys are fine, extra ones are not: a key unknown here could widen a grant without the
  // user seeing it.
  for (const auto& k : o.Keys())
    if (std::find(keys.begin(), keys.end(), k) == keys.end()) return false;
  return true;
}
bool nullish(const jsx::Value& v) { return v.IsAbsent(); }

// One path of a file-system entry as the user reads it; none for a shape
// we do not know.
std::optional<std::string> entryPath(const jsx::Value& p) {
  const jsx::Object* o = p.AsObject();
  if (!o) return std::nullopt;
  const std::string type = str(p, "type");
  if (type == "path" && onlyKeys(*o, {"type", "path"}) && jsx::Get(p, "path").AsString())
    return str(p, "path");
  if (type == "glob_pattern" && onlyKeys(*o, {"type", "pattern"}) && jsx::Get(p, "pattern").AsString())
    return str(p, "pattern");
  if (type == "special" && onlyKeys(*o, {"type", "value"})) {
    const jsx::Value& v = jsx::Get(p, "value");
    const jsx::Object* vo = v.AsObject();
    if (!vo || !onlyKeys(*vo, {"kind", "subpath"}) || !jsx::Get(v, "kind").AsString()) return std::nullopt;
    std::string out = str(v, "kind");
    // For example, kind "tmp" with subpath "a" reads "tmp:a", and with an empty subpath just
    // "tmp".
    if (const auto* sub = jsx::Get(v, "subpath").AsString(); sub && !sub->empty()) out += ":" + *sub;
    return out;
  }
  return std::nullopt;
}

// The lines that tell the user what a permission request grants; none when
// the set holds anything we cannot show (it is then never granted).
std::optional<std::string> describePermissions(const jsx::Value& perms) {
  // An empty string and no value differ: the first is a known set that grants nothing worth a
  // line, the second a set that must not be granted. Network on plus read paths /a and /b gives
  // two lines, "网络访问" and "读取：/a、/b".
  const jsx::Object* o = perms.AsObject();
  if (!o || !onlyKeys(*o, {"fileSystem", "network"})) return std::nullopt;
  std::vector<std::string> lines;
  const jsx::Value& net = jsx::Get(perms, "network");
  if (!nullish(net)) {
    const jsx::Object* no = net.AsObject();
    if (!no || !onlyKeys(*no, {"enabled"})) return std::nullopt;
    const jsx::Value& en = jsx::Get(net, "enabled");
    // Something other than a boolean makes the whole set unknown, while false is known and simply
    // adds no line.
    if (!nullish(en) && !en.AsBool()) return std::nullopt;
    if (en.AsBool() && *en.AsBool()) lines.push_back("网络访问");
  }
  const jsx::Value& fsv = jsx::Get(perms, "fileSystem");
  if (!nullish(fsv)) {
    const jsx::Object* fo = fsv.AsObject();
    if (!fo || !onlyKeys(*fo, {"entries", "globScanMaxDepth", "read", "write"})) return std::nullopt;
    // A vector rather than a map, so the lines come out in this fixed order whatever order the
    // request used.
    std::vector<std::pair<std::string, std::vector<std::string>>> groups = {
        {"read", {}}, {"write", {}}, {"deny", {}}};
    // Returns false for an access word outside the three groups, which is how an entry with a
    // missing or new access value is caught below.
    auto add = [&](const std::string& access, std::string path) {
      for (auto& [a, paths] : groups)
        if (a == access) {
          paths.push_back(std::move(path));
          return true;
        }
      return false;
    };
    for (const char* key : {"read", "write"}) {
      const jsx::Value& l = jsx::Get(fsv, key);
      if (nullish(l)) continue;
      if (!l.AsList()) return std::nullopt;
      for (const auto& p : *l.AsList()) {
        if (!p.AsString()) return std::nullopt;
        // The result can be ignored because key is "read" or "write", and both groups exist.
        add(key, *p.AsString());
      }
    }
    const jsx::Value& entries = jsx::Get(fsv, "entries");
    if (!nullish(entries)) {
      if (!entries.AsList()) return std::nullopt;
      for (const auto& e : *entries.AsList()) {
        const jsx::Object* eo = e.AsObject();
        if (!eo || !onlyKeys(*eo, {"access", "path"})) return std::nullopt;
        auto path = entryPath(jsx::Get(e, "path"));
        if (!path || !add(str(e, "access"), *path)) return std::nullopt;
      }
    }
    const jsx::Value& depth = jsx::Get(fsv, "globScanMaxDepth");
    if (!nullish(depth) && !jsx::IsInteger(depth)) return std::nullopt;
    const std::map<std::string, std::string> words = {
        {"read", "读取"}, {"write", "写入"}, {"deny", "禁止访问"}};
    for (const auto& [access, paths] : groups) {
      if (paths.empty()) continue;
      // at() cannot throw here, since words has the same three keys as groups; a group added to
      // one must be added to the other.
      std::string line = words.at(access) + "：";
      for (size_t i = 0; i < paths.size(); ++i) line += (i ? "、" : "") + paths[i];
      lines.push_back(std::move(line));
    }
  }
  std::string out;
  for (const auto& l : lines) out += (out.empty() ? "" : "\n") + l;
  return out;
}

}  // namespace

std::shared_ptr<const PendingPerm> ParseApprovalRequest(std::string_view method,
                                                        std::string_view id,
                                                        std::string_view params) {
  auto v = jsx::Decode(params);
  if (!v || !v->AsObject()) return nullptr;
  auto p = std::make_shared<PendingPerm>();
  p->RPCID = std::string(id);
  p->Method = std::string(method);
  p->At = nowMs();
  const std::string threadId = trimmed(*v, "threadId");
  if (method == "item/commandExecution/requestApproval") {
    p->ThreadID = threadId;
    p->TurnID = str(*v, "turnId");
    p->ItemID = str(*v, "itemId");
    p->Tool = "Bash";
    // There is no fallback text here, so Command stays empty when the request gives neither a
    // command nor a reason.
    p->Command = firstOf({trimmed(*v, "command"), trimmed(*v, "reason")});
  } else if (method == "item/fileChange/requestApproval") {
    p->ThreadID = threadId;
    p->TurnID = str(*v, "turnId");
    p->ItemID = str(*v, "itemId");
    p->Tool = "Edit";
    p->Command = firstOf({trimmed(*v, "reason"), trimmed(*v, "grantRoot"), "修改文件"});
  } else if (method == "item/permissions/requestApproval") {
    p->ThreadID = threadId;
    p->TurnID = str(*v, "turnId");
    p->ItemID = str(*v, "itemId");
    p->Tool = "Permissions";
    p->Command = firstOf({trimmed(*v, "reason"), trimmed(*v, "cwd"), "申请额外系统或网络权限"});
    // Keeps the raw text of the set, which ReplyApproval decodes again to grant what was asked
    // for.
    if (auto members = jsonrpc::ObjectMembers(params))
      if (auto perms = jsonrpc::Member(*members, "permissions")) p->Permissions = std::string(*perms);
    // The user sees what is asked for; a set we cannot show is never granted.
    auto shown = describePermissions(jsx::Get(*v, "permissions"));
    // A set of unknown shape still yields a record, so the user can answer it, but ReplyApproval
    // then sends an empty grant even on accept.
    p->KnownPermissions = shown.has_value();
    if (shown && !shown->empty()) p->Command += "\n" + *shown;
  } else if (method == "execCommandApproval" || method == "applyPatchApproval") {
    // These two methods may name the thread as conversationId instead, and their TurnID is left
    // empty.
    p->ThreadID = firstOf({threadId, trimmed(*v, "conversationId")});
    p->ItemID = str(*v, "callId");
    if (method == "execCommandApproval") {
      std::string words;
      // Joined with plain spaces for display, so argument boundaries are lost: "-m" and "a b" read
      // as "-m a b".
      for (const auto& w : StringsOf(jsx::Get(*v, "command"))) words += (words.empty() ? "" : " ") + w;
      p->Tool = "Bash";
      p->Command = firstOf({words, trimmed(*v, "reason")});
    } else {
      p->Tool = "Edit";
      p->Command = firstOf({trimmed(*v, "reason"), trimmed(*v, "grantRoot"), "应用文件补丁"});
      // The emptiness test must come first, because front() on an empty container is undefined.
      if (const jsx::Object* files = jsx::Get(*v, "fileChanges").AsObject(); files && !files->empty())
        p->Path = files->entries().front().first;
    }
  } else {
    return nullptr;
  }
  // The id was trimmed above, so one made of blanks counts as missing too.
  if (p->ThreadID.empty()) return nullptr;
  return p;
}

std::shared_ptr<const PendingAsk> ParseUserInputRequest(std::string_view id,
                                                        std::string_view params) {
  auto v = jsx::Decode(params);
  if (!v || !v->AsObject()) return nullptr;
  const auto* qs = jsx::Get(*v, "questions").AsList();
  std::string threadId = str(*v, "threadId");
  if (threadId.empty() || !qs || qs->empty()) return nullptr;
  auto a = std::make_shared<PendingAsk>();
  a->RPCID = std::string(id);
  a->Method = std::string(kUserInputMethod);
  a->ThreadID = threadId;
  a->TurnID = str(*v, "turnId");
  a->ItemID = str(*v, "itemId");
  a->At = nowMs();
  int n = 0;
  for (const auto& q : *qs) {
    ++n;
    askField f;
    f.ID = str(q, "id");
    // The answer is sent back under this ID, so a question without one gets its position counted
    // from 1: the second becomes "q2".
    if (f.ID.empty()) f.ID = "q" + std::to_string(n);
    QuizQuestion qq;
    qq.Question = firstOf({trimmed(q, "question"), trimmed(q, "header"), "请回答"});
    qq.Header = trimmed(q, "header");
    qq.MultiSelect = jsx::Truthy(jsx::Get(q, "multiSelect"));
    f.MultiSelect = qq.MultiSelect;
    if (const auto* opts = jsx::Get(q, "options").AsList())
      for (const auto& o : *opts) {
        std::string label = trimmed(o, "label");
        // Skipped before either list grows, so a pick index means the same option in Options and
        // OptionVals.
        if (label.empty()) continue;
        qq.Options.push_back({label, trimmed(o, "description")});
        f.OptionVals.push_back(label);
      }
    // With no usable option the user has to type. The single blank value keeps the option count at
    // 1, matching what is shown, and FreeText lets ReplyAsk turn down a bare pick of it.
    if (qq.Options.empty()) {
      qq.Options.push_back({std::string(kOtherLabel), ""});
      f.OptionVals = {""};
      f.FreeText = true;
    }
    f.AllowOther = jsx::Truthy(jsx::Get(q, "isOther")) || f.FreeText;
    a->Questions.push_back(std::move(qq));
    a->fields.push_back(std::move(f));
  }
  // Built after the loop, when the questions are complete.
  a->QuestionsJSON = QuestionsJSON(a->Questions);
  return a;
}

std::shared_ptr<const PendingAsk> ParseElicitationRequest(std::string_view id,
                                                          std::string_view params) {
  auto v = jsx::Decode(params);
  if (!v || !v->AsObject()) return nullptr;
  std::string threadId = str(*v, "threadId"), mode = str(*v, "mode");
  const jsx::Object* props = jsx::Path(*v, {"requestedSchema", "properties"}).AsObject();
  // A missing mode is taken as a form; other modes, and a schema without properties, leave nothing
  // to ask.
  if (threadId.empty() || (!mode.empty() && mode != "form") || !props || props->empty())
    return nullptr;
  auto a = std::make_shared<PendingAsk>();
  a->RPCID = std::string(id);
  a->Method = std::string(kElicitationMethod);
  a->ThreadID = threadId;
  a->TurnID = str(*v, "turnId");
  a->ItemID = str(*v, "id");
  // Without an id, turn "t1" gives "elicit-t1".
  if (a->ItemID.empty()) a->ItemID = "elicit-" + a->TurnID;
  a->At = nowMs();
  std::vector<std::string> names = props->Keys();
  // Questions follow the byte order of the property names, not the order in the schema.
  std::sort(names.begin(), names.end());
  const std::string message = trimmed(*v, "message");
  for (const auto& name : names) {
    const jsx::Value& prop = props->Get(name);
    // Typed text is accepted for all form fields, even those with an enum. Designated initializers
    // must follow the order in which askField declares its members.
    askField f{.ID = name, .AllowOther = true};
    f.MultiSelect = str(prop, "type") == "array";
    const jsx::Value& items = jsx::Get(prop, "items");
    // An array lists its choices under items.enum; other types, and an array without items, are
    // looked up in the property's own enum.
    std::vector<std::string> values = StringsOf(
        f.MultiSelect && !items.IsAbsent() ? jsx::Get(items, "enum") : jsx::Get(prop, "enum"));
    // The message belongs to the whole form, so several untitled fields can show the same
    // question; Header, the property name, tells them apart.
    QuizQuestion q{.Question = firstOf({trimmed(prop, "title"), message, name}),
                   .Header = name,
                   .MultiSelect = f.MultiSelect};
    for (const auto& val : values) q.Options.push_back({val, ""});
    f.OptionVals = values;
    if (values.empty()) {
      q.Options.push_back({std::string(kOtherLabel), ""});
      f.OptionVals = {""};
      f.FreeText = true;
    }
    a->Questions.push_back(std::move(q));
    a->fields.push_back(std::move(f));
  }
  a->QuestionsJSON = QuestionsJSON(a->Questions);
  return a;
}

Status ReplyApproval(Client* client, const PendingPerm* perm, bool accept) {
  if (!client || !perm) return {};
  const std::string& m = perm->Method;
  if (m == "item/permissions/requestApproval") {
    // Refusal is expressed as an empty set. The grant starts out empty, so a refusal, an unknown
    // shape or text that fails to decode all grant nothing.
    jsx::Value granted = jsx::NewObject();
    if (accept && perm->KnownPermissions)
      if (auto v = jsx::Decode(perm->Permissions); v && !v->IsAbsent()) granted = *v;
    return client->RespondPermissions(perm->RPCID, granted, "turn");
  }
  const char* decision = nullptr;
  // The two methods without a slash in their names use a different pair of decision words from the
  // item methods.
  if (m == "execCommandApproval" || m == "applyPatchApproval")
    decision = accept ? "approved" : "denied";
  else
    decision = accept ? "accept" : "decline";
  return client->conn().Respond(
      perm->RPCID, jsx::Marshal(jsx::Obj({{"decision", decision}})).value_or("{}"));
}

std::string ReplyAsk(Client* client, const PendingAsk* ask, const jsx::Value& answers) {
  if (!client || !ask) return "";
  // Built in the order of fields, because the loops below pair v.items[i] with fields[i].
  std::vector<agent::QuestionSpec> specs;
  for (const auto& f : ask->fields)
    specs.push_back({int(f.OptionVals.size()), f.MultiSelect, f.AllowOther});
  agent::Validated v = agent::ValidateAnswerSpecs(specs, answers);
  if (!v.msg.empty()) return v.msg;
  auto picked = [](const askField& f, const agent::AnswerItem& a) {
    std::vector<std::string> out;
    for (int p : a.Picks)
      if (p >= 0 && p < int(f.OptionVals.size()) && !f.OptionVals[p].empty())
        out.push_back(f.OptionVals[p]);
    if (a.HasT) out.push_back(a.Text);
    return out;
  };
  // Must hold before OptionVals is indexed with Pick, which is not checked again there.
  auto inRange = [](const askField& f, const agent::AnswerItem& a) {
    return a.HasP && a.Pick >= 0 && a.Pick < int(f.OptionVals.size());
  };
  if (ask->Method == kElicitationMethod) {
    auto content = jsx::NewObject();
    for (size_t i = 0; i < ask->fields.size() && i < v.items.size(); ++i) {
      const askField& f = ask->fields[i];
      const agent::AnswerItem& a = v.items[i];
      if (f.MultiSelect) {
        jsx::List l;
        for (auto& s : picked(f, a)) l.emplace_back(s);
        content->Set(f.ID, std::move(l));
      } else if (a.HasT) {
        content->Set(f.ID, a.Text);
      } else if (inRange(f, a)) {
        content->Set(f.ID, f.OptionVals[a.Pick]);
      }
    }
    auto st = client->RespondElicitation(ask->RPCID, "accept", content);
    return st ? "" : "回写表单回答失败：" + st.error().message;
  }
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  for (size_t i = 0; i < ask->fields.size() && i < v.items.size(); ++i) {
    const askField& f = ask->fields[i];
    const agent::AnswerItem& a = v.items[i];
    std::vector<std::string> list;
    if (f.MultiSelect) {
      list = picked(f, a);
    } else if (a.HasT) {
      list = {a.Text};
    } else if (inRange(f, a)) {
      if (f.FreeText) return fmt::format("第 {} 题请输入文字回答", i + 1);
      list = {f.OptionVals[a.Pick]};
    }
    // Added even when the list is empty, so a question left unanswered still appears under its ID.
    out.emplace_back(f.ID, std::move(list));
  }
  auto st = client->RespondUserInput(ask->RPCID, out);
  return st ? "" : "回写问题回答失败：" + st.error().message;
}

Status RejectAsk(Client* client, const PendingAsk* ask) {
  if (!client || !ask) return {};
  // A form has a decline action of its own; a user input request is instead answered with an empty
  // list for each question ID.
  if (ask->Method == kElicitationMethod) return client->RespondElicitation(ask->RPCID, "decline");
  std::vector<std::pair<std::string, std::vector<std::string>>> empty;
  for (const auto& f : ask->fields) empty.emplace_back(f.ID, std::vector<std::string>{});
  return client->RespondUserInput(ask->RPCID, empty);
}

}  // namespace vesk::codex
