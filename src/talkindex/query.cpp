#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <unordered_set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "jsx/jsx.h"
#include "talkindex/impl.h"

namespace vesk::talkindex {

namespace {

constexpr std::string_view kHitKinds = "('user','command','peer','wake','reply')";
constexpr std::string_view kTurnKinds = "('user','command','peer','wake')";
constexpr size_t kMaxQuery = 200;
constexpr int kFindLimit = 500;
constexpr size_t kSearchLimit = 200;

// Decodes one UTF-8 sequence at `i` (a bad byte counts as one character).
char32_t decodeAt(std::string_view s, size_t i, size_t* len) {
  const auto c = static_cast<unsigned char>(s[i]);
  auto cont = [&](size_t k) { return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80; };
  auto at = [&](size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k]) & 0x3F); };
  if (c < 0x80) {
    *len = 1;
    return c;
  }
  if ((c & 0xE0) == 0xC0 && cont(1)) {
    *len = 2;
    return (static_cast<char32_t>(c & 0x1F) << 6) | at(1);
  }
  if ((c & 0xF0) == 0xE0 && cont(1) && cont(2)) {
    *len = 3;
    return (static_cast<char32_t>(c & 0x0F) << 12) | (at(1) << 6) | at(2);
  }
  if ((c & 0xF8) == 0xF0 && cont(1) && cont(2) && cont(3)) {
    *len = 4;
    return (static_cast<char32_t>(c & 0x07) << 18) | (at(1) << 12) | (at(2) << 6) | at(3);
  }
  *len = 1;
  return 0xFFFD;
}

size_t codePoints(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0, len = 0; i < s.size(); i += len, ++n) decodeAt(s, i, &len);
  return n;
}

// The WHERE clauses over "t.text" with their parameters in order. Terms of
// three or more characters go to the trigram table when `fullText` is set;
// the others are LIKE patterns with "\", "%" and "_" taken literally.
struct Clauses {
  std::vector<std::string> sql;
  std::vector<std::string> params;
  bool fullText = false;
};
Clauses match(const std::vector<std::string>& terms, bool fullText) {
  Clauses c;
  std::string phrases;
  std::vector<std::string> likes;
  for (const std::string& t : terms) {
    if (fullText && codePoints(t) >= 3) {
      if (!phrases.empty()) phrases += ' ';
      phrases += '"';
      for (char ch : t) {
        phrases += ch;
        if (ch == '"') phrases += '"';
      }
      phrases += '"';
      continue;
    }
    std::string pat = "%";
    for (char ch : t) {
      if (ch == '\\' || ch == '%' || ch == '_') pat += '\\';
      pat += ch;
    }
    pat += '%';
    likes.push_back(std::move(pat));
  }
  if (!phrases.empty()) {
    c.sql.push_back("talk_fts MATCH ?");
    c.params.push_back(std::move(phrases));
    c.fullText = true;
  }
  for (std::string& p : likes) {
    c.sql.push_back("t.text LIKE ? ESCAPE '\\'");
    c.params.push_back(std::move(p));
  }
  return c;
}

std::string joinAnd(const std::vector<std::string>& xs) {
  std::string out;
  for (size_t i = 0; i < xs.size(); ++i) {
    if (i) out += " AND ";
    out += xs[i];
  }
  return out;
}

constexpr std::string_view kSnip = "substr(t.text, max(1, instr(lower(t.text), lower(?)) - 40), 120)";

std::string jsonList(const std::vector<std::string>& xs) {
  std::string out = "[";
  for (size_t i = 0; i < xs.size(); ++i) {
    if (i) out += ',';
    out += jsx::Quote(xs[i]);
  }
  return out + "]";
}

}  // namespace

