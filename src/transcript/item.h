// The common conversation row model: every agent's transcript or history is
// turned into `Item`s, handed out in `Page`s, and sent unchanged to the web
// app, the command-line client, the search index and the watch loop.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "jsx/jsx.h"

namespace vesk::transcript {

// The transcript dialects. Exactly "agy" and exactly "codebuddy" name their
// dialects; every other text (empty, "Claude", "AGY", ...) reads as Claude Code.
enum class Dialect { kClaude, kAgy, kCodeBuddy };

class Format {
 public:
  Format() = default;
  Format(std::string_view name);  // NOLINT: normalising conversion
  Format(const char* name) : Format(std::string_view(name)) {}
  Format(const std::string& name) : Format(std::string_view(name)) {}

  Dialect dialect() const { return dialect_; }
  // "claude", "agy" or "codebuddy".
  std::string_view name() const;

  bool operator==(const Format&) const = default;

 private:
  Dialect dialect_ = Dialect::kClaude;
};

// The format of an agent kind's transcripts: the kind trimmed and lower-cased,
// "agy" and "codebuddy" as they are, everything else Claude Code.
Format FormatForAgent(std::string_view kind);

// One image of a row: its size (0 x 0 when the header is unreadable) and its
// number among all images of its source line.
struct Pic {
  int W = 0;
  int H = 0;
  int N = 0;
  bool operator==(const Pic&) const = default;
};

// One answer the user gave to a question tool.
struct QA {
  std::string Header;
  std::string Question;
  std::string Answer;
  bool operator==(const QA&) const = default;
};

// One conversation row. Members are declared in the order their JSON keys are
// written. Optional members are written whenever present, even when false or
// empty; the others are left out when zero, false or empty.
struct Item {
  std::string ID;
  double Time = 0;
  std::string Kind;
  std::optional<std::string> Text;
  int Cut = 0;
  int Images = 0;
  std::vector<Pic> Pics;
  std::string Tool;
  std::optional<bool> Error;
  std::optional<std::string> Name;
  jsx::Value Input;  // absent when the row has no input
  std::optional<std::string> From;
  std::string Label;
  std::string Agent;
  bool Wake = false;
  bool Idle = false;
  std::string Msg;
  std::optional<double> Out;
  bool Created = false;
  bool Commentary = false;
  int64_t DurationMs = 0;
  std::vector<QA> Answers;
  // Antigravity step index of the row (0 elsewhere); never written.
  int step = 0;

  bool operator==(const Item&) const = default;
};

// A page of rows: `Start` is the offset of the first line it covers, `End`
// the offset just past the last one. `Missing` is set by the service only.
struct Page {
  std::vector<Item> Items;
  int64_t Start = 0;
  int64_t End = 0;
  bool Missing = false;
  bool operator==(const Page&) const = default;
};

// One sub-agent of a session.
struct Agent {
  std::string ID;
  std::string Description;
  std::string Tool;
  std::string Parent;
  bool Finished = false;
  double Start = 0;
  double At = 0;
  std::string Doing;
  std::optional<Item> Pending;
  bool operator==(const Agent&) const = default;
};

// JSON forms, keys in the order above.
jsx::ObjectPtr ToJSON(const Pic& p);
jsx::ObjectPtr ToJSON(const QA& q);
jsx::ObjectPtr ToJSON(const Item& it);
jsx::ObjectPtr ToJSON(const Page& p);
jsx::ObjectPtr ToJSON(const Agent& a);
jsx::List ToJSON(const std::vector<Item>& items);

// Reads a row back from its JSON form (as the client receives it); members
// of the wrong type are left empty.
Item ItemFromJSON(const jsx::Value& v);
Page PageFromJSON(const jsx::Value& v);

// Sets `it.Text` to `text`, shortened to at most `limit` UTF-16 units of
// whole characters; `Cut` gets the number of units removed, and keeps its
// value when nothing was removed. A limit of 0 or less gives an empty text.
Item cut(std::string_view text, int limit, Item it);

// The byte offset before the first "." of a row's id; 0 when it does not parse.
int64_t lineOf(const Item& it);

// Model progress: a text row with text or images, a thinking row with text,
// any tool or result row.
bool IsModelProgressItem(const Item& it);
// A note with `error` true, neither wake nor idle, whose id has no ".sh".
bool isModelErrorNote(const Item& it);

// Drops the model error notes that later progress in the same turn made
// obsolete and collapses repeats. `dropped` holds the ids of the notes
// removed for being superseded (absent when there were none). When nothing
// is removed, `changed` is false and `items` is empty: use the input.
struct Cleaned {
  bool changed = false;
  std::vector<Item> items;
  std::optional<std::set<std::string>> dropped;
};
Cleaned CleanTurnErrorNotesWithDropped(const std::vector<Item>& items);
// The kept rows of `CleanTurnErrorNotesWithDropped`, moving the input through.
std::vector<Item> CleanTurnErrorNotes(std::vector<Item> items);

}  // namespace vesk::transcript
