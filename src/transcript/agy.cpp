// Antigravity dialect: step lines become rows in Claude Code's tool
// vocabulary, so the web app, the edit reader and the wait scan need nothing
// of their own for it.
#include "transcript/agy.h"

#include <re2/re2.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "base/strings.h"
#include "config/config.h"
#include "config/files.h"
#include "transcript/claude.h"
#include "transcript/dialects.h"
#include "transcript/fsutil.h"
#include "transcript/scan.h"
#include "transcript/text.h"

namespace vesk::transcript {
namespace {

// Caps on the text of a row: the first for notes and messages from other conversations, the second
// for tool results.
constexpr int kTextLimit = 6000;
constexpr int kResultLimit = 2000;
// How many bytes back from their end point agyLastStep and LastStepKind look, 2 MiB and 4 MiB; a
// step further back counts as not found.
constexpr int64_t kLastStepLook = 2 << 20;
constexpr int64_t kKindLook = 4 << 20;

// `(?s)` lets the body span lines, and the lazy group stops at the first closing tag. One newline
// next to each tag is left out of the capture.
const RE2& userRequestPattern() {
  static const RE2 re(R"((?s)<USER_REQUEST>\n?(.*?)\n?</USER_REQUEST>)");
  return re;
}

// One or more header lines at the very start, plus at most one blank line after them: "Created At:
// x\nDuration: y\n\nbody" leaves "body". The same words further down in the content are not
// touched.
const RE2& headerPattern() {
  static const RE2 re(R"(^(?:(?:Created At|Completed At|Duration): [^\n]*\n)+\n?)");
  return re;
}

// Captures the sender and the body. Sender and `content=` must stand on the `[Message]` line
// itself, while the body may run over several lines up to the first closing tag that follows a
// newline.
const RE2& systemMessagePattern() {
  static const RE2 re(R"((?s)\[Message\] [^\n]*?sender=(\S+) [^\n]*?content=(.*?)\n</SYSTEM_MESSAGE>)");
  return re;
}

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Unset and blank variables both come out empty, so callers need a single test.
std::string envTrimmed(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return {};
  return std::string(trimSpace(v));
}

// Lexically cleaned, without a trailing separator.
std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  // Normalizing keeps a trailing slash, so "/a/../b/" becomes "/b/" and the loop below makes it
  // "/b". The size check there lets the root "/" survive.
  std::string s = std::filesystem::path(std::string(p)).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// Reads a member that must be a string when present.
bool readText(const jsx::Value& obj, std::string_view key, std::string* out) {
  const jsx::Value& v = jsx::Get(obj, key);
  // An absent member is fine and leaves `*out` at its default. False means a wrong type, on which
  // decodeAgyStep gives up the whole line.
  if (v.IsAbsent()) return true;
  const std::string* s = v.AsString();
  if (!s) return false;
  *out = *s;
  return true;
}

// Whole numbers become integers, so a computed limit is stored as 10 and not as a double. The
// bound of 9e15 lies below 2^53, where a double still holds each integer exactly.
jsx::Value numberValue(double d) {
  if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9e15) return static_cast<int64_t>(d);
  return d;
}

// The value of the first of `keys` present among the arguments (even when
// null), read through `agyArg`; none when no key is present.
std::optional<jsx::Value> firstArg(const jsx::Value& args,
                                   std::initializer_list<std::string_view> keys) {
  const jsx::Object* o = args.AsObject();
  if (!o) return std::nullopt;
  for (std::string_view k : keys) {
    // The first key present decides, even if its value is null; later spellings are then not
    // tried.
    if (o->Has(k)) return agyArg(o->Get(k));
  }
  return std::nullopt;
}

// Copies an argument under its new name. Without a value the key is left out of `out` altogether,
// so a reader can tell "not given" from "given but empty".
void setArg(jsx::Object& out, std::string_view key, const jsx::Value& args,
            std::initializer_list<std::string_view> keys) {
  std::optional<jsx::Value> v = firstArg(args, keys);
  if (v && !v->IsAbsent()) out.Set(key, std::move(*v));
}

// Rebuilds the questions in the shape of AskUserQuestion: options turn into objects with a
// `label`, and `is_multi_select` into `multiSelect`. Without a list, `questions` is still set, to
// an empty value.
jsx::Value askQuestions(const jsx::Value& args) {
  jsx::ObjectPtr out = jsx::NewObject();
  std::optional<jsx::Value> qs = firstArg(args, {"questions"});
  const jsx::List* list = qs ? qs->AsList() : nullptr;
  if (!list) {
    out->Set("questions", jsx::Value());
    return out;
  }
  jsx::List rebuilt;
  for (const jsx::Value& q : *list) {
    jsx::ObjectPtr one = jsx::NewObject();
    // An entry that is no object still yields a blank question, so the ones after it keep their
    // positions.
    if (!q.AsObject()) {
      one->Set("question", "");
      one->Set("options", jsx::Value());
      one->Set("multiSelect", false);
      rebuilt.emplace_back(std::move(one));
      continue;
    }
    one->Set("question", jsx::Str(jsx::Get(q, "question")));
    if (const jsx::List* opts = jsx::Get(q, "options").AsList()) {
      jsx::List labels;
      for (const jsx::Value& o : *opts) labels.emplace_back(jsx::Obj({{"label", jsx::Str(o)}}));
      one->Set("options", std::move(labels));
    } else {
      one->Set("options", jsx::Value());
    }
    one->Set("multiSelect", jsx::Truthy(jsx::Get(q, "is_multi_select")));
    rebuilt.emplace_back(std::move(one));
  }
  out->Set("questions", std::move(rebuilt));
  return out;
}

// An error row outside any tool call, cut to kTextLimit.
Item note(std::string_view text) {
  Item it;
  it.Kind = "note";
  it.Error = true;
  return cut(text, kTextLimit, std::move(it));
}

bool isErrorType(std::string_view t) {
  return t == "ERROR" || t == "API_ERROR" || t == "TURN_ERROR" || t == "MODEL_ERROR" ||
         t == "ERROR_MESSAGE";
}

// The media of a user input that are images we serve, in order.
std::vector<const AgyMedia*> servedMedia(const std::vector<AgyMedia>& media) {
  // The pointers lead into `media`, which must outlive the result. A position in this list is the
  // picture number: agyPics hands it out as `N` and agyImageAt takes it back as `n`, so both must
  // filter through here.
  std::vector<const AgyMedia*> out;
  for (const AgyMedia& m : media) {
    if (servedImageType(m.mimeType)) out.push_back(&m);
  }
  return out;
}

}  // namespace

