#include <sys/stat.h>

#include <fmt/format.h>

#include "jsx/jsx.h"
#include "talkindex/impl.h"

namespace vesk::talkindex {

namespace {

constexpr std::string_view kHitKinds = "('user','command','peer','wake','reply')";
constexpr std::string_view kTurnKinds = "('user','command','peer','wake')";
constexpr size_t kMaxQuery = 200;
constexpr int kFindLimit = 500;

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
  return Conn::Open(ctx, self->db_, Access::kRead);
}

Result<std::vector<Hit>> Index::Search(const Ctx& ctx, std::string_view query,
                                       const std::vector<std::string>& sids) {
  std::vector<std::string> terms = Terms(query);
  if (terms.empty() || sids.empty()) return std::vector<Hit>{};
  Clauses c = match(terms, true);
  const std::string sql = fmt::format(
      "SELECT s.sid, max(t.off) AS off, t.ts, t.kind, t.peer, t.agent, {} AS snip\n"
      "FROM {} WHERE {} AND t.kind IN {} AND s.sid IN (SELECT value FROM json_each(?))\n"
      "GROUP BY t.src ORDER BY t.ts DESC LIMIT 200;",
      kSnip,
      c.fullText ? "talk_fts JOIN talk t ON t.id = talk_fts.rowid JOIN src s ON s.id = t.src"
                 : "talk t JOIN src s ON s.id = t.src",
      joinAnd(c.sql), kHitKinds);
  Conn conn = TRY(impl_->reader(ctx));
  Stmt st = TRY(conn.Prepare(sql));
  st.Text(terms[0]);
  for (const std::string& p : c.params) st.Text(p);
  st.Text(jsonList(sids));
  std::vector<Hit> out;
  while (TRY(st.Next())) {
    out.push_back(Hit{.Sid = st.ColText(0),
                      .Off = st.ColInt(1),
                      .TS = st.ColText(2),
                      .Kind = st.ColText(3),
                      .Peer = st.ColOptText(4),
                      .Agent = st.ColOptText(5),
                      .Snip = st.ColText(6)});
  }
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
