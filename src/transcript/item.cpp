/*
 * Converts transcript items, pages and agents to and from JSON, shortens long texts, and removes
 * error notes that later events made pointless. Writing leaves out item fields that hold their
 * default, and reading fills the same defaults back in, so the two sides must change together.
 * Cleaning works on a list of items in transcript order: one backward pass marks errors the model
 * got past within the same turn, then a forward pass drops those and folds repeats.
 */
#include "transcript/item.h"

#include <cmath>
#include <cstdlib>

#include "base/strings.h"
#include "transcript/text.h"

namespace vesk::transcript {

// The match is exact and case-sensitive, and any other name, the empty one included, means Claude,
// so construction cannot fail.
Format::Format(std::string_view name) {
  if (name == "agy") {
    dialect_ = Dialect::kAgy;
  } else if (name == "codebuddy") {
    dialect_ = Dialect::kCodeBuddy;
  } else {
    dialect_ = Dialect::kClaude;
  }
}

std::string_view Format::name() const {
  switch (dialect_) {
    case Dialect::kClaude:
      return "claude";
    case Dialect::kAgy:
      return "agy";
    case Dialect::kCodeBuddy:
      return "codebuddy";
  }
  return "claude";
}

// Trims and lowers first, so " AGY " still selects the agy dialect instead of falling back to
// Claude.
Format FormatForAgent(std::string_view kind) {
  return Format(AsciiLower(trimSpace(kind)));
}

// All three are written even when zero: 0 is a real image number, and a 0 x 0 size means unknown.
jsx::ObjectPtr ToJSON(const Pic& p) { return jsx::Obj({{"w", p.W}, {"h", p.H}, {"n", p.N}}); }

jsx::ObjectPtr ToJSON(const QA& q) {
  auto o = jsx::NewObject();
  if (!q.Header.empty()) o->Set("header", q.Header);
  if (!q.Question.empty()) o->Set("question", q.Question);
  o->Set("answer", q.Answer);
  return o;
}

jsx::ObjectPtr ToJSON(const Item& it) {
  auto o = jsx::NewObject();
  o->Set("id", it.ID);
  o->Set("time", it.Time);
  o->Set("kind", it.Kind);
  // The optional fields are written whenever they are set, so an empty text or an error of false
  // survives the trip; the plain fields are left out when empty, zero or false.
  if (it.Text) o->Set("text", *it.Text);
  if (it.Cut != 0) o->Set("cut", it.Cut);
  if (it.Images != 0) o->Set("images", it.Images);
  if (!it.Pics.empty()) {
    jsx::List l;
    l.reserve(it.Pics.size());
    for (const Pic& p : it.Pics) l.emplace_back(ToJSON(p));
    o->Set("pics", std::move(l));
  }
  if (!it.Tool.empty()) o->Set("tool", it.Tool);
  if (it.Error) o->Set("error", *it.Error);
  if (it.Name) o->Set("name", *it.Name);
  if (!it.Input.IsAbsent()) o->Set("input", it.Input);
  if (it.From) o->Set("from", *it.From);
  if (!it.Label.empty()) o->Set("label", it.Label);
  if (!it.Agent.empty()) o->Set("agent", it.Agent);
  if (it.Wake) o->Set("wake", true);
  if (it.Idle) o->Set("idle", true);
  if (!it.Msg.empty()) o->Set("msg", it.Msg);
  if (it.Out) o->Set("out", *it.Out);
  if (it.Created) o->Set("created", true);
  if (it.Commentary) o->Set("commentary", true);
  if (it.DurationMs != 0) o->Set("durationMs", it.DurationMs);
  if (!it.Answers.empty()) {
    jsx::List l;
    for (const QA& q : it.Answers) l.emplace_back(ToJSON(q));
    o->Set("answers", std::move(l));
  }
  return o;
}

jsx::List ToJSON(const std::vector<Item>& items) {
  jsx::List l;
  l.reserve(items.size());
  for (const Item& it : items) l.emplace_back(ToJSON(it));
  return l;
}

jsx::ObjectPtr ToJSON(const Page& p) {
  auto o = jsx::NewObject();
  o->Set("items", ToJSON(p.Items));
  o->Set("start", static_cast<long long>(p.Start));
  o->Set("end", static_cast<long long>(p.End));
  if (p.Missing) o->Set("missing", true);
  return o;
}

// Unlike an item, an agent is written with all its fields, empty or not; only `pending` depends on
// there being one.
jsx::ObjectPtr ToJSON(const Agent& a) {
  auto o = jsx::NewObject();
  o->Set("id", a.ID);
  o->Set("description", a.Description);
  o->Set("tool", a.Tool);
  o->Set("parent", a.Parent);
  o->Set("finished", a.Finished);
  o->Set("start", a.Start);
  o->Set("at", a.At);
  o->Set("doing", a.Doing);
  if (a.Pending) o->Set("pending", ToJSON(*a.Pending));
  return o;
}

namespace {

// Absent values, other types and NaN all become 0, which also keeps NaN out of the integer casts
// of the callers.
double numOr0(const jsx::Value& v) {
  double d = jsx::Num(v);
  return std::isnan(d) || !jsx::IsNumber(v) ? 0 : d;
}

// None and an empty string stay distinct here, where textOr(..., "") would merge them.
std::optional<std::string> optText(const jsx::Value& v) {
  if (const std::string* s = v.AsString()) return *s;
  return std::nullopt;
}

}  // namespace

// Reads leniently: a value that is not an object gives a default item, and a field of the wrong
// type gives that field's default.
Item ItemFromJSON(const jsx::Value& v) {
  Item it;
  const jsx::Object* o = v.AsObject();
  if (!o) return it;
  it.ID = textOr(o->Get("id"), "");
  it.Time = numOr0(o->Get("time"));
  it.Kind = textOr(o->Get("kind"), "");
  it.Text = optText(o->Get("text"));
  it.Cut = static_cast<int>(numOr0(o->Get("cut")));
  it.Images = static_cast<int>(numOr0(o->Get("images")));
  if (const jsx::List* l = o->Get("pics").AsList()) {
    for (const jsx::Value& p : *l) {
      it.Pics.push_back({.W = static_cast<int>(numOr0(jsx::Get(p, "w"))),
                         .H = static_cast<int>(numOr0(jsx::Get(p, "h"))),
                         .N = static_cast<int>(numOr0(jsx::Get(p, "n")))});
    }
  }
  it.Tool = textOr(o->Get("tool"), "");
  if (const bool* b = o->Get("error").AsBool()) it.Error = *b;
  it.Name = optText(o->Get("name"));
  it.Input = o->Get("input");
  it.From = optText(o->Get("from"));
  it.Label = textOr(o->Get("label"), "");
  it.Agent = textOr(o->Get("agent"), "");
  it.Wake = o->Get("wake").AsBool() && *o->Get("wake").AsBool();
  it.Idle = o->Get("idle").AsBool() && *o->Get("idle").AsBool();
  it.Msg = textOr(o->Get("msg"), "");
  if (jsx::IsNumber(o->Get("out"))) it.Out = numOr0(o->Get("out"));
  it.Created = o->Get("created").AsBool() && *o->Get("created").AsBool();
  it.Commentary = o->Get("commentary").AsBool() && *o->Get("commentary").AsBool();
  it.DurationMs = static_cast<int64_t>(numOr0(o->Get("durationMs")));
  if (const jsx::List* l = o->Get("answers").AsList()) {
    for (const jsx::Value& q : *l) {
      it.Answers.push_back({.Header = textOr(jsx::Get(q, "header"), ""),
                            .Question = textOr(jsx::Get(q, "question"), ""),
                            .Answer = textOr(jsx::Get(q, "answer"), "")});
    }
  }
  return it;
}

Page PageFromJSON(const jsx::Value& v) {
  Page p;
  if (const jsx::List* l = jsx::Get(v, "items").AsList()) {
    p.Items.reserve(l->size());
    // An element that is not an object still adds an empty item, so the count and positions match
    // the input.
    for (const jsx::Value& e : *l) p.Items.push_back(ItemFromJSON(e));
  }
  p.Start = static_cast<int64_t>(numOr0(jsx::Get(v, "start")));
  p.End = static_cast<int64_t>(numOr0(jsx::Get(v, "end")));
  const jsx::Value& m = jsx::Get(v, "missing");
  p.Missing = m.AsBool() && *m.AsBool();
  return p;
}

// `limit` and Cut count UTF-16 units, not bytes. With limit 4, "abcdef" becomes "abcd" with a Cut
// of 2.
Item cut(std::string_view text, int limit, Item it) {
  if (limit <= 0) {
    // Nothing is kept, but Cut still reports the full length, so a reader can tell hidden text
    // from none.
    int64_t n = utf16Len(text);
    it.Text = std::string();
    if (n > 0) it.Cut = static_cast<int>(n);
    return it;
  }
  // A text of at most `limit` bytes is at most `limit` units long.
  if (text.size() <= static_cast<size_t>(limit)) {
    it.Text = std::string(text);
    return it;
  }
  std::string_view kept = utf16Prefix(text, limit);
  // More bytes than `limit` can still fit: two Chinese characters take 6 bytes but 2 units, so
  // limit 3 keeps them whole.
  if (kept.size() == text.size()) {
    it.Text = std::string(text);
    return it;
  }
  it.Cut = static_cast<int>(utf16Len(text.substr(kept.size())));
  it.Text = std::string(kept);
  return it;
}

int64_t lineOf(const Item& it) {
  std::string_view id = it.ID;
  size_t dot = id.find('.');
  std::string_view head = id.substr(0, dot);
  if (head.empty()) return 0;
  int64_t v = 0;
  size_t i = 0;
  bool neg = false;
  if (head[0] == '-' || head[0] == '+') {
    neg = head[0] == '-';
    i = 1;
    if (head.size() == 1) return 0;
  }
  for (; i < head.size(); ++i) {
    char c = head[i];
    if (c < '0' || c > '9') return 0;
    // Tested before multiplying, because signed overflow is undefined: v * 10 plus the digit stays
    // within INT64_MAX exactly when this does not hold.
    if (v > (INT64_MAX - (c - '0')) / 10) return 0;
    v = v * 10 + (c - '0');
  }
  return neg ? -v : v;
}

namespace {

bool hasText(const Item& it) { return it.Text && !trimSpace(*it.Text).empty(); }
bool hasPictures(const Item& it) { return !it.Pics.empty() || it.Images > 0; }

// Wake and Idle mark a boundary whatever the kind is.
bool isTurnBoundary(const Item& it) {
  return it.Wake || it.Idle || it.Kind == "user" || it.Kind == "peer" || it.Kind == "queued" ||
         it.Kind == "divider" || it.Kind == "dequeued";
}

bool isBlank(const Item& it) {
  return (it.Kind == "text" || it.Kind == "thinking") && !hasText(it) && !hasPictures(it);
}

}  // namespace

// Tool calls and results count even without text, but empty text or thinking does not prove that
// the model went on.
bool IsModelProgressItem(const Item& it) {
  if (it.Kind == "text") return hasText(it) || hasPictures(it);
  if (it.Kind == "thinking") return hasText(it);
  return it.Kind == "tool" || it.Kind == "result";
}

bool isModelErrorNote(const Item& it) {
  // Notes that wake or idle are boundaries, and ids containing ".sh" are exempt, so neither is
  // ever cleaned away.
  return it.Kind == "note" && it.Error.value_or(false) && !it.Wake && !it.Idle &&
         it.ID.find(".sh") == std::string::npos;
}

// For user, error A, tool, error B the tool call after A makes A obsolete, while B stays because
// nothing follows it. When `changed` is false, `items` is empty and the caller must keep its own
// list.
Cleaned CleanTurnErrorNotesWithDropped(const std::vector<Item>& items) {
  Cleaned out;
  bool any = false;
  for (const Item& it : items) {
    if (isModelErrorNote(it)) {
      any = true;
      break;
    }
  }
  if (!any) return out;

  std::vector<bool> drop(items.size(), false);
  bool progressFollows = false;
  bool marked = false;
  // Going backward lets one flag answer whether progress comes later in the same turn.
  for (size_t k = items.size(); k-- > 0;) {
    const Item& it = items[k];
    if (isTurnBoundary(it)) {
      // Without this reset, progress in the next turn would remove the error that ended this one.
      progressFollows = false;
    } else if (isModelErrorNote(it)) {
      if (progressFollows) {
        drop[k] = true;
        marked = true;
        // A note without an id is still removed through `drop`; it just cannot be reported by id.
        if (!it.ID.empty()) {
          if (!out.dropped) out.dropped.emplace();
          out.dropped->insert(it.ID);
        }
      }
    } else if (IsModelProgressItem(it)) {
      progressFollows = true;
    }
  }

  bool repeats = false;
  std::string reference;
  out.items.reserve(items.size());
  for (size_t k = 0; k < items.size(); ++k) {
    const Item& it = items[k];
    if (drop[k]) continue;
    // Blank items are kept but leave `reference` alone, so two equal errors with only a blank
    // between them still count as a repeat.
    if (isBlank(it)) {
      out.items.push_back(it);
      continue;
    }
    if (isModelErrorNote(it)) {
      std::string_view t = it.Text ? trimSpace(*it.Text) : std::string_view();
      // The first note of a run stays and later equal ones go; these are not added to `dropped`.
      // Notes without text are never folded.
      if (!t.empty() && t == reference) {
        repeats = true;
        continue;
      }
      out.items.push_back(it);
      reference = std::string(t);
      continue;
    }
    out.items.push_back(it);
    // Any other visible item ends the run, so the same error after it is shown again.
    reference.clear();
  }
  if (!marked && !repeats) {
    out.items.clear();
    out.dropped.reset();
    return out;
  }
  out.changed = true;
  return out;
}

std::vector<Item> CleanTurnErrorNotes(std::vector<Item> items) {
  Cleaned c = CleanTurnErrorNotesWithDropped(items);
  // The list in `c` is empty when nothing changed, so returning it without this test would lose
  // every item.
  if (!c.changed) return items;
  // The move is needed because a member of a local is not moved implicitly on return.
  return std::move(c.items);
}

}  // namespace vesk::transcript