// --- Files and folders ----------------------------------------------------------

std::string agyHomeDir() {
  // A variable that is set but empty counts as unset.
  if (const char* h = std::getenv("VESK_AGY_HOME"); h && *h) return h;
  return join(join(config::UserHome(), ".gemini"), "antigravity-cli");
}

// Accepts 36 characters, hex digits in groups of 8-4-4-4-12 with hyphens between, in either letter
// case. An id that passes has no slash or dot, so it is one plain folder name when joined into a
// path.
bool isAgyConversationID(std::string_view id) {
  if (id.size() != 36) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (id[i] != '-') return false;
    } else if (!isHex(id[i])) {
      return false;
    }
  }
  return true;
}

std::string agyTranscriptPath(std::string_view id) {
  if (!isAgyConversationID(id)) return {};
  return join(join(join(agyHomeDir(), "brain"), id), ".system_generated/logs/transcript_full.jsonl");
}

// Judges by the last three path components alone; the disk is not asked whether the file exists.
bool agyIsTranscriptFile(std::string_view path) {
  if (config::BaseOf(path) != "transcript_full.jsonl") return false;
  std::string logs = config::DirOf(path);
  if (config::BaseOf(logs) != "logs") return false;
  return config::BaseOf(config::DirOf(logs)) == ".system_generated";
}

std::string agyBrainDirOf(std::string_view path) {
  if (!agyIsTranscriptFile(path)) return {};
  // Four steps up from brain/<id>/.system_generated/logs/transcript_full.jsonl: logs,
  // .system_generated, <id>, brain.
  return config::DirOf(config::DirOf(config::DirOf(config::DirOf(path))));
}

// Looks first in the brain folder that holds `path`, so a conversation kept under another home
// finds its siblings there. The fallback under agyHomeDir is returned without a check that it
// exists.
std::string agySiblingTranscriptPath(std::string_view path, std::string_view id) {
  if (!isAgyConversationID(id)) return {};
  if (agyIsTranscriptFile(path)) {
    std::string p = join(join(agyBrainDirOf(path), id), ".system_generated/logs/transcript_full.jsonl");
    if (exists(p)) return p;
  }
  return agyTranscriptPath(id);
}

