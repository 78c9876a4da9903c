#include "agent/caps.h"

#include <cmath>

namespace vesk::agent {

jsx::ObjectPtr ToJSON(const QueuedMsg& m) {
  return jsx::Obj({{"id", m.ID}, {"text", m.Text}, {"at", m.At}});
}

jsx::ObjectPtr ToJSON(const QueueState& q) {
  jsx::List queued;
  for (const auto& m : q.Queued) queued.push_back(ToJSON(m));
  auto o = jsx::Obj({{"queued", std::move(queued)}});
  if (!q.Dispatched.empty()) {
    jsx::List ids(q.Dispatched.begin(), q.Dispatched.end());
    o->Set("dispatched", std::move(ids));
  }
  return o;
}

jsx::ObjectPtr ToJSON(const StreamSnap& s) {
  auto o = jsx::NewObject();
  if (!s.Text.empty()) o->Set("text", s.Text);
  if (s.TextCommentary) o->Set("textCommentary", true);
  if (!s.Thought.empty()) o->Set("thought", s.Thought);
  if (!s.Tool.empty()) o->Set("tool", s.Tool);
  if (s.ThoughtAt != 0) o->Set("thoughtAt", s.ThoughtAt);
  if (s.ThoughtMs != 0) o->Set("thoughtMs", s.ThoughtMs);
  return o;
}

jsx::ObjectPtr ToJSON(const CheckStep& s) {
  auto o = jsx::NewObject();
  if (!s.ID.empty()) o->Set("id", s.ID);
  o->Set("title", s.Title);
  o->Set("level", s.Level);
  if (!s.Status.empty()) o->Set("status", s.Status);
  if (!s.Note.empty()) o->Set("note", s.Note);
  return o;
}

jsx::ObjectPtr ToJSON(const CheckAction& a) {
  return jsx::Obj({{"label", a.Label}, {"action", a.Action}});
}

jsx::ObjectPtr ToJSON(const CheckCard& c) {
  auto o = jsx::Obj({{"kind", c.Kind}, {"name", c.Name}});
  if (!c.Icon.empty()) o->Set("icon", c.Icon);
  if (!c.Summary.empty()) o->Set("summary", c.Summary);
  o->Set("installed", c.Installed);
  o->Set("loggedIn", c.LoggedIn);
  if (c.Disabled) o->Set("disabled", true);
  if (!c.Status.empty()) o->Set("status", c.Status);
  if (!c.InstallCmd.empty()) o->Set("installCmd", c.InstallCmd);
  if (!c.Steps.empty()) {
    jsx::List steps;
    for (const auto& s : c.Steps) steps.push_back(ToJSON(s));
    o->Set("steps", std::move(steps));
  }
  if (!c.Actions.empty()) {
    jsx::List actions;
    for (const auto& a : c.Actions) actions.push_back(ToJSON(a));
    o->Set("actions", std::move(actions));
  }
  if (!c.CLI.IsAbsent()) o->Set("cli", c.CLI);
  if (!c.Extra.empty()) o->Set("extra", c.Extra.Clone());
  return o;
}

jsx::ObjectPtr ToJSON(const DiscoveredSession& d) {
  auto o = jsx::Obj({{"session", d.Session}, {"agent", d.Agent}, {"title", d.Title}, {"workspace", d.Workspace}});
  if (!d.Group.empty()) o->Set("group", d.Group);
  if (!d.Source.empty()) o->Set("source", d.Source);
  if (d.UpdatedAt != 0) o->Set("updatedAt", d.UpdatedAt);
  if (d.Imported) o->Set("imported", true);
  if (d.Pinned) o->Set("pinned", true);
  return o;
}

bool AppendJSON(std::string& out, const DiscoveredSession& d) {
  if (!std::isfinite(d.UpdatedAt)) return false;
  auto str = [&](std::string_view key, const std::string& v) {
    out.append(key);
    jsx::AppendQuoted(out, v);
  };
  str("{\"session\":", d.Session);
  str(",\"agent\":", d.Agent);
  str(",\"title\":", d.Title);
  str(",\"workspace\":", d.Workspace);
  if (!d.Group.empty()) str(",\"group\":", d.Group);
  if (!d.Source.empty()) str(",\"source\":", d.Source);
  if (d.UpdatedAt != 0) {
    out.append(",\"updatedAt\":");
    jsx::AppendFloat(out, d.UpdatedAt);
  }
  if (d.Imported) out.append(",\"imported\":true");
  if (d.Pinned) out.append(",\"pinned\":true");
  out.push_back('}');
  return true;
}

}  // namespace vesk::agent
