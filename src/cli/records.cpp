#include "cli/records.h"

#include <atomic>
#include <cmath>

#include <fmt/format.h>

#include "base/strings.h"
#include "cli/client.h"

namespace vesk::cli {
namespace {

std::atomic<bool> gColour{false};

constexpr size_t kMaxListed = 10;

// Three columns of state label, padded with the ideographic space.
std::string stateLabel(const Session& s) {
  std::string label;
  if (!s.Live) {
    label = "未打开";
  } else if (s.Compacting) {
    label = "压缩中";
  } else if (s.Status == "busy") {
    label = "进行中";
  } else if (s.Status == "waiting") {
    label = "待确认";
  } else if (!s.Stopped.empty()) {
    label = "已中断";
  } else {
    label = "空闲";
  }
  return PadRight(label, 3, "\u3000");
}

}  // namespace

Host DecodeHost(const jsx::Value& v) {
  return {.ID = StrField(v, "id"), .Slot = IntField(v, "slot"), .Name = StrField(v, "name"), .Me = BoolField(v, "me")};
}

std::vector<Host> DecodeHosts(const jsx::Value& v) {
  std::vector<Host> out;
  if (const jsx::List* l = v.AsList()) {
    for (const jsx::Value& e : *l) out.push_back(DecodeHost(e));
  }
  return out;
}

namespace {
const jsx::Keep kCaps{{{"fernhop", nullptr}}};
const jsx::Keep kContext{{{"used", nullptr}}};
const jsx::Keep kUsage{{{"context", &kContext}}};
}  // namespace

// Every member DecodeSession reads; one it reads and this misses would come
// back empty from a kept decode.
const jsx::Keep kSessionRow{{
    {"session", nullptr},    {"pid", nullptr},        {"title", nullptr},      {"folder", nullptr},
    {"project", nullptr},    {"group", nullptr},      {"branch", nullptr},     {"parent", nullptr},
    {"hidden", nullptr},     {"at", nullptr},         {"live", nullptr},       {"status", nullptr},
    {"waitingFor", nullptr}, {"dialog", nullptr},     {"compacting", nullptr}, {"stopped", nullptr},
    {"directParent", nullptr}, {"compactedAt", nullptr}, {"agent", nullptr},   {"caps", &kCaps},
    {"usage", &kUsage},
}};
const jsx::Keep kSessionsReply{{{"error", nullptr}, {"sessions", &kSessionRow}, {"groups", nullptr}}};

Session DecodeSession(const jsx::Value& v) {
  Session s;
  s.ID = StrField(v, "session");
  if (const jsx::Value& pid = jsx::Get(v, "pid"); jsx::IsInteger(pid)) s.Pid = IntField(v, "pid");
  s.Title = StrField(v, "title");
  s.Folder = StrField(v, "folder");
  s.Project = StrField(v, "project");
  s.Group = StrField(v, "group");
  s.Branch = StrField(v, "branch");
  s.Parent = StrField(v, "parent");
  s.Hidden = BoolField(v, "hidden");
  s.At = NumField(v, "at");
  s.Live = BoolField(v, "live");
  s.Status = StrField(v, "status");
  s.WaitingFor = StrField(v, "waitingFor");
  s.Dialog = StrField(v, "dialog");
  s.Compacting = BoolField(v, "compacting");
  s.Stopped = StrField(v, "stopped");
  s.DirectParent = StrField(v, "directParent");
  s.CompactedAt = NumField(v, "compactedAt");
  s.Agent = StrField(v, "agent");
  if (const jsx::Value& caps = jsx::Get(v, "caps"); caps.AsObject()) s.Fernhop = BoolField(caps, "fernhop");
  if (const jsx::Value& ctx = jsx::Path(v, {"usage", "context"}); ctx.AsObject()) {
    s.ContextUsed = NumField(ctx, "used");
  }
  return s;
}

std::vector<Session> DecodeSessions(const jsx::Value& v) {
  std::vector<Session> out;
  if (const jsx::List* l = v.AsList()) {
    out.reserve(l->size());
    for (const jsx::Value& e : *l) out.push_back(DecodeSession(e));
  }
  return out;
}

void SetRowColour(bool on) { gColour = on; }

std::string contextOf(const Session& s) {
  if (!s.ContextUsed) return "";
  double used = *s.ContextUsed;
  std::string cell = fmt::format("上下文 {}%", static_cast<int64_t>(std::trunc(used)));
  if (!gColour) return cell;
  if (used >= 85) return "\x1b[31m" + cell + "\x1b[0m";
  if (used >= 70) return "\x1b[33m" + cell + "\x1b[0m";
  return cell;
}

std::string AgentName(std::string_view kind) {
  if (kind == "agy") return "Antigravity";
  if (kind == "codex") return "Codex";
  if (kind == "codebuddy" || kind == "workbuddy") return "WorkBuddy";
  return std::string(kind);
}

std::string JoinCells(std::initializer_list<std::string> cells) {
  std::vector<std::string> kept;
  for (const std::string& c : cells) {
    if (!c.empty()) kept.push_back(c);
  }
  return Join(kept, "  ");
}

std::string hostCell(const Session& s) { return s.HostName.empty() ? "" : "[" + s.HostName + "]"; }

std::string row(const Session& s) {
  return JoinCells({std::string(FirstRunes(s.ID, 8)), hostCell(s), stateLabel(s), contextOf(s), AgentName(s.Agent),
                    s.Folder, s.Title, s.Branch});
}

std::vector<Session> MatchSessions(const std::vector<Session>& rows, std::string_view query) {
  std::vector<Session> out;
  if (query.empty()) return out;
  for (const Session& s : rows) {
    if (!s.ID.empty() && s.ID == query) return {s};
  }
  const std::string q = AsciiLower(query);
  if (IsIDPrefix(query)) {
    for (const Session& s : rows) {
      if (!s.ID.empty() && AsciiLower(s.ID).starts_with(q)) out.push_back(s);
    }
    if (!out.empty()) return out;
  }
  for (const Session& s : rows) {
    if (!s.ID.empty() && AsciiLower(s.Title).find(q) != std::string::npos) out.push_back(s);
  }
  return out;
}

Result<Session> Pick(const std::vector<Session>& rows, std::string_view query) {
  if (query.empty()) {
    return Fail(Code::kInvalid, "请写上会话：编号的前几位或会话名的一部分（vesk sessions 可以看到）");
  }
  std::vector<Session> hits = MatchSessions(rows, query);
  if (hits.size() == 1) return hits.front();
  if (hits.empty()) return Fail(Code::kNotFound, fmt::format("{}「{}」", errNoSession().message, query));
  const Session* live = nullptr;
  size_t nLive = 0;
  for (const Session& s : hits) {
    if (s.Live) {
      live = &s;
      ++nLive;
    }
  }
  if (nLive == 1) return *live;
  std::vector<std::string> lines;
  for (size_t i = 0; i < hits.size() && i < kMaxListed; ++i) lines.push_back(row(hits[i]));
  return Fail(Code::kInvalid,
              fmt::format("「{}」对上了 {} 个会话，请写得更具体：\n{}", query, hits.size(), Join(lines, "\n")));
}

Result<std::vector<Session>> sessionsOf() {
  jsx::ObjectPtr reply = TRY(must("/api/sessions", kSessionsReply));
  return DecodeSessions(reply->Get("sessions"));
}

Result<Session> pickSession(std::string_view query) {
  std::vector<Session> rows = TRY(sessionsOf());
  return Pick(rows, query);
}

}  // namespace vesk::cli