// Two steps up from the transcript is .system_generated, so the result is its `subagents` folder.
std::string agySubagentsDir(std::string_view path) {
  return join(config::DirOf(config::DirOf(path)), "subagents");
}

// Empty when the file can't be opened or measured, or when no step was decoded within the last
// kKindLook bytes.
std::string LastStepKind(const std::string& path) {
  Result<File> f = File::Open(path);
  if (!f) return {};
  Result<File::Info> info = f->Stat();
  if (!info) return {};
  // Starting at the last newline leaves out a final line that is still being written.
  const int64_t end = lastNewline(*f, info->size);
  std::string kind;
  backLinesAny(*f, end, std::max<int64_t>(end - kKindLook, 0), {kAgyStepPrefix},
               [&](std::string_view line, int64_t) {
                 if (std::optional<AgyStep> s = decodeAgyStep(line)) kind = s->type;
                 return true;
               });
  return kind;
}

// --- Step records ---------------------------------------------------------------

std::optional<AgyStep> decodeAgyStep(std::string_view line) {
  Result<jsx::Value> v = jsx::Decode(line);
  // Decoding is strict: a member of the wrong type rejects the whole line, while an absent one
  // keeps its default.
  if (!v || !v->AsObject()) return std::nullopt;
  AgyStep s;
  const jsx::Value& index = jsx::Get(*v, "step_index");
  if (!index.IsAbsent()) {
    if (!jsx::IsInteger(index)) return std::nullopt;
    double d = jsx::Num(index);
    // Checked before the cast, since converting a double outside the int64_t range is undefined.
    // 9.2e18 is just under 2^63.
    if (d < -9.2e18 || d > 9.2e18) return std::nullopt;
    s.index = static_cast<int64_t>(d);
  }
  if (!readText(*v, "source", &s.source) || !readText(*v, "type", &s.type) ||
      !readText(*v, "status", &s.status) || !readText(*v, "created_at", &s.createdAt) ||
      !readText(*v, "content", &s.content) || !readText(*v, "error_message", &s.errorMessage) ||
      !readText(*v, "message", &s.message))
    return std::nullopt;
  // The error may be a string or an object, so it is kept as JSON text; agyErrorText makes it
  // readable later.
  if (const jsx::Value& e = jsx::Get(*v, "error"); !e.IsAbsent()) {
    Result<std::string> raw = jsx::Marshal(e);
    if (raw) s.error = std::move(*raw);
  }
  s.output = jsx::Get(*v, "output_tokens");
  if (const jsx::Value& media = jsx::Get(*v, "media"); !media.IsAbsent()) {
    const jsx::List* list = media.AsList();
    if (!list) return std::nullopt;
    for (const jsx::Value& m : *list) {
      AgyMedia one;
      // An absent entry is still pushed, as an empty one, so the list keeps its length and order.
      if (!m.IsAbsent()) {
        if (!m.AsObject() || !readText(m, "mime_type", &one.mimeType) ||
            !readText(m, "uri", &one.uri))
          return std::nullopt;
      }
      s.media.push_back(std::move(one));
    }
  }
  if (const jsx::Value& calls = jsx::Get(*v, "tool_calls"); !calls.IsAbsent()) {
    const jsx::List* list = calls.AsList();
    if (!list) return std::nullopt;
    for (const jsx::Value& c : *list) {
      AgyCall one;
      // An absent call keeps its slot too. This matters more than for media: the position of a
      // call is part of its tool id, and dropping one would pair later calls with the wrong
      // results.
      if (!c.IsAbsent()) {
        if (!c.AsObject() || !readText(c, "name", &one.name)) return std::nullopt;
        const jsx::Value& args = jsx::Get(c, "args");
        if (!args.IsAbsent() && !args.AsObject()) return std::nullopt;
        one.args = args;
      }
      s.calls.push_back(std::move(one));
    }
  }
  return s;
}

// Arguments may be JSON packed into a string. The string `5` becomes the number 5 and `"ls"` with
// its quotes becomes ls, while `ls -la` does not parse and stays as it is. Values that are not
// strings pass through unchanged.
jsx::Value agyArg(const jsx::Value& v) {
  const std::string* s = v.AsString();
  if (!s) return v;
  Result<jsx::Value> parsed = jsx::Decode(*s);
  if (!parsed) return v;
  return std::move(*parsed);
}

bool agyBoolArg(const jsx::Value& v) { return jsx::Truthy(agyArg(v)); }

