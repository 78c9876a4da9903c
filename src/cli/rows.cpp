// The session rows beyond matching: their JSON form, the archive's line,
// families, and the end of a conversation as `view` and `wait` read it.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>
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

namespace {

// `sessions --json` writes its rows straight into the text: a value tree per
// row and its indented encoding cost more than the rest of the word with a
// thousand sessions. The bytes are those of `MarshalIndent` over the
// `SessionJSON` rows; the tests hold the two side by side.
class RowWriter {
 public:
  explicit RowWriter(std::string& out) : out_(out) {}

  // A member of the row, whose members sit four spaces in: the separator,
  // the key and the colon in one append (the keys are short literals).
  void Key(std::string_view k) {
    char text[40];
    std::memcpy(text, ",\n    \"", 7);
    std::memcpy(text + 7, k.data(), k.size());
    std::memcpy(text + 7 + k.size(), "\": ", 3);
    const size_t skip = first_ ? 1 : 0;
    first_ = false;
    out_.append(text + skip, 10 + k.size() - skip);
  }
  void Str(std::string_view k, std::string_view v) {
    Key(k);
    jsx::AppendQuoted(out_, v);
  }
  void Bool(std::string_view k, bool v) {
    Key(k);
    out_.append(v ? "true" : "false");
  }
  void Num(std::string_view k, double v) {
    Key(k);
    Float(v);
  }
  // Finite: the rows were checked first (`finite`).
  void Float(double v) { jsx::AppendFloat(out_, v); }
  void Row(const Session& s);

 private:
  std::string& out_;
  bool first_ = true;
};

// False when a row holds a number the encoder refuses (NaN or infinite),
// which fails the whole list.
bool finite(std::span<const Session* const> rows) {
  for (const Session* s : rows) {
    if (!std::isfinite(s->At) || !std::isfinite(s->CompactedAt) || (s->ContextUsed && !std::isfinite(*s->ContextUsed)))
      return false;
  }
  return true;
}

// The rows' text into `out`, handed to `flush` whenever it holds `piece`
// bytes or more and once at the end.
template <class Flush>
void writeRows(std::span<const Session* const> rows, std::string& out, size_t piece, Flush flush) {
  RowWriter w(out);
  out.push_back('[');
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) out.push_back(',');
    w.Row(*rows[i]);
    if (out.size() >= piece) flush(out);
  }
  out.append("\n]\n");
  flush(out);
}

void RowWriter::Row(const Session& s) {
  first_ = true;
  out_.append("\n  {");
  Str("session", s.ID);
  Key("pid");
  if (s.Pid) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, *s.Pid);
    out_.append(buf, end);
  } else {
    out_.append("null");
  }
  Str("title", s.Title);
  Str("folder", s.Folder);
  if (!s.Project.empty()) Str("project", s.Project);
  if (!s.Group.empty()) Str("group", s.Group);
  Str("branch", s.Branch);
  Str("parent", s.Parent);
  Bool("hidden", s.Hidden);
  Num("at", s.At);
  Bool("live", s.Live);
  Str("status", s.Status);
  Str("waitingFor", s.WaitingFor);
  Str("dialog", s.Dialog);
  Bool("compacting", s.Compacting);
  Str("stopped", s.Stopped);
  if (!s.DirectParent.empty()) Str("directParent", s.DirectParent);
  Num("compactedAt", s.CompactedAt);
  Str("agent", s.Agent);
  if (s.Fernhop) {
    Key("caps");
    out_.append(*s.Fernhop ? "{\n      \"fernhop\": true\n    }" : "{\n      \"fernhop\": false\n    }");
  }
  Key("usage");
  if (s.ContextUsed) {
    out_.append("{\n      \"context\": {\n        \"used\": ");
    Float(*s.ContextUsed);
    out_.append("\n      }\n    }");
  } else {
    out_.append("null");
  }
  out_.append("\n  }");
}

}  // namespace

std::string SessionsJSON(const std::vector<Session>& rows) {
  std::vector<const Session*> in;
  in.reserve(rows.size());
  for (const Session& s : rows) in.push_back(&s);
  return SessionsJSONOf(in);
}

std::string SessionsJSONOf(std::span<const Session* const> rows) {
  if (rows.empty() || !finite(rows)) return "[]\n";
  std::string out;
  out.reserve(rows.size() * 600);
  writeRows(rows, out, SIZE_MAX, [](std::string&) {});
  return out;
}

void PrintSessionsJSON(std::span<const Session* const> rows, std::FILE* to) {
  if (rows.empty() || !finite(rows)) {
    std::fputs("[]\n", to);
    return;
  }
  // Written in pieces: half a megabyte of text for a thousand rows would be
  // as many fresh pages to fault in.
  constexpr size_t kPiece = 64 << 10;
  std::string out;
  out.reserve(kPiece + 4096);
  writeRows(rows, out, kPiece, [to](std::string& text) {
    std::fwrite(text.data(), 1, text.size(), to);
    text.clear();
  });
}

std::string archivedRow(const Session& s) {
  const std::time_t t = static_cast<std::time_t>(s.At / 1000);
  std::tm tm{};
  localtime_r(&t, &tm);
  return JoinCells({std::string(FirstRunes(s.ID, 8)), hostCell(s),
                    fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday), s.Folder, s.Title});
}

namespace {

// A row's host and id (or parent id), viewed in the rows.
using RowKey = std::pair<int64_t, std::string_view>;
struct RowKeyHash {
  size_t operator()(const RowKey& k) const {
    return std::hash<std::string_view>{}(k.second) ^ (static_cast<size_t>(k.first) * 0x9E3779B97F4A7C15ull);
  }
};

}  // namespace

std::vector<size_t> NestOrder(std::vector<Session>& rows, const std::vector<size_t>& seq) {
  // Positions, not rows, move here: a thousand rows are most of a megabyte.
  std::unordered_set<RowKey, RowKeyHash> known;
  known.reserve(seq.size());
  for (size_t i : seq) known.insert({rows[i].HostSlot, rows[i].ID});
  for (size_t i : seq) {
    Session& s = rows[i];
    if (!s.Parent.empty() && !known.contains({s.HostSlot, s.Parent})) s.Parent.clear();
  }
  // Each row's family, numbered in order of first appearance; children go
  // after the family's top rows, both in their order.
  std::unordered_map<RowKey, size_t, RowKeyHash> familyOf;
  familyOf.reserve(seq.size());
  struct Placed {
    size_t family;
    bool child;
    size_t row;
  };
  std::vector<Placed> placed;
  placed.reserve(seq.size());
  for (size_t i : seq) {
    const Session& s = rows[i];
    const bool child = !s.Parent.empty();
    auto [it, fresh] = familyOf.try_emplace({s.HostSlot, child ? s.Parent : s.ID}, familyOf.size());
    placed.push_back({it->second, child, i});
  }
  std::ranges::stable_sort(placed, [](const Placed& a, const Placed& b) {
    return a.family != b.family ? a.family < b.family : a.child < b.child;
  });
  std::vector<size_t> out;
  out.reserve(placed.size());
  for (const Placed& p : placed) out.push_back(p.row);
  return out;
}

std::vector<Session> Nest(std::vector<Session> rows) {
  std::vector<size_t> seq(rows.size());
  for (size_t i = 0; i < seq.size(); ++i) seq[i] = i;
  std::vector<Session> out;
  out.reserve(rows.size());
  for (size_t i : NestOrder(rows, seq)) out.push_back(std::move(rows[i]));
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
