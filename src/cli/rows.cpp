// The session rows beyond matching: their JSON form, the archive's line,
// families, and the end of a conversation as `view` and `wait` read it.
#include <algorithm>
#include <ctime>
#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "alerts/errortext.h"
#include "cli/client.h"
#include "cli/hosts.h"
#include "cli/records.h"

namespace vesk::cli {

jsx::Value SessionJSON(const Session& s) {
  auto o = jsx::NewObject();
  o->Set("session", s.ID);
  o->Set("pid", s.Pid ? jsx::Value(*s.Pid) : jsx::Value());
  o->Set("title", s.Title);
  o->Set("folder", s.Folder);
  if (!s.Project.empty()) o->Set("project", s.Project);
  if (!s.Group.empty()) o->Set("group", s.Group);
  o->Set("branch", s.Branch);
  o->Set("parent", s.Parent);
  o->Set("hidden", s.Hidden);
  o->Set("at", s.At);
  o->Set("live", s.Live);
  o->Set("status", s.Status);
  o->Set("waitingFor", s.WaitingFor);
  o->Set("dialog", s.Dialog);
  o->Set("compacting", s.Compacting);
  o->Set("stopped", s.Stopped);
  if (!s.DirectParent.empty()) o->Set("directParent", s.DirectParent);
  o->Set("compactedAt", s.CompactedAt);
  o->Set("agent", s.Agent);
  if (s.Fernhop) o->Set("caps", jsx::Obj({{"fernhop", *s.Fernhop}}));
  jsx::Value usage;
  if (s.ContextUsed) usage = jsx::Obj({{"context", jsx::Obj({{"used", *s.ContextUsed}})}});
  o->Set("usage", std::move(usage));
  return o;
}

std::string archivedRow(const Session& s) {
  const std::time_t t = static_cast<std::time_t>(s.At / 1000);
  std::tm tm{};
  localtime_r(&t, &tm);
  return JoinCells({std::string(FirstRunes(s.ID, 8)), hostCell(s),
                    fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday), s.Folder, s.Title});
}

std::vector<Session> Nest(std::vector<Session> rows) {
  using Key = std::pair<int64_t, std::string>;
  std::set<Key> known;
  for (const Session& s : rows) known.insert({s.HostSlot, s.ID});
  std::map<Key, std::vector<Session>> families;
  std::vector<Key> order;
  for (Session& s : rows) {
    if (!s.Parent.empty() && !known.contains({s.HostSlot, s.Parent})) s.Parent.clear();
    Key k{s.HostSlot, s.Parent.empty() ? s.ID : s.Parent};
    auto [it, fresh] = families.try_emplace(k);
    if (fresh) order.push_back(k);
    it->second.push_back(std::move(s));
  }
  std::vector<Session> out;
  out.reserve(rows.size());
  for (const Key& k : order) {
    std::vector<Session>& fam = families[k];
    std::ranges::stable_partition(fam, [](const Session& s) { return s.Parent.empty(); });
    for (Session& s : fam) out.push_back(std::move(s));
  }
  return out;
}

std::vector<Item> DecodeItems(const jsx::Value& v) {
  std::vector<Item> out;
  if (const jsx::List* l = v.AsList()) {
    out.reserve(l->size());
    for (const jsx::Value& e : *l) {
      out.push_back({.Kind = StrField(e, "kind"), .Text = StrField(e, "text"), .Error = BoolField(e, "error")});
    }
  }
  return out;
}

std::string Stopped(const std::vector<Item>& items) {
  if (items.empty() || items.back().Kind != "note" || !items.back().Error) return "";
  return alerts::ErrorText(items.back().Text);
}

std::string LastReply(const std::vector<Item>& items) {
  size_t from = 0;
  for (size_t i = items.size(); i-- > 0;) {
    const std::string& k = items[i].Kind;
    if (k == "user" || k == "queued" || k == "peer") {
      from = i + 1;
      break;
    }
  }
  std::vector<std::string> texts;
  for (size_t i = from; i < items.size(); ++i) {
    if (items[i].Kind == "text") texts.emplace_back(jsx::Trim(items[i].Text));
  }
  return Join(texts, "\n\n");
}

Result<std::vector<Session>> archivedOf() { return archivedOfHost(Host{.Me = true}); }

Result<Session> pickArchived(std::string_view query) {
  std::vector<Session> rows = TRY(archivedOf());
  return Pick(rows, query);
}

}  // namespace vesk::cli