// NaN and infinities become 0, so callers can calculate with the result.
double agyNumArg(const jsx::Value& v) {
  double d = jsx::Num(agyArg(v));
  return std::isfinite(d) ? d : 0;
}

// Hands out the value as recorded, not yet unpacked by agyArg. It is a reference, so the call has
// to stay alive while it is used.
const jsx::Value& agyCallArg(const AgyCall& c, std::string_view key) {
  return jsx::Get(c.args, key);
}

// Turns the raw JSON of an error into one text. Empty means there is no error, which callers use
// as the test for one. Text that isn't JSON comes back trimmed.
std::string agyErrorText(std::string_view raw) {
  std::string_view t = trimSpace(raw);
  if (t.empty() || t == "null") return {};
  Result<jsx::Value> v = jsx::Decode(t);
  if (v) {
    if (const std::string* s = v->AsString()) return std::string(jsx::Trim(*s));
    if (const jsx::Object* o = v->AsObject(); o && !o->empty()) {
      // Tried in this order; blank members are passed over.
      for (std::string_view k : {"user_error_message", "userErrorMessage", "message",
                                 "error_message", "error", "detail"}) {
        const jsx::Value& m = o->Get(k);
        if (m.IsAbsent()) continue;
        std::string text(jsx::Trim(jsx::Str(m)));
        if (text.empty()) continue;
        // A message standing alone is enough. Beside a code, reason or status the whole JSON is
        // returned, so that detail isn't lost: {"message":"quota"} gives "quota", but
        // {"message":"quota","code":429} gives the full object.
        if (!o->Has("code") && !o->Has("reason") && !o->Has("status")) return text;
        break;
      }
    }
  }
  return std::string(t);
}

// Takes the first that isn't blank of the error, errorMessage, message and content, and `fallback`
// if none has text.
std::string agyStepErrorText(std::string_view fallback, const AgyStep& s) {
  if (std::string e = agyErrorText(s.error); !e.empty()) return e;
  for (const std::string* t : {&s.errorMessage, &s.message, &s.content}) {
    std::string_view v = jsx::Trim(*t);
    if (!v.empty()) return std::string(v);
  }
  return std::string(fallback);
}

// Maps a tool and its arguments to the name and input keys the rows use. Several spellings are
// accepted for many arguments, and the first one listed wins.
AgyTool agyToolInput(std::string_view name, const jsx::Value& args) {
  jsx::ObjectPtr in = jsx::NewObject();
  if (name == "view_file" || name == "read_file") {
    setArg(*in, "file_path", args, {"AbsolutePath", "Path", "file_path"});
    setArg(*in, "offset", args, {"StartLine", "start_line", "offset"});
    // A `limit` among the arguments, even a null one, rules out deriving it from the line range.
    if (std::optional<jsx::Value> limit = firstArg(args, {"limit"})) {
      if (!limit->IsAbsent()) in->Set("limit", std::move(*limit));
    } else {
      std::optional<jsx::Value> start = firstArg(args, {"StartLine", "start_line", "offset"});
      std::optional<jsx::Value> end = firstArg(args, {"EndLine", "end_line"});
      if (start && end && jsx::IsNumber(*start) && jsx::IsNumber(*end) &&
          jsx::Num(*end) >= jsx::Num(*start))
        in->Set("limit", numberValue(jsx::Num(*end) - jsx::Num(*start) + 1));
    }
    setArg(*in, "start_line", args, {"StartLine", "start_line"});
    setArg(*in, "end_line", args, {"EndLine", "end_line"});
    return {"Read", in};
  }
  if (name == "replace_file_content" || name == "edit_file") {
    std::optional<jsx::Value> edits = firstArg(args, {"Edits"});
    const jsx::List* list = edits ? edits->AsList() : nullptr;
    setArg(*in, "file_path", args, {"Path", "TargetFile"});
    // Only a filled `Edits` list makes a MultiEdit; an empty or unusable one falls through to the
    // single pair of old and new text.
    if (list && !list->empty()) {
      jsx::List out;
      for (const jsx::Value& e : *list) {
        jsx::ObjectPtr pair = jsx::NewObject();
        if (e.AsObject()) {
          setArg(*pair, "old_string", e, {"Target"});
          setArg(*pair, "new_string", e, {"Replacement"});
        }
        // An edit that is no object is kept as an empty pair, so the count matches the call.
        out.emplace_back(std::move(pair));
      }
      in->Set("edits", std::move(out));
      return {"MultiEdit", in};
    }
    setArg(*in, "old_string", args, {"Target", "TargetContent"});
    setArg(*in, "new_string", args, {"Replacement", "ReplacementContent"});
    return {"Edit", in};
  }
  if (name == "write_to_file" || name == "write_file") {
    setArg(*in, "file_path", args, {"Path", "TargetFile"});
    setArg(*in, "content", args, {"Content", "CodeContent"});
    return {"Write", in};
  }
  if (name == "run_command") {
    setArg(*in, "command", args, {"CommandLine"});
    setArg(*in, "description", args, {"toolSummary"});
    return {"Bash", in};
  }
  if (name == "grep_search") {
    setArg(*in, "pattern", args, {"Query", "Pattern"});
    setArg(*in, "path", args, {"SearchPath", "Path"});
    return {"Grep", in};
  }
  if (name == "search_web") {
    setArg(*in, "query", args, {"query", "Query"});
    return {"WebSearch", in};
  }
  if (name == "read_url_content") {
    setArg(*in, "url", args, {"Url", "url"});
    return {"WebFetch", in};
  }
  if (name == "invoke_subagent") {
    setArg(*in, "description", args, {"Role", "TypeName"});
    setArg(*in, "prompt", args, {"Prompt"});
    setArg(*in, "subagent_type", args, {"TypeName"});
    return {"Agent", in};
  }
  if (name == "ask_question") return {"AskUserQuestion", askQuestions(args)};
  // Any other tool keeps its own name and all its arguments, each unpacked by agyArg.
  if (const jsx::Object* o = args.AsObject()) {
    for (const auto& [k, v] : o->entries()) in->Set(k, agyArg(v));
  }
  return {std::string(name), in};
}

