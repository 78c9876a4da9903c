/*
 * Reads session rows from the service's JSON, finds the session a user means and formats rows for
 * the terminal. A reply body goes through a streaming reader straight into Session records, guided
 * by a table of member names, without first building a tree of values. The words then pass those
 * records to Pick, which matches by ID or title and uses the row formatter to list candidates when
 * the query is unclear. The only state set at run time is the colour switch, off until
 * SetRowColour turns it on.
 */
#include "cli/records.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>

#include <fmt/format.h>

#include "base/strings.h"
#include "cli/client.h"
#include "osutil/memory.h"

namespace vesk::cli {
namespace {

std::atomic<bool> gColour{false};

constexpr size_t kMaxListed = 10;

// Three columns of state label, padded with the ideographic space.
std::string stateLabel(const Session& s) {
  // The order of the tests decides: a session that isn't live shows `未打开` whatever its status
  // says, and compacting hides busy.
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
  // The labels have two or three characters, so `空闲` gets one wide space and the cells after it
  // stay in line.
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

// The members of a row the client reads and the fields they fill. Most
// members of a row are the page's alone, so the lookup goes by length first.
enum class Kind { kText, kFlag, kNum, kPid, kCaps, kUsage };
// A kText, kFlag or kNum entry must carry the matching member pointer, because readRow uses it
// unchecked. The other kinds have their own code there and need none.
struct RowField {
  std::string_view key;
  Kind kind;
  std::string Session::*text = nullptr;
  bool Session::*flag = nullptr;
  double Session::*num = nullptr;
};
const RowField kRowFields[] = {
    {"session", Kind::kText, &Session::ID},
    {"pid", Kind::kPid},
    {"title", Kind::kText, &Session::Title},
    {"folder", Kind::kText, &Session::Folder},
    {"project", Kind::kText, &Session::Project},
    {"group", Kind::kText, &Session::Group},
    {"branch", Kind::kText, &Session::Branch},
    {"parent", Kind::kText, &Session::Parent},
    {"directParent", Kind::kText, &Session::DirectParent},
    {"hidden", Kind::kFlag, nullptr, &Session::Hidden},
    {"at", Kind::kNum, nullptr, nullptr, &Session::At},
    {"live", Kind::kFlag, nullptr, &Session::Live},
    {"status", Kind::kText, &Session::Status},
    {"waitingFor", Kind::kText, &Session::WaitingFor},
    {"compacting", Kind::kFlag, nullptr, &Session::Compacting},
    {"stopped", Kind::kText, &Session::Stopped},
    {"compactedAt", Kind::kNum, nullptr, nullptr, &Session::CompactedAt},
    {"dialog", Kind::kText, &Session::Dialog},
    {"usage", Kind::kUsage},
    {"agent", Kind::kText, &Session::Agent},
    {"caps", Kind::kCaps},
};

// Returns null for members the client doesn't read. The table is built once, on the first call.
const RowField* fieldOf(std::string_view key) {
  static const auto byLength = [] {
    std::array<std::vector<const RowField*>, 16> t;
    // The length is used as an index unchecked, so a new key must be shorter than 16 characters;
    // the longest now, `directParent`, has 12.
    for (const RowField& f : kRowFields) t[f.key.size()].push_back(&f);
    return t;
  }();
  if (key.size() >= byLength.size()) return nullptr;
  for (const RowField* f : byLength[key.size()]) {
    // An empty key never gets here, since no field has length 0 and that bucket is empty; `key[0]`
    // is therefore always there.
    if (f->key[0] == key[0] && f->key == key) return f;  // the first byte spares most calls
  }
  return nullptr;
}

// NumField's reading: a number a double cannot hold is 0.
double numberOr0(std::optional<double> n) { return n && std::isfinite(*n) ? *n : 0; }

// `usage.context.used`, when `usage.context` is an object.
std::optional<double> contextUsed(jsx::Reader& r) {
  std::optional<double> used;
  if (!r.EnterObject()) return used;
  for (std::string_view k; r.NextMember(k);) {
    if (k != "context") {
      r.Skip();
      continue;
    }
    // A repeated `context` starts over, so a later one that isn't an object leaves the usage
    // unset.
    used.reset();
    if (!r.EnterObject()) continue;
    // An object without `used` counts as 0, which contextOf shows as 0%, while an unset value
    // shows no cell.
    used = 0;
    for (std::string_view u; r.NextMember(u);) {
      if (u == "used") used = numberOr0(r.Number());
      else r.Skip();
    }
  }
  return used;
}

// One row into `s`, a zero record. Of a repeated member the last counts, as
// in a decoded object.
void readRow(jsx::Reader& r, Session& s) {
  if (!r.EnterObject()) return;
  for (std::string_view key; r.NextMember(key);) {
    const RowField* f = fieldOf(key);
    if (!f) {
      r.Skip();
      continue;
    }
    switch (f->kind) {
      case Kind::kText: r.Text(s.*(f->text)); break;
      case Kind::kFlag: s.*(f->flag) = r.Bool(); break;
      case Kind::kNum: s.*(f->num) = numberOr0(r.Number()); break;
      case Kind::kPid: {
        // A whole number; beyond int64's reach IntField reads 0.
        std::optional<double> n = r.Number();
        s.Pid.reset();
        // 12 and 12.0 give 12, 1.5 leaves the pid unset, and 1e19 gives 0. The bound lies a little
        // below int64's limit of about 9.223e18, which keeps the cast defined.
        if (n && std::isfinite(*n) && *n == std::trunc(*n)) {
          s.Pid = std::fabs(*n) > 9.2e18 ? 0 : static_cast<int64_t>(*n);
        }
        break;
      }
      case Kind::kCaps:
        // Three outcomes: unset when `caps` isn't an object, false when it is one without
        // `fernhop`, otherwise the value sent.
        s.Fernhop.reset();
        if (r.EnterObject()) {
          s.Fernhop = false;
          for (std::string_view k; r.NextMember(k);) {
            if (k == "fernhop") s.Fernhop = r.Bool();
            else r.Skip();
          }
        }
        break;
      case Kind::kUsage: s.ContextUsed = contextUsed(r); break;
    }
  }
}

// `room`: about how many rows may come at most, so that a thousand rows of
// half a kilobyte each are not moved again at every doubling; `likely`: how
// many probably will, whose pages are taken at once.
void readRows(jsx::Reader& r, std::vector<Session>& out, size_t room = 0, size_t likely = 0) {
  // Clearing first makes a repeated list replace the earlier one.
  out.clear();
  if (!r.EnterList()) return;
  out.reserve(room);
  // Must follow the reserve, which decides where the rows will lie. The smaller of the two counts
  // keeps the range inside the reserved memory.
  osutil::Prefault(out.data(), std::min(room, likely) * sizeof(Session));
  while (r.NextElement()) readRow(r, out.emplace_back());
}

}  // namespace

std::vector<Session> DecodeSessions(const jsx::Value& v) {
  // As `decode` is written: the value's JSON text, read as rows.
  if (!v.AsList()) return {};
  auto text = jsx::Marshal(v);
  if (!text) return {};
  jsx::Reader r(*text);
  std::vector<Session> out;
  readRows(r, out);
  // Text that doesn't read cleanly to its end yields no rows, not the part read so far.
  if (!r.Finish()) return {};
  return out;
}

// Takes the rows from `member` and the raw `groups` beside them, and skips the rest. Malformed
// text gives an empty reply, the same as one without rows, so callers can't tell the two apart.
SessionsReply ReadSessionsReply(std::string_view body, std::string_view member) {
  SessionsReply out;
  jsx::Reader r(body);
  if (r.EnterObject()) {
    for (std::string_view key; r.NextMember(key);) {
      // A row of the overview is rarely under 400 bytes, and most are 700.
      if (key == member) readRows(r, out.rows, body.size() / 400, body.size() / 700);
      else if (key == "groups") out.groups = r.Read();
      else r.Skip();
    }
  }
  if (!r.Finish()) return {};
  return out;
}

Result<SessionsReply> sessionsReplyOf(std::string_view path, std::string_view member) {
  std::string body = TRY(mustBody(path));
  return ReadSessionsReply(body, member);
}

void SetRowColour(bool on) { gColour = on; }

std::string contextOf(const Session& s) {
  if (!s.ContextUsed) return "";
  double used = *s.ContextUsed;
  // The number is cut, not rounded, and the colours go by the uncut value: 84.9 shows 84% in
  // yellow, 85 is red, and below 70 there is no colour.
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
  // An unlisted kind, `claude` for one, is shown as it is.
  return std::string(kind);
}

std::string JoinCells(std::initializer_list<std::string> cells) {
  std::vector<std::string> kept;
  for (const std::string& c : cells) {
    // Empty cells are dropped, so a row without a branch or host has no double gap, but its later
    // cells move left.
    if (!c.empty()) kept.push_back(c);
  }
  return Join(kept, "  ");
}

std::string hostCell(const Session& s) { return s.HostName.empty() ? "" : "[" + s.HostName + "]"; }

std::string row(const Session& s) {
  return JoinCells({std::string(FirstRunes(s.ID, 8)), hostCell(s), stateLabel(s), contextOf(s), AgentName(s.Agent),
                    s.Folder, s.Title, s.Branch});
}

// Tries three ways, strictest first, and stops at the first that finds something: the exact ID, an
// ID prefix, then part of the title. Rows without an ID never match, and an empty query matches
// nothing.
std::vector<Session> MatchSessions(const std::vector<Session>& rows, std::string_view query) {
  std::vector<Session> out;
  if (query.empty()) return out;
  for (const Session& s : rows) {
    // Compares case as written and returns that row alone, so a full ID is never unclear even when
    // it is also the start of a longer one.
    if (!s.ID.empty() && s.ID == query) return {s};
  }
  const std::string q = AsciiLower(query);
  // When the query can be an ID prefix and some ID starts with it, titles aren't searched.
  // Otherwise it falls through to the titles.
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

// Turns the matches into one session or an error the user can act on. Several matches are still
// settled if exactly one of them is live.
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
  // With two or more live matches, or none, it doesn't guess.
  if (nLive == 1) return *live;
  std::vector<std::string> lines;
  // Lists at most kMaxListed rows, while the message gives the full count: 14 matches say 14 and
  // show 10.
  for (size_t i = 0; i < hits.size() && i < kMaxListed; ++i) lines.push_back(row(hits[i]));
  return Fail(Code::kInvalid,
              fmt::format("「{}」对上了 {} 个会话，请写得更具体：\n{}", query, hits.size(), Join(lines, "\n")));
}

Result<std::vector<Session>> sessionsOf() { return TRY(sessionsReplyOf("/api/sessions")).rows; }

Result<Session> pickSession(std::string_view query) {
  std::vector<Session> rows = TRY(sessionsOf());
  return Pick(rows, query);
}

}  // namespace vesk::cli