std::vector<std::string> Terms(std::string_view query) {
  std::string q;
  size_t n = 0;
  for (size_t i = 0, len = 0; i < query.size() && n < kMaxQuery; i += len, ++n) {
    decodeAt(query, i, &len);
    q.append(query.substr(i, len));
  }
  // NULs cannot reach a bound text intact; they are dropped as the quoting
  // of values always did.
  std::erase(q, '\0');
  std::vector<std::string> out;
  std::string cur;
  for (size_t i = 0, len = 0; i < q.size(); i += len) {
    char32_t c = decodeAt(q, i, &len);
    if (jsx::IsSpace(c)) {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.append(q, i, len);
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

jsx::ObjectPtr ToJSON(const Hit& h) {
  auto o = jsx::NewObject();
  if (!h.Sid.empty()) o->Set("sid", h.Sid);
  o->Set("off", h.Off);
  if (h.Start) o->Set("start", h.Start);
  if (h.Turn) o->Set("turn", h.Turn);
  if (h.N) o->Set("n", h.N);
  o->Set("ts", h.TS);
  o->Set("kind", h.Kind);
  if (h.Peer) o->Set("peer", *h.Peer);
  if (h.Agent) o->Set("agent", *h.Agent);
  o->Set("snip", h.Snip);
  return o;
}

jsx::ObjectPtr ToJSON(const struct Turn& t) {
  auto o = jsx::NewObject();
  o->Set("turn", t.Turn);
  o->Set("off", t.Off);
  o->Set("ts", t.TS);
  o->Set("kind", t.Kind);
  if (t.Peer) o->Set("peer", *t.Peer);
  if (t.Agent) o->Set("agent", *t.Agent);
  o->Set("said", t.Said);
  if (t.Reply) o->Set("reply", *t.Reply);
  return o;
}

Result<Conn> Index::Impl::reader(const Ctx& ctx) {
  if (!self->usable_) {
    struct stat st;
    if (self->db_.empty() || ::stat(self->db_.c_str(), &st) != 0) return Fail(ErrUnavailable());
    {
      std::lock_guard lock(mu);
      readyLocked(ctx);
    }
    if (!self->usable_) return Fail(ErrUnavailable());
  }
  return Conn::Read(ctx, readers);
}

namespace {

// The hit row of one session: the greatest offset, and of rows with equal
// offsets the lowest id (the row a scan in id order meets first).
struct Best {
  int64_t id = 0;
  int64_t off = 0;
  bool found = false;
  void Keep(int64_t i, int64_t o) {
    if (!found || o > off || (o == off && i < id)) *this = {i, o, true};
  }
};

// The statements that walk one session from its latest rows back. Rows come
// in windows that grow eightfold, so a common term stops after a few rows
// and an absent one costs about one pass over the session.
class Walker {
 public:
  [[nodiscard]] static Result<Walker> Open(Conn& c, const std::string& rowOk, bool fullText) {
    // With full-text terms only the index (src, off, id) is read here; the
    // text is looked at through the trigram table, a window at a time.
    Stmt rows = TRY(c.Prepare(
        fullText ? "SELECT id, off, 1 FROM talk WHERE src = ? ORDER BY off DESC, id DESC;"
                 : "SELECT t.id, t.off, (" + rowOk + ") FROM talk t WHERE t.src = ? "
                   "ORDER BY t.off DESC, t.id DESC;"));
    std::optional<Stmt> fts, ok;
    if (fullText) {
      fts.emplace(TRY(c.Prepare(
          "SELECT rowid FROM talk_fts WHERE talk_fts MATCH ? AND rowid BETWEEN ? AND ?;")));
      ok.emplace(TRY(c.Prepare("SELECT 1 FROM talk t WHERE t.id = ? AND " + rowOk + ";")));
    }
    return Walker(std::move(rows), std::move(fts), std::move(ok));
  }

  // `phrase` is the MATCH text (full text only); `likes` the LIKE patterns.
  // False when the session was left after `limit` rows (0: no limit)
  // without a match.
  [[nodiscard]] Result<bool> Walk(int64_t src, int64_t window, int64_t limit,
                                  const std::string& phrase, const std::vector<std::string>& likes,
                                  Best& best) {
    rows_.Reset();
    if (!fts_) {
      for (const std::string& p : likes) rows_.Text(p);
    }
    rows_.Int(src);
    struct R {
      int64_t id, off;
      bool hit;
    };
    std::vector<R> win;
    std::optional<R> ahead;
    bool end = false;
    int64_t seen = 0;
    for (int64_t w = std::max<int64_t>(window, 1); !end; w *= 8) {
      if (limit > 0 && seen >= limit) return false;
      win.clear();
      if (ahead) win.push_back(*ahead);
      ahead.reset();
      while (static_cast<int64_t>(win.size()) < w) {
        if (!TRY(rows_.Step())) {
          end = true;
          break;
        }
        win.push_back({rows_.ColInt(0), rows_.ColInt(1), rows_.ColInt(2) != 0});
      }
      // Rows of one offset stay in one window, so ties are settled in it.
      while (!end) {
        if (!TRY(rows_.Step())) {
          end = true;
          break;
        }
        R r{rows_.ColInt(0), rows_.ColInt(1), rows_.ColInt(2) != 0};
        if (r.off != win.back().off) {
          ahead = r;
          break;
        }
        win.push_back(r);
      }
      if (win.empty()) return true;
      seen += static_cast<int64_t>(win.size());
      std::unordered_set<int64_t> matched;
      if (fts_) {
        int64_t lo = win[0].id, hi = win[0].id;
        for (const R& r : win) lo = std::min(lo, r.id), hi = std::max(hi, r.id);
        fts_->Reset();
        fts_->Text(phrase).Int(lo).Int(hi);
        while (TRY(fts_->Step())) matched.insert(fts_->ColInt(0));
      }
      std::optional<int64_t> at;
      for (const R& r : win) {
        if (at && r.off != *at) break;
        if (!r.hit) continue;
        if (fts_) {
          if (!matched.contains(r.id)) continue;
          ok_->Reset();
          ok_->Int(r.id);
          for (const std::string& p : likes) ok_->Text(p);
          if (!TRY(ok_->Step())) continue;
        }
        at = r.off;
        best.Keep(r.id, r.off);
      }
      if (at) return true;
    }
    return true;
  }

 private:
  Walker(Stmt rows, std::optional<Stmt> fts, std::optional<Stmt> ok)
      : rows_(std::move(rows)), fts_(std::move(fts)), ok_(std::move(ok)) {}
  Stmt rows_;
  std::optional<Stmt> fts_, ok_;
};

// Whether LIKE and the trigram table fold `t` alike: ASCII (both fold its
// letters), and scripts without case.
bool foldsAlike(std::string_view t) {
  for (size_t i = 0, len = 0; i < t.size(); i += len) {
    const char32_t c = decodeAt(t, i, &len);
    if (c < 0x80) continue;
    if (c == 0xFFFD) return false;
    const bool caseless = (c >= 0x3000 && c <= 0x9FFF) || (c >= 0xAC00 && c <= 0xD7AF) ||
                          (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x1F000 && c <= 0x1FAFF);
    if (!caseless) return false;
  }
  return true;
}

std::string asciiLower(std::string_view t) {
  std::string out(t);
  for (char& ch : out)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return out;
}

// Rows that may hold a term shorter than a trigram (every row that does,
// and some that differ in case beyond ASCII): the rows with a trigram that
// starts with it, and the rows that end in it. None when there are more
// than `cap`: the term is common, and walking the sessions finds it sooner.
Result<std::optional<std::unordered_set<int64_t>>> shortRows(Conn& c, const std::string& term,
                                                             int64_t cap) {
  std::vector<std::string> chars;
  for (size_t i = 0, len = 0; i < term.size(); i += len) {
    decodeAt(term, i, &len);
    chars.push_back(term.substr(i, len));
  }
  std::unordered_set<int64_t> ids;
  const int64_t budget = 4 * cap + 1;
  Stmt starts = TRY(c.Prepare("SELECT doc FROM temp.talk_vi WHERE term >= ? AND term < ? LIMIT ?;"));
  const std::string low = asciiLower(term);
  starts.Text(low).Text(low + "\xF4\x8F\xBF\xBF").Int(budget);
  int64_t n = 0;
  while (TRY(starts.Step())) {
    ++n;
    ids.insert(starts.ColInt(0));
    if (static_cast<int64_t>(ids.size()) > cap) return std::nullopt;
  }
  if (n >= budget) return std::nullopt;
  Stmt ends = TRY(c.Prepare(chars.size() == 2
                                ? "SELECT id FROM talk_tail WHERE a = ? AND b = ? LIMIT ?;"
                                : "SELECT id FROM talk_tail WHERE b = ?1 UNION SELECT id FROM "
                                  "talk_tail WHERE a = ?1 LIMIT ?2;"));
  for (const std::string& ch : chars) ends.Text(ch);
  ends.Int(cap + 1);
  while (TRY(ends.Step())) {
    ids.insert(ends.ColInt(0));
    if (static_cast<int64_t>(ids.size()) > cap) return std::nullopt;
  }
  return ids;
}

// For queries whose terms are all shorter than a trigram: the rows of the
// rarest term, or none when every term is common or the file has no tails.
Result<std::optional<std::unordered_set<int64_t>>> shortCandidates(Conn& c,
                                                                   const std::vector<std::string>& terms,
                                                                   int64_t cap) {
  for (const std::string& t : terms)
    if (!foldsAlike(t)) return std::nullopt;
  {
    Stmt has = TRY(c.Prepare("SELECT count(*) FROM sqlite_master WHERE name = 'talk_tail';"));
    if (!TRY(has.Step()) || has.ColInt(0) == 0) return std::nullopt;
  }
  TRY(c.Exec("CREATE VIRTUAL TABLE IF NOT EXISTS temp.talk_vi USING fts5vocab(main, talk_fts, instance);"));
  std::optional<std::unordered_set<int64_t>> best;
  for (const std::string& t : terms) {
    auto rows = TRY(shortRows(c, t, cap));
    if (!rows) continue;
    if (rows->empty()) return rows;
    if (!best || rows->size() < best->size()) best = std::move(rows);
  }
  return best;
}

}  // namespace

// The best row per session is found without grouping every matching row:
// rare full-text terms join their few matches; common ones, and terms too
// short for the trigram table, walk each session from its latest row back
// and stop at the first match.
Result<std::vector<Hit>> Index::Search(const Ctx& ctx, std::string_view query,
                                       const std::vector<std::string>& sids) {
  std::vector<std::string> terms = Terms(query);
  if (terms.empty() || sids.empty()) return std::vector<Hit>{};
  Clauses c = match(terms, true);
  const std::string phrase = c.fullText ? c.params[0] : std::string();
  const std::vector<std::string> likes(c.params.begin() + (c.fullText ? 1 : 0), c.params.end());
  std::string rowOk = fmt::format("t.kind IN {}", kHitKinds);
  for (size_t i = c.fullText ? 1 : 0; i < c.sql.size(); ++i) rowOk += " AND " + c.sql[i];

  Conn conn = TRY(impl_->reader(ctx));
  std::map<int64_t, std::string> srcs;  // the sessions asked for, by source id
  {
    Stmt st = TRY(conn.Prepare("SELECT id, sid FROM src WHERE sid IN (SELECT value FROM json_each(?));"));
    st.Text(jsonList(sids));
    while (TRY(st.Step())) srcs.emplace(st.ColInt(0), st.ColText(1));
  }
  std::map<int64_t, Best> best;
  // The few rows that may hold the rarest short term (fewer than `cap`),
  // checked with every term as a LIKE pattern; false when no short term is
  // that rare.
  auto byShortTerms = [&](int64_t cap) -> Result<bool> {
    if (!impl_->tuning.shortTerms || cap <= 0) return false;
    std::vector<std::string> shorts;
    for (const std::string& t : terms) {
      // LIKE stands in for the trigram table only where both fold alike.
      if (!foldsAlike(t)) return false;
      if (codePoints(t) < 3) shorts.push_back(t);
    }
    if (shorts.empty()) return false;
    auto rows = TRY(shortCandidates(conn, shorts, cap));
    if (!rows) return false;
    Clauses all = match(terms, false);
    std::string check;
    for (const std::string& clause : all.sql) check += " AND " + clause;
    std::string list = "[";
    for (int64_t id : *rows) {
      if (list.size() > 1) list += ',';
      list += std::to_string(id);
    }
    list += ']';
    if (terms.size() > 1) {
      // Other terms turn most candidates away: one pass checks them all.
      Stmt st = TRY(conn.Prepare(fmt::format(
          "SELECT t.src, t.id, t.off FROM talk t WHERE t.id IN (SELECT value FROM json_each(?)) AND t.kind IN {}{};",
          kHitKinds, check)));
      st.Text(list);
      for (const std::string& p : all.params) st.Text(p);
      while (TRY(st.Step())) {
        if (srcs.contains(st.ColInt(0))) best[st.ColInt(0)].Keep(st.ColInt(1), st.ColInt(2));
      }
      return true;
    }
    // A lone term matches nearly every candidate: they are placed from the
    // index alone, and texts are read from each session's latest candidate
    // back to its first match, about one text per session.
    struct Cand {
      int64_t off, id;
    };
    std::map<int64_t, std::vector<Cand>> bySrc;
    {
      Stmt st = TRY(conn.Prepare(fmt::format(
          "SELECT t.src, t.id, t.off FROM talk t WHERE t.id IN (SELECT value FROM json_each(?)) AND t.kind IN {};",
          kHitKinds)));
      st.Text(list);
      while (TRY(st.Step())) {
        if (srcs.contains(st.ColInt(0))) bySrc[st.ColInt(0)].push_back({st.ColInt(2), st.ColInt(1)});
      }
    }
    Stmt ok = TRY(conn.Prepare("SELECT 1 FROM talk t WHERE t.id = ?" + check + ";"));
    for (auto& [src, cands] : bySrc) {
      if (ctx.Done()) return Fail(CtxError(ctx));
      // The order of `Best`: greatest offset first, then lowest id.
      std::sort(cands.begin(), cands.end(),
                [](const Cand& a, const Cand& b) { return a.off != b.off ? a.off > b.off : a.id < b.id; });
      for (const Cand& cand : cands) {
        ok.Reset();
        ok.Int(cand.id);
        for (const std::string& p : all.params) ok.Text(p);
        if (!TRY(ok.Step())) continue;
        best[src].Keep(cand.id, cand.off);
        break;
      }
    }
    return true;
  };
  const int64_t rareCap = impl_->tuning.searchRareCap;
  // The rows the trigram table matches, up to just past the cap: when
  // they are few, these are the rows to check, read once.
  std::string matched = "[";
  int64_t matches = 0;
  if (c.fullText) {
    Stmt n = TRY(conn.Prepare("SELECT rowid FROM talk_fts WHERE talk_fts MATCH ? LIMIT ?;"));
    n.Text(phrase).Int(rareCap + 1);
    while (TRY(n.Step())) {
      if (matches++) matched += ',';
      matched += std::to_string(n.ColInt(0));
    }
  }
  matched += ']';
  // The rarest side leads: a short term only when it is rarer than the
  // long ones together.
  bool walk = false;
  if (c.fullText && matches == 0) {
    // No row holds the long terms.
  } else if (TRY(byShortTerms(c.fullText ? std::min(rareCap, matches - 1) : rareCap))) {
    // The short term's rows were checked.
  } else if (c.fullText && matches <= rareCap) {
    Stmt st = TRY(conn.Prepare("SELECT t.src, t.id, t.off FROM talk t WHERE t.id IN (SELECT value FROM "
                               "json_each(?)) AND " + rowOk + ";"));
    st.Text(matched);
    for (const std::string& p : likes) st.Text(p);
    while (TRY(st.Step())) {
      if (srcs.contains(st.ColInt(0))) best[st.ColInt(0)].Keep(st.ColInt(1), st.ColInt(2));
    }
  } else {
    walk = true;
  }
  if (walk) {
    // Without the trigram table a session is walked for its latest rows
    // only; the sessions left are read in one pass in table order, which
    // is cheaper than walking them to their start.
    const int64_t window = impl_->tuning.searchWindow;
    const int64_t limit = c.fullText ? 0 : window * 9;
    Walker w = TRY(Walker::Open(conn, rowOk, c.fullText));
    std::vector<std::string> left;
    for (const auto& [src, sid] : srcs) {
      // A statement stops within a few thousand steps of a cancellation,
      // but a walk is many short statements.
      if (ctx.Done()) return Fail(CtxError(ctx));
      Best b;
      if (!TRY(w.Walk(src, window, limit, phrase, likes, b))) left.push_back(std::to_string(src));
      if (b.found) best[src] = b;
    }
    if (!left.empty()) {
      Stmt st = TRY(conn.Prepare("SELECT t.src, t.id, t.off FROM talk t WHERE " + rowOk +
                                 " AND +t.src IN (SELECT value FROM json_each(?));"));
      for (const std::string& p : likes) st.Text(p);
      st.Text("[" + fmt::format("{}", fmt::join(left, ",")) + "]");
      while (TRY(st.Step())) best[st.ColInt(0)].Keep(st.ColInt(1), st.ColInt(2));
    }
  }

  Stmt row = TRY(conn.Prepare(fmt::format(
      "SELECT t.off, t.ts, t.kind, t.peer, t.agent, {} AS snip FROM talk t WHERE t.id = ?;", kSnip)));
  std::vector<Hit> out;
  for (const auto& [src, b] : best) {
    if (!b.found) continue;
    row.Reset();
    row.Text(terms[0]).Int(b.id);
    if (!TRY(row.Next())) continue;
    out.push_back(Hit{.Sid = srcs[src],
                      .Off = row.ColInt(0),
                      .TS = row.ColText(1),
                      .Kind = row.ColText(2),
                      .Peer = row.ColOptText(3),
                      .Agent = row.ColOptText(4),
                      .Snip = row.ColText(5)});
  }
  std::stable_sort(out.begin(), out.end(), [](const Hit& a, const Hit& b) { return a.TS > b.TS; });
  if (out.size() > kSearchLimit) out.resize(kSearchLimit);
  return out;
}

Result<FindResult> Index::Find(const Ctx& ctx, std::string_view sid, std::string_view query) {
  std::vector<std::string> terms = Terms(query);
  if (terms.empty()) return FindResult{};
  Clauses c = match(terms, false);
  std::string count;
  for (size_t i = 0; i < terms.size(); ++i) {
    if (i) count += " + ";
    count += "(length(t.text) - length(replace(lower(t.text), lower(?), ''))) / length(?)";
  }
  const std::string sql = fmt::format(
      "WITH t AS (SELECT off, ts, kind, peer, agent, text, sum(kind IN {}) OVER (ORDER BY off) AS turn\n"
      "  FROM talk WHERE src = (SELECT id FROM src WHERE sid = ?)),\n"
      "h AS (SELECT turn, min(off) AS start FROM t GROUP BY turn)\n"
      "SELECT t.off, h.start, t.turn, {} AS n, t.ts, t.kind, t.peer, t.agent, {} AS snip\n"
      "FROM t JOIN h ON h.turn = t.turn WHERE t.kind IN {} AND {} ORDER BY t.off LIMIT {};",
      kTurnKinds, count, kSnip, kHitKinds, joinAnd(c.sql), kFindLimit + 1);
  Conn conn = TRY(impl_->reader(ctx));
  Stmt st = TRY(conn.Prepare(sql));
  st.Text(sid);
  for (const std::string& t : terms) st.Text(t).Text(t);
  st.Text(terms[0]);
  for (const std::string& p : c.params) st.Text(p);
  FindResult out;
  while (TRY(st.Next())) {
    if (static_cast<int>(out.hits.size()) == kFindLimit) {
      out.more = true;
      break;
    }
    out.hits.push_back(Hit{.Off = st.ColInt(0),
                           .Start = st.ColInt(1),
                           .Turn = st.ColInt(2),
                           .N = st.ColInt(3),
                           .TS = st.ColText(4),
                           .Kind = st.ColText(5),
                           .Peer = st.ColOptText(6),
                           .Agent = st.ColOptText(7),
                           .Snip = st.ColText(8)});
  }
  return out;
}

Result<std::vector<struct Turn>> Index::Outline(const Ctx& ctx, std::string_view sid) {
  const std::string sql = fmt::format(
      "WITH t AS (\n"
      "  SELECT off, ts, kind, peer, agent, text, sum(kind IN {}) OVER (ORDER BY off) AS turn\n"
      "  FROM talk WHERE src = (SELECT id FROM src WHERE sid = ?)),\n"
      "last AS (SELECT turn, max(off) AS o FROM t WHERE kind = 'reply' GROUP BY turn)\n"
      "SELECT h.turn, h.off, h.ts, h.kind, h.peer, h.agent, substr(h.text, 1, 60) AS said, "
      "substr(r.text, 1, 120) AS reply\n"
      "FROM t h LEFT JOIN last l ON l.turn = h.turn LEFT JOIN t r ON r.off = l.o\n"
      "WHERE h.kind IN ('user','command','peer','wake','summary') ORDER BY h.off;",
      kTurnKinds);
  Conn conn = TRY(impl_->reader(ctx));
  Stmt st = TRY(conn.Prepare(sql));
  st.Text(sid);
  std::vector<struct Turn> out;
  while (TRY(st.Next())) {
    out.push_back({.Turn = st.ColInt(0),
                   .Off = st.ColInt(1),
                   .TS = st.ColText(2),
                   .Kind = st.ColText(3),
                   .Peer = st.ColOptText(4),
                   .Agent = st.ColOptText(5),
                   .Said = st.ColText(6),
                   .Reply = st.ColOptText(7)});
  }
  return out;
}

bool Index::Has(const Ctx& ctx, std::string_view sid) {
  auto conn = impl_->reader(ctx);
  if (!conn) return false;
  auto st = conn->Prepare("SELECT count(*) AS n FROM src WHERE sid = ? AND done > 0;");
  if (!st) return false;
  st->Text(sid);
  auto row = st->Next();
  return row && *row && st->ColInt(0) > 0;
}

std::set<std::string> Index::Indexed(const Ctx& ctx, const std::vector<std::string>& sids) {
  std::set<std::string> out;
  if (sids.empty()) return out;
  auto conn = impl_->reader(ctx);
  if (!conn) return out;
  auto st = conn->Prepare(
      "SELECT sid FROM src WHERE done > 0 AND sid IN (SELECT value FROM json_each(?));");
  if (!st) return out;
  st->Text(jsonList(sids));
  for (auto row = st->Next(); row && *row; row = st->Next()) out.insert(st->ColText(0));
  return out;
}

std::string Index::LatestText(const Ctx& ctx, std::string_view sid) {
  if (sid.empty()) return {};
  auto conn = impl_->reader(ctx);
  if (!conn) return {};
  auto st = conn->Prepare(fmt::format(
      "SELECT substr(text, 1, 400) AS text\nFROM talk\n"
      "WHERE src = (SELECT id FROM src WHERE sid = ?)\n  AND kind IN {}\n"
      "  AND length(trim(text)) > 0\n"
      "ORDER BY CASE WHEN kind = 'reply' THEN 0 ELSE 1 END, off DESC\nLIMIT 1;",
      kHitKinds));
  if (!st) return {};
  st->Text(sid);
  auto row = st->Next();
  if (!row || !*row) return {};
  return st->ColText(0);
}

}  // namespace vesk::talkindex