// Consume moves `in` past the header only on a match; content without a header is returned whole.
std::string agyStripHeader(std::string_view content) {
  re2::StringPiece in(content.data(), content.size());
  if (RE2::Consume(&in, headerPattern())) return std::string(in.data(), in.size());
  return std::string(content);
}

// --- Rows -------------------------------------------------------------------------

std::vector<Item> agyItems(std::string_view line, int64_t offset, bool inAgent) {
  // A line that doesn't decode, like a step type not handled below, gives no rows.
  std::optional<AgyStep> step = decodeAgyStep(line);
  if (!step) return {};
  const AgyStep& s = *step;
  std::vector<Item> rows;
  if (s.type == "USER_INPUT") {
    std::string text = s.content;
    std::string inner;
    // Without the request tags the whole content is taken as the user's text.
    if (RE2::PartialMatch(text, userRequestPattern(), &inner)) text = std::move(inner);
    rows = userText(text);
    std::vector<Pic> pics = agyPics(s.media);
    if (!pics.empty()) {
      // A message of pictures alone has no text row, so an empty one is made to carry them.
      if (rows.empty()) {
        Item it;
        it.Kind = "user";
        it.Text = "";
        rows.push_back(std::move(it));
      }
      rows.front().Pics = std::move(pics);
    }
  } else if (s.type == "PLANNER_RESPONSE") {
    if (!jsx::Trim(s.content).empty()) {
      Item it;
      it.Kind = "text";
      it.Text = s.content;
      rows.push_back(std::move(it));
    }
    for (size_t i = 0; i < s.calls.size(); ++i) {
      AgyTool t = agyToolInput(s.calls[i].name, s.calls[i].args);
      Item it;
      it.Kind = "tool";
      it.Name = std::move(t.name);
      it.Input = prune(std::move(t.input), 0);
      // Calls are numbered by the steps that will answer them: step 7 with two calls gives s8 and
      // s9, and the GENERIC steps 8 and 9 use their own index as the id. agyEditLine counts the
      // same way, so change both together.
      it.Tool = fmt::format("s{}", s.index + 1 + static_cast<int64_t>(i));
      rows.push_back(std::move(it));
    }
    if (!rows.empty()) {
      // Message id and output tokens go on the first row only, so summing over rows counts a step
      // once. The error note is added after this and carries neither unless the order changes.
      rows.front().Msg = fmt::format("agy-{}", offset);
      if (jsx::IsNumber(s.output)) rows.front().Out = jsx::Num(s.output);
    }
    std::string err = agyErrorText(s.error);
    if (s.status == "ERROR" || !err.empty()) {
      std::string text = err;
      if (text.empty()) text = jsx::Trim(s.errorMessage);
      if (text.empty()) text = jsx::Trim(s.message);
      if (text.empty()) text = "模型回复出错";
      rows.push_back(note(text));
    }
  } else if (s.type == "GENERIC") {
    Item it;
    it.Kind = "result";
    it.Tool = fmt::format("s{}", s.index);
    it.Error = s.status == "ERROR";
    std::string text;
    // A failed step without a readable error falls through to its content, so whatever the tool
    // printed is still shown.
    std::string err = s.status == "ERROR" ? agyErrorText(s.error) : std::string();
    if (!err.empty()) {
      text = std::move(err);
    } else if (s.status == "CANCELED") {
      text = "已取消";
    } else {
      text = jsx::Trim(agyStripHeader(s.content));
    }
    rows.push_back(cut(text, kResultLimit, std::move(it)));
  } else if (s.type == "SYSTEM_MESSAGE") {
    std::string sender, body;
    // Counts as a message between conversations only if the sender is a conversation id. Inside a
    // subagent it is shown as its user's turn, elsewhere as a peer row naming the sender. Other
    // system messages give a row only on an error.
    if (RE2::PartialMatch(s.content, systemMessagePattern(), &sender, &body) &&
        isAgyConversationID(sender)) {
      Item it;
      if (inAgent) {
        it.Kind = "user";
      } else {
        it.Kind = "peer";
        it.Agent = sender;
      }
      rows.push_back(cut(jsx::Trim(body), kTextLimit, std::move(it)));
    } else if (s.status == "ERROR" || !agyErrorText(s.error).empty()) {
      rows.push_back(note(agyStepErrorText("系统请求出错", s)));
    }
  } else if (s.type == "CHECKPOINT") {
    Item it;
    it.Kind = "divider";
    it.Text = "更早的对话已压缩";
    rows.push_back(std::move(it));
  } else if (isErrorType(s.type)) {
    rows.push_back(note(agyStepErrorText("模型请求出错", s)));
  }
  const double time = parseTimeText(s.createdAt);
  for (size_t k = 0; k < rows.size(); ++k) {
    // The line's offset and the row's place in it make the id, so reading the same line again
    // gives the same ids.
    rows[k].ID = fmt::format("{}.{}", offset, k);
    rows[k].Time = time;
    // Stored one higher than the index, so step 0 becomes 1 and a 0 can mean "no step" in
    // dropRewound and agyLastStep.
    rows[k].step = static_cast<int>(s.index + 1);
  }
  return rows;
}

