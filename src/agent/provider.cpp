#include "agent/provider.h"

#include <algorithm>

#include "base/strings.h"

namespace vesk::agent {

bool SkipsPermissions(std::string_view text, bool alsoNo) {
  const std::string t = AsciiLower(jsx::Trim(text));
  if (t == "false" || t == "0") return false;
  if (alsoNo && t == "no") return false;
  return true;
}

jsx::ObjectPtr ToJSON(const Caps& c) {
  auto o = jsx::Obj({{"fernhop", c.Fernhop},
                     {"attach", c.Attach},
                     {"queue", c.Queue},
                     {"dialog", c.Dialog},
                     {"repo", c.Repo},
                     {"compact", c.Compact},
                     {"shell", c.Shell},
                     {"promptOnCreate", c.PromptOnCreate}});
  if (c.Search) o->Set("search", true);
  if (!c.OpenOnHost.empty()) o->Set("openOnHost", c.OpenOnHost);
  if (!c.TrustNote.empty()) o->Set("trustNote", c.TrustNote);
  if (c.DisabledAgent) o->Set("disabledAgent", true);
  return o;
}

jsx::ObjectPtr ToJSON(const Info& i) {
  auto o = jsx::Obj({{"kind", i.Kind}, {"name", i.Name}});
  if (!i.Icon.empty()) o->Set("icon", i.Icon);
  o->Set("canCreate", i.CanCreate);
  if (!i.CantCreateWhy.empty()) o->Set("cantCreateWhy", i.CantCreateWhy);
  if (!i.CreateNote.empty()) o->Set("createNote", i.CreateNote);
  if (i.NeedsFirstPrompt) o->Set("needsFirstPrompt", true);
  o->Set("caps", ToJSON(i.Caps));
  return o;
}

jsx::ObjectPtr ToJSON(const QueueKeys& q) {
  return jsx::Obj({{"takeBack", q.TakeBack}, {"sendNow", q.SendNow}});
}

jsx::Value StepInput(const jsx::Value& input) {
  constexpr size_t kCut = 300;
  constexpr size_t kMembers = 16;
  const jsx::Object* in = input.AsObject();
  if (!in) return {};
  auto out = jsx::NewObject();
  for (const auto& [key, v] : in->entries()) {
    const std::string* text = v.AsString();
    if (!text || text->empty()) continue;
    size_t cut = std::min(text->size(), kCut);
    // Whole UTF-8 characters only.
    while (cut < text->size() && cut > 0 && (static_cast<unsigned char>((*text)[cut]) & 0xC0) == 0x80) --cut;
    out->Set(key, text->substr(0, cut));
    if (out->size() >= kMembers) break;
  }
  if (out->empty()) return {};
  return out;
}

jsx::ObjectPtr ToJSON(const Ask& a) {
  auto o = jsx::NewObject();
  if (a.Async) o->Set("async", true);
  o->Set("tool", a.Tool);
  if (!a.Command.empty()) o->Set("command", a.Command);
  if (!a.Questions.IsAbsent()) o->Set("questions", a.Questions);
  if (!a.ToolUseID.empty()) o->Set("toolUseId", a.ToolUseID);
  if (!a.Agent.empty()) o->Set("agent", a.Agent);
  if (!a.Input.IsAbsent()) o->Set("input", a.Input);
  o->Set("at", a.At);
  if (!a.Request.empty()) o->Set("request", a.Request);
  if (a.Pending > 0) o->Set("pending", a.Pending);
  return o;
}

jsx::ObjectPtr ToJSON(const Notice& n) {
  auto o = jsx::Obj({{"id", n.ID}, {"scope", n.Scope}, {"level", n.Level}});
  if (!n.Icon.empty()) o->Set("icon", n.Icon);
  o->Set("text", n.Text);
  if (n.Busy) o->Set("busy", true);
  if (n.Act) o->Set("act", jsx::Obj({{"label", n.Act->Label}, {"api", n.Act->API}}));
  return o;
}

jsx::ObjectPtr ToJSON(const LinkInfo& l) {
  auto o = jsx::Obj({{"state", l.State}});
  if (!l.Why.empty()) o->Set("why", l.Why);
  o->Set("since", l.Since);
  o->Set("long", l.Long);
  return o;
}

jsx::ObjectPtr ToJSON(const TrustData& t) {
  return jsx::Obj({{"pid", t.Pid},
                   {"folder", t.Folder},
                   {"workspace", t.Workspace},
                   {"parent", t.Parent},
                   {"agent", t.Agent},
                   {"caps", ToJSON(t.Caps)}});
}

}  // namespace vesk::agent
