// Overview patches and live-text deltas. Rows are compared as raw JSON
// bytes: nothing of a row is decoded beyond its `session` and `key`.
#include "server/state/patch.h"

#include <algorithm>
#include <charconv>
#include <set>
#include <unordered_set>

#include "jsx/jsx.h"

namespace vesk::server {
namespace {

constexpr std::string_view kNotDiffable = "overview not diffable";

bool Blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A cursor over JSON text that steps over whole values without building them.
class Scan {
 public:
  explicit Scan(std::string_view s) : s_(s) {}
  void Skip() {
    while (i_ < s_.size() && Blank(s_[i_])) ++i_;
  }
  bool Eat(char c) {
    Skip();
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  bool AtEnd() {
    Skip();
    return i_ >= s_.size();
  }
  char Peek() {
    Skip();
    return i_ < s_.size() ? s_[i_] : '\0';
  }
  // The raw text of the next value; empty on a syntax error.
  std::string_view Value() {
    Skip();
    size_t start = i_;
    if (!skipValue()) return {};
    return s_.substr(start, i_ - start);
  }

 private:
  bool skipString() {
    if (i_ >= s_.size() || s_[i_] != '"') return false;
    for (++i_; i_ < s_.size(); ++i_) {
      if (s_[i_] == '\\') {
        ++i_;
      } else if (s_[i_] == '"') {
        ++i_;
        return true;
      }
    }
    return false;
  }
  bool skipValue() {
    if (i_ >= s_.size()) return false;
    char c = s_[i_];
    if (c == '"') return skipString();
    if (c == '{' || c == '[') {
      int depth = 0;
      while (i_ < s_.size()) {
        char d = s_[i_];
        if (d == '"') {
          if (!skipString()) return false;
          continue;
        }
        if (d == '{' || d == '[') ++depth;
        if (d == '}' || d == ']') {
          if (--depth == 0) {
            ++i_;
            return true;
          }
        }
        ++i_;
      }
      return false;
    }
    size_t start = i_;
    while (i_ < s_.size() && !Blank(s_[i_]) && s_[i_] != ',' && s_[i_] != '}' && s_[i_] != ']') ++i_;
    return i_ > start;
  }

  std::string_view s_;
  size_t i_ = 0;
};

// Calls `fn(key, raw value)` for each member of an object; false on bad input.
template <class Fn>
bool Members(std::string_view obj, Fn&& fn) {
  Scan sc(obj);
  if (!sc.Eat('{')) return false;
  if (sc.Eat('}')) return sc.AtEnd();
  for (;;) {
    std::string_view rawKey = sc.Value();
    if (rawKey.empty() || rawKey.front() != '"') return false;
    auto key = jsx::Decode(rawKey);
    if (!key || !key->AsString()) return false;
    if (!sc.Eat(':')) return false;
    std::string_view v = sc.Value();
    if (v.empty()) return false;
    fn(*key->AsString(), v);
    if (sc.Eat(',')) continue;
    if (sc.Eat('}')) return sc.AtEnd();
    return false;
  }
}

template <class Fn>
bool Elements(std::string_view list, Fn&& fn) {
  Scan sc(list);
  if (!sc.Eat('[')) return false;
  if (sc.Eat(']')) return sc.AtEnd();
  for (;;) {
    std::string_view v = sc.Value();
    if (v.empty()) return false;
    fn(v);
    if (sc.Eat(',')) continue;
    if (sc.Eat(']')) return sc.AtEnd();
    return false;
  }
}

void AppendList(std::string& out, std::string_view key, const std::vector<std::string>& items, bool raw) {
  if (items.empty()) return;
  out += ",\"";
  out += key;
  out += "\":[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    if (raw) out += items[i];
    else jsx::AppendQuoted(out, items[i]);
  }
  out += ']';
}

// `next` minus the first bytes that `last` has.
std::string_view After(std::string_view next, std::string_view last) {
  return next.size() > last.size() ? next.substr(last.size()) : std::string_view();
}

}  // namespace

int SSEProtoVersion(std::string_view value) {
  value = jsx::Trim(value);
  int v = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
  if (ec != std::errc() || end != value.data() + value.size() || value.empty() || value.front() == '+') return 1;
  return v > 0 ? v : 1;
}

Result<ParsedOverview> ParseOverviewForDiff(std::string_view frame) {
  if (jsx::Trim(frame).empty()) return Fail(Code::kInvalid, std::string(kNotDiffable));
  ParsedOverview p;
  std::string_view sessions;
  bool hasSessions = false;
  bool dup = false;
  bool ok = Members(frame, [&](const std::string& key, std::string_view v) {
    if (key == "sessions") {
      sessions = v;
      hasSessions = true;
      return;
    }
    if (!p.fields.emplace(key, std::string(v)).second) dup = true;
    p.fieldOrder.push_back(key);
  });
  if (!ok || dup) return Fail(Code::kInvalid, "overview: bad JSON");
  if (!hasSessions || sessions == "null") return p;
  bool bad = false;
  ok = Elements(sessions, [&](std::string_view row) {
    if (bad) return;
    std::string session, key;
    bool rowOk = Members(row, [&](const std::string& k, std::string_view v) {
      if (k != "session" && k != "key") return;
      auto d = jsx::Decode(v);
      if (!d) return;
      if (const std::string* s = d->AsString()) (k == "session" ? session : key) = *s;
    });
    std::string id = !session.empty() ? session : key;
    if (!rowOk || id.empty() || !p.sessions.emplace(id, std::string(row)).second) {
      bad = true;
      return;
    }
    p.order.push_back(std::move(id));
  });
  if (!ok) return Fail(Code::kInvalid, "overview: bad JSON");
  if (bad) return Fail(Code::kInvalid, std::string(kNotDiffable));
  return p;
}

std::pair<OverviewPatch, bool> DiffOverview(const ParsedOverview& base, const ParsedOverview& next) {
  OverviewPatch out;
  for (const std::string& k : next.fieldOrder) {
    const std::string& v = next.fields.find(k)->second;
    auto it = base.fields.find(k);
    if (it == base.fields.end() || it->second != v) out.set.emplace_back(k, v);
  }
  for (const auto& [k, _] : base.fields)  // the map is sorted by name
    if (!next.fields.contains(k)) out.unset.push_back(k);
  std::unordered_set<std::string_view> removed;
  for (const std::string& id : base.order) {
    if (!next.sessions.contains(id)) {
      out.remove.push_back(id);
      removed.insert(id);
    }
  }
  std::vector<std::string_view> added;
  for (const std::string& id : next.order) {
    const std::string& row = next.sessions.find(id)->second;
    auto it = base.sessions.find(id);
    if (it == base.sessions.end()) {
      out.upsert.push_back(row);
      added.push_back(id);
    } else if (it->second != row) {
      out.upsert.push_back(row);
    }
  }
  std::vector<std::string_view> expected;
  expected.reserve(next.order.size());
  for (const std::string& id : base.order)
    if (!removed.contains(id)) expected.push_back(id);
  expected.insert(expected.end(), added.begin(), added.end());
  bool same = expected.size() == next.order.size() &&
              std::equal(expected.begin(), expected.end(), next.order.begin());
  if (!same) out.order = next.order;
  bool changed = !out.set.empty() || !out.unset.empty() || !out.remove.empty() || !out.upsert.empty() ||
                 !out.order.empty();
  return {std::move(out), changed};
}

std::string MarshalPatch(const OverviewPatch& p) {
  std::string out = "{\"v\":2";
  if (!p.set.empty()) {
    out += ",\"set\":{";
    for (size_t i = 0; i < p.set.size(); ++i) {
      if (i) out += ',';
      jsx::AppendQuoted(out, p.set[i].first);
      out += ':';
      out += p.set[i].second;
    }
    out += '}';
  }
  AppendList(out, "unset", p.unset, false);
  AppendList(out, "upsert", p.upsert, true);
  AppendList(out, "remove", p.remove, false);
  AppendList(out, "order", p.order, false);
  out += '}';
  return out;
}

OverviewEncoder::Out OverviewEncoder::Encode(std::string_view frame) { return Encode(frame, nullptr); }

OverviewEncoder::Out OverviewEncoder::Encode(std::string_view frame, std::shared_ptr<const ParsedOverview> parsed) {
  if (!patches_) return {};
  if (!parsed) {
    auto p = ParseOverviewForDiff(frame);
    if (!p) {
      base_.reset();
      return {};
    }
    parsed = std::make_shared<const ParsedOverview>(std::move(*p));
  }
  if (!base_) {
    base_ = std::move(parsed);
    return {};
  }
  auto [patch, changed] = DiffOverview(*base_, *parsed);
  base_ = std::move(parsed);
  if (!changed) return {};
  std::string data = MarshalPatch(patch);
  if (data.size() * 100 < frame.size() * 65) return {.patch = true, .data = std::move(data)};
  return {};
}

bool CanStreamDelta(const std::optional<agent::StreamSnap>& last, const std::optional<agent::StreamSnap>& next) {
  if (!last || !next) return false;
  if (last->Empty() || next->Empty()) return false;
  if (last->TextCommentary != next->TextCommentary) return false;
  if (!next->Text.starts_with(last->Text)) return false;
  if (!next->Thought.starts_with(last->Thought)) return false;
  return last->ThoughtAt == 0 || last->ThoughtAt == next->ThoughtAt;
}

std::optional<SSEEvent> StreamEncoder::Encode(const std::optional<agent::StreamSnap>& snap) {
  if (snap) {
    if (last_ && *last_ == *snap) return std::nullopt;
    SSEEvent ev;
    if (deltas_ && CanStreamDelta(last_, snap)) {
      auto d = jsx::Obj({{"session", session_}});
      if (auto add = After(snap->Text, last_->Text); !add.empty()) d->Set("textAdd", add);
      if (auto add = After(snap->Thought, last_->Thought); !add.empty()) d->Set("thinkAdd", add);
      if (snap->Tool != last_->Tool) d->Set("tool", snap->Tool);
      if (snap->ThoughtAt != last_->ThoughtAt) d->Set("thoughtAt", snap->ThoughtAt);
      if (snap->ThoughtMs != last_->ThoughtMs) d->Set("thoughtMs", snap->ThoughtMs);
      auto bytes = jsx::Marshal(d);
      if (!bytes) return std::nullopt;
      ev = {"stream_delta", std::move(*bytes)};
    } else {
      auto bytes = jsx::Marshal(jsx::Obj({{"session", session_}, {"streaming", agent::ToJSON(*snap)}}));
      if (!bytes) return std::nullopt;
      ev = {"stream", std::move(*bytes)};
    }
    last_ = snap;
    started_ = true;
    nullSent_ = false;
    return ev;
  }
  if (!started_) {
    started_ = nullSent_ = true;
    return std::nullopt;
  }
  if (nullSent_) return std::nullopt;
  last_.reset();
  nullSent_ = true;
  auto bytes = jsx::Marshal(jsx::Obj({{"session", session_}, {"streaming", nullptr}}));
  return SSEEvent{"stream", bytes ? *bytes : std::string()};
}

}  // namespace vesk::server