// Reads just the index and type. Unlike decodeAgyStep it insists on an index, and it leaves `head`
// alone when it returns false.
bool agyStepHead(std::string_view line, AgyStepHead* head) {
  Result<jsx::Value> v = jsx::Decode(line);
  if (!v || !v->AsObject()) return false;
  const jsx::Value& index = jsx::Get(*v, "step_index");
  if (!jsx::IsInteger(index)) return false;
  const jsx::Value& type = jsx::Get(*v, "type");
  if (!type.IsAbsent() && !type.AsString()) return false;
  head->index = static_cast<int64_t>(jsx::Num(index));
  head->type = jsx::Str(type);
  return true;
}

// Step numbers that go back mean the conversation was rewound and the earlier rows from there on
// were replaced. Steps 1 2 3 4 2 3, walked from the end, keep 3 and 2, drop 4, 3 and 2, and keep
// 1, which leaves 1 2 3.
std::vector<Item> dropRewound(std::vector<Item> rows) {
  std::vector<bool> keep(rows.size(), true);
  int lowest = 0;  // smallest step of the lines kept so far, walking back
  size_t k = rows.size();
  while (k > 0) {
    // The rows of one line share the verdict of its last row.
    const int64_t line = lineOf(rows[k - 1]);
    const int step = rows[k - 1].step;
    size_t first = k - 1;
    while (first > 0 && lineOf(rows[first - 1]) == line && rows[first - 1].step == step) --first;
    if (step > 0) {
      // Equal counts as replaced: of two lines with the same step the later one stays. Rows with
      // step 0 are kept and don't move `lowest`.
      if (lowest > 0 && step >= lowest) {
        for (size_t j = first; j < k; ++j) keep[j] = false;
      } else {
        lowest = step;
      }
    }
    k = first;
  }
  if (std::all_of(keep.begin(), keep.end(), [](bool b) { return b; })) return rows;
  std::vector<Item> out;
  out.reserve(rows.size());
  for (size_t j = 0; j < rows.size(); ++j) {
    if (keep[j]) out.push_back(std::move(rows[j]));
  }
  return out;
}

// The step of the last numbered row before `offset`, in the one-based form of `Item::step`; 0 if
// there is none in the window. Steps that produce no row are not seen.
int agyLastStep(const File& f, std::string_view path, int64_t offset) {
  if (offset <= 0) return 0;
  const int64_t from = alignedStart(f, std::max<int64_t>(offset - kLastStepLook, 0), offset);
  // `from` is aligned to a line start, as a cut-off first line would not decode.
  Range r = readRange(Format("agy"), f, path, from, offset, false);
  for (auto it = r.items.rbegin(); it != r.items.rend(); ++it) {
    if (it->step > 0) return it->step;
  }
  return 0;
}

// --- Images -------------------------------------------------------------------------

std::vector<std::string> agyPicBrainRoots() {
  // The order is the search order, since agyPics stops at the first root that has the file.
  // Doubles are dropped at their later place.
  std::vector<std::string> roots;
  auto add = [&](std::string_view candidate) {
    std::string_view t = trimSpace(candidate);
    // Blank, "none" and "-" add no root.
    if (t.empty() || t == "none" || t == "-") return;
    std::string brain = join(cleanPath(t), "brain");
    if (std::find(roots.begin(), roots.end(), brain) == roots.end()) roots.push_back(brain);
  };
  if (const char* v = std::getenv("VESK_AGY_IMPORTED_HOME")) add(v);
  const std::string veskHome = envTrimmed("VESK_HOME");
  // With a home given, its vesk sibling comes first, then the home itself: /x/antigravity-cli
  // gives /x/antigravity-vesk and /x/antigravity-cli. Under another name, /x/foo, the sibling is
  // the one in VESK_HOME, or /x/foo-vesk if that is unset too. The default folders are then not
  // searched.
  if (std::string agyHome = envTrimmed("VESK_AGY_HOME"); !agyHome.empty()) {
    const std::string h = cleanPath(agyHome);
    if (config::BaseOf(h) == "antigravity-cli") {
      add(join(config::DirOf(h), "antigravity-vesk"));
    } else if (!veskHome.empty()) {
      add(join(veskHome, "antigravity-vesk"));
    } else {
      add(join(config::DirOf(h), std::string(config::BaseOf(h)) + "-vesk"));
    }
    add(h);
  } else {
    if (!veskHome.empty()) add(join(veskHome, "antigravity-vesk"));
    const std::string gemini = join(config::UserHome(), ".gemini");
    for (std::string_view name : {"antigravity-vesk", "antigravity-cli", "antigravity"})
      add(join(gemini, name));
  }
  if (const char* v = std::getenv("VESK_AGY_DESKTOP_HOME")) add(v);
  return roots;
}

std::string mapClonedAgyMediaURI(std::string_view convDir, std::string_view uri) {
  std::string_view id = config::BaseOf(convDir);
  if (!isAgyConversationID(id) || uri.empty()) return {};
  std::string loc = cleanPath(uri);
  std::replace(loc.begin(), loc.end(), '\\', '/');
  const std::string needle = "/brain/" + AsciiLower(id) + "/";
  // The search ignores case, but the rest is cut from `loc` itself, so the file name keeps its
  // case.
  size_t at = AsciiLower(loc).find(needle);
  if (at == std::string::npos || at + needle.size() >= loc.size()) return {};
  return join(convDir, loc.substr(at + needle.size()));
}

std::vector<Pic> agyPics(const std::vector<AgyMedia>& media) {
  std::vector<const AgyMedia*> served = servedMedia(media);
  if (served.empty()) return {};
  const std::vector<std::string> roots = agyPicBrainRoots();
  std::vector<Pic> pics;
  for (size_t n = 0; n < served.size(); ++n) {
    // Numbered among the served images only: if the first of three media isn't served, the other
    // two are 0 and 1. A picture found under no root is still listed, without a size, so the
    // numbers don't shift.
    Pic p{.N = static_cast<int>(n)};
    for (const std::string& root : roots) {
      if (std::optional<std::string> file = withinDir(root, served[n]->uri)) {
        auto [w, h] = sizeOfFile(*file);
        p.W = w;
        p.H = h;
        break;
      }
    }
    pics.push_back(p);
  }
  return pics;
}

Result<Image> agyImageAt(std::string_view path, std::string_view line, int n) {
  auto missing = [] { return Fail(Code::kNotFound, "图片不存在"); };
  std::optional<AgyStep> s = decodeAgyStep(line);
  // Numbers below zero are refused here, before the cast to size_t below would turn them into huge
  // ones.
  if (!s || s->type != "USER_INPUT" || n < 0) return missing();
  std::vector<const AgyMedia*> served = servedMedia(s->media);
  if (static_cast<size_t>(n) >= served.size()) return missing();
  const AgyMedia& m = *served[static_cast<size_t>(n)];
  // Bytes come only from this conversation's own folder.
  const std::string convDir = config::DirOf(config::DirOf(config::DirOf(path)));
  std::optional<std::string> file = withinDir(convDir, m.uri);
  if (!file) {
    // The second try is for a URI that points into another copy of this conversation. The mapped
    // path goes through withinDir as well, since its tail comes from the record.
    std::string mapped = mapClonedAgyMediaURI(convDir, m.uri);
    if (!mapped.empty()) file = withinDir(convDir, mapped);
  }
  if (!file) return missing();
  std::optional<std::string> bytes = readImageFile(*file, kMaxImageFile);
  if (!bytes) return missing();
  return Image{.bytes = std::move(*bytes), .type = m.mimeType};
}

// --- Edits ----------------------------------------------------------------------------

std::vector<Edit> agyEditLine(std::string_view line, PendingEdits& pending) {
  // Works over two lines: a PLANNER_RESPONSE returns the edits it asks for, and the later GENERIC
  // step completes them through `pending`, returning nothing new. The edits that `pending` points
  // to must still be alive by then.
  std::optional<AgyStep> step = decodeAgyStep(line);
  if (!step) return {};
  const AgyStep& s = *step;
  auto text = [](const std::optional<jsx::Value>& v) { return v ? jsx::Str(*v) : std::string(); };
  std::vector<Edit> out;
  if (s.type == "PLANNER_RESPONSE") {
    for (size_t i = 0; i < s.calls.size(); ++i) {
      const AgyCall& c = s.calls[i];
      const bool write = c.name == "write_file" || c.name == "write_to_file";
      const bool edit = c.name == "edit_file" || c.name == "replace_file_content";
      if (!write && !edit) continue;
      Edit e{.Tool = fmt::format("s{}", s.index + 1 + static_cast<int64_t>(i)),
             .Path = text(firstArg(c.args, {"Path", "TargetFile"}))};
      // Without a path there is nothing to attribute the edit to, so the call is skipped; the ids
      // of the others don't change, as they count all calls.
      if (e.Path.empty()) continue;
      if (write) {
        e.Name = "Write";
        e.Content = text(firstArg(c.args, {"Content", "CodeContent"}));
      } else {
        std::optional<jsx::Value> edits = firstArg(c.args, {"Edits"});
        const jsx::List* list = edits ? edits->AsList() : nullptr;
        if (list && !list->empty()) {
          for (const jsx::Value& p : *list) {
            if (!p.AsObject()) {
              e.Pairs.push_back({});
              continue;
            }
            e.Pairs.push_back({text(firstArg(p, {"Target"})), text(firstArg(p, {"Replacement"}))});
          }
          // A list with one pair is named Edit here, whereas agyToolInput calls any filled list
          // MultiEdit.
          e.Name = e.Pairs.size() == 1 ? "Edit" : "MultiEdit";
        } else {
          e.Name = "Edit";
          e.Pairs.push_back({text(firstArg(c.args, {"Target", "TargetContent"})),
                             text(firstArg(c.args, {"Replacement", "ReplacementContent"}))});
        }
      }
      out.push_back(std::move(e));
    }
  } else if (s.type == "GENERIC") {
    auto it = pending.find(fmt::format("s{}", s.index));
    // Results of commands, searches and other tools have no pending edit and end here.
    if (it == pending.end()) return out;
    Edit& e = *it->second;
    // Set for failures too: `done` says that an answer came, `failed` how it went.
    e.done = true;
    if (s.status == "ERROR" || s.status == "CANCELED") {
      e.failed = true;
    } else if (e.Name == "Write") {
      // The header has to go first, or the text would not start with the words tested for. Only a
      // write that created its file gets a Result; other successful edits are just marked done.
      const std::string body = agyStripHeader(s.content);
      std::string_view rest = jsx::Trim(body);
      if (rest.starts_with("Created file")) e.Result = EditResult{.Type = "create", .Content = e.Content};
    }
  }
  return out;
}

}  // namespace vesk::transcript
