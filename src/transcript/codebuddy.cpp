// CodeBuddy dialect: one JSON line per message, call or result, shown in
// Claude Code's tool vocabulary; images inline or in the blob store.
#include "transcript/codebuddy.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "base/strings.h"
#include "config/config.h"
#include "config/files.h"
#include "transcript/dialects.h"
#include "transcript/fsutil.h"
#include "transcript/scan.h"
#include "transcript/text.h"

namespace vesk::transcript {
namespace {

// Limit for assistant texts and error notes. User texts don't use it, since they go through
// userText, which does its own cutting.
constexpr int kTextLimit = 6000;
// Lower limit for the text of function_call_result rows.
constexpr int kResultLimit = 2000;

// Gives a reference, not a copy, so the value passed in has to outlive it. A missing member comes
// back as an absent value, which is why calls can be nested without a check in between.
const jsx::Value& G(const jsx::Value& v, std::string_view key) { return jsx::Get(v, key); }

// Strict reading: a number, boolean, list or object gives an empty string, whereas jsx::Str also
// gives loose text for values that are not strings.
std::string text(const jsx::Value& v) {
  const std::string* s = v.AsString();
  return s ? *s : std::string();
}

// The first of `keys` whose text member is not blank, trimmed.
std::string firstText(const jsx::Value& v, std::initializer_list<std::string_view> keys) {
  for (std::string_view k : keys) {
    // Has to be a named copy, because the trimmed view below points into it.
    const std::string whole = text(G(v, k));
    std::string_view t = trimSpace(whole);
    if (!t.empty()) return std::string(t);
  }
  return {};
}

// The line's own member, or the nested message's when the own one is
// absent or empty.
const jsx::Value& own(const jsx::Value& line, std::string_view key) {
  // Only an absent member or an empty string falls through to the nested message. A string of
  // blanks, or a value of another type, counts as the line's own.
  const jsx::Value& v = G(line, key);
  const std::string* s = v.AsString();
  if (v.IsAbsent() || (s && s->empty())) return G(G(line, "message"), key);
  return v;
}

// An `error` member that counts. The boolean false says "no error" and is
// not one, although its loose text is "false".
std::string errorText(const jsx::Value& line) {
  const jsx::Value& e = G(line, "error");
  if (e.IsAbsent()) return {};
  if (const bool* b = e.AsBool(); b && !*b) return {};
  return jsx::Str(e);
}

// Any one of the three signals is enough. The result row and the edit tracker both ask here, so
// they agree on whether a call failed.
bool resultFailed(const jsx::Value& line) {
  return jsx::Truthy(G(line, "is_error")) || jsx::Truthy(G(line, "isError")) ||
         !errorText(line).empty();
}

// Calls and results both take their id from here, which is what lets them be paired. A plain "id"
// comes last, so it counts only when neither call id spelling holds text.
std::string callID(const jsx::Value& line) { return firstText(line, {"call_id", "callId", "id"}); }

// Media type by file extension, regardless of case: "shot.PNG" gives image/png. Only the base name
// is searched, so a dot in a folder name has no effect. An unknown or missing extension gives an
// empty type.
std::string extType(std::string_view path) {
  std::string_view base = config::BaseOf(path);
  size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return {};
  const std::string ext = AsciiLower(base.substr(dot));
  if (ext == ".png") return "image/png";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".gif") return "image/gif";
  if (ext == ".webp") return "image/webp";
  return {};
}

// The reverse of extType, used to order the file names tried for a blob. JPEG has two spellings;
// an unknown type gives an empty list, and the caller then relies on its own full list.
std::vector<std::string_view> typeExts(std::string_view type) {
  if (type == "image/png") return {".png"};
  if (type == "image/jpeg") return {".jpg", ".jpeg"};
  if (type == "image/gif") return {".gif"};
  if (type == "image/webp") return {".webp"};
  return {};
}

// Trimmed and lowercased, so " Image " still matches the lowercase names it is compared with.
std::string blockType(const jsx::Value& b) { return AsciiLower(trimSpace(text(G(b, "type")))); }

bool isTextBlock(std::string_view t) {
  return t == "text" || t == "input_text" || t == "output_text";
}

// Null when the content is not a list, which callers must check before iterating.
const jsx::List* contentBlocks(const jsx::Value& content) { return content.AsList(); }

// Texts of a content list; pictures too when `withPics`.
CbMessage extract(const jsx::Value& content, std::string_view path, bool withPics) {
  CbMessage m;
  if (content.IsAbsent()) return m;
  // Plain string content becomes one text even when it is empty, whereas empty text blocks in a
  // list are dropped.
  if (const std::string* s = content.AsString()) {
    m.texts.push_back(*s);
    return m;
  }
  const jsx::List* blocks = contentBlocks(content);
  if (!blocks) return m;
  // Filled in at the first blob reference, so content without one does no folder lookup.
  std::string blobs;
  // Position among the picture blocks alone; text blocks don't advance it. codebuddyImageAt counts
  // the same two block types in the same way, so a change here must be made there too, or the
  // numbers stored in rows will fetch the wrong pictures.
  int n = 0;
  for (const jsx::Value& b : *blocks) {
    const std::string t = blockType(b);
    if (isTextBlock(t)) {
      std::string s = text(G(b, "text"));
      if (!s.empty()) m.texts.push_back(std::move(s));
    } else if (t == "image") {
      if (withPics) {
        auto [w, h] = sizeOf(cbBlockSource(b));
        m.pics.push_back({.W = w, .H = h, .N = n});
      }
      ++n;
    } else if (t == "image_blob_ref") {
      if (withPics) {
        if (blobs.empty()) blobs = codebuddyBlobsDir(path);
        // A picture that can't be resolved or served still gets its entry, without a size read
        // from a file, so the number of pictures matches the number of blocks.
        Pic p{.N = n};
        auto [file, type] = cbResolveBlobPath(blobs, b);
        if (!file.empty() && servedImageType(type)) {
          auto [w, h] = sizeOfFile(file);
          p.W = w;
          p.H = h;
        }
        m.pics.push_back(p);
      }
      ++n;
    }
  }
  return m;
}

// The first source with text wins: error, then output, then result, then content. A failed call
// therefore shows its error even when it also has output.
std::string cbExtractResultText(const jsx::Value& line) {
  if (std::string e = errorText(line); !e.empty()) return e;
  for (std::string_view k : {"output", "result"}) {
    const jsx::Value& v = G(line, k);
    if (v.IsAbsent()) continue;
    if (std::string t = cbAnyToText(v); !t.empty()) return t;
  }
  const jsx::Value& content = G(line, "content");
  if (content.IsAbsent()) return {};
  if (const std::string* s = content.AsString(); s && !s->empty()) return *s;
  std::string out;
  // Pictures are off, so the empty path is not used to look for blobs.
  for (const std::string& t : extract(content, "", false).texts) {
    if (!out.empty()) out.push_back('\n');
    out += t;
  }
  return out;
}

// Copies the first of `keys` that is present. Presence decides, not content: an empty string under
// the first key still hides a filled second one. When none is present, `out` doesn't get the
// member at all.
void setFirst(jsx::Object& out, std::string_view key, const jsx::Object& args,
              const std::vector<std::string_view>& keys) {
  for (std::string_view k : keys) {
    const jsx::Value& v = args.Get(k);
    if (!v.IsAbsent()) {
      out.Set(key, v);
      return;
    }
  }
}

// One line of the tool table: the names a tool goes by, the name it is shown under, and where its
// arguments come from.
struct ToolRow {
  // Must be lowercase, since they are compared with the lowercased tool name.
  std::vector<std::string_view> names;
  std::string_view shown;
  // Pairs of the member to write and the source keys to try for it, in order of preference.
  std::vector<std::pair<std::string_view, std::vector<std::string_view>>> keys;
};

}  // namespace

// The first variable that is set and not blank wins; a blank one is treated as unset. The
// environment is read again on each call.
std::string codebuddyHomeDir() {
  for (const char* name : {"VESK_CODEBUDDY_HOME", "CODEBUDDY_HOME"}) {
    if (const char* v = std::getenv(name)) {
      std::string_view t = trimSpace(v);
      if (!t.empty()) return std::string(t);
    }
  }
  return join(config::UserHome(), ".codebuddy");
}

// The blobs folder sits beside "projects", so the transcript's own location decides it:
// /h/projects/p/s.jsonl gives /h/blobs. A path that is empty or not laid out that way falls back
// to the configured home.
std::string codebuddyBlobsDir(std::string_view path) {
  if (!path.empty()) {
    const std::string projects = config::DirOf(config::DirOf(path));
    if (config::BaseOf(projects) == "projects") return join(config::DirOf(projects), "blobs");
  }
  return join(codebuddyHomeDir(), "blobs");
}

// The callers here dereference the pointer unchecked, so even unusable arguments must give an
// object. A string is decoded as JSON first: {"cmd":"ls"} becomes that object, while ls -la, or
// JSON that is not an object, is kept whole under "raw".
jsx::ObjectPtr cbParseToolArgs(const jsx::Value& raw) {
  if (jsx::ObjectPtr o = raw.ObjectRef()) return o;
  if (const std::string* s = raw.AsString(); s && !trimSpace(*s).empty()) {
    if (Result<jsx::Value> v = jsx::Decode(*s); v && v->AsObject()) return v->ObjectRef();
    return jsx::Obj({{"raw", *s}});
  }
  return jsx::NewObject();
}

// A tool found in the table keeps only the listed arguments, renamed; others keep all of theirs.
// For example run_command with CommandLine "ls" and Cwd "/" becomes Bash with command "ls", and
// Cwd is dropped.
CbTool cbNormalizeTool(std::string_view name, const jsx::Object& args) {
  static const ToolRow kTable[] = {
      {{"bash", "shell", "terminal", "run_command", "execute_command"},
       "Bash",
       {{"command", {"command", "CommandLine", "cmd"}},
        {"description", {"description", "toolSummary"}}}},
      {{"read", "read_file", "view_file"},
       "Read",
       {{"file_path", {"file_path", "path", "AbsolutePath", "Path"}}}},
      {{"edit", "edit_file", "replace_file_content"},
       "Edit",
       {{"file_path", {"file_path", "path", "Path", "TargetFile"}},
        {"old_string", {"old_string", "oldString", "Target", "old_str"}},
        {"new_string", {"new_string", "newString", "Replacement", "new_str"}}}},
      {{"multiedit", "multi_edit"},
       "MultiEdit",
       {{"file_path", {"file_path", "path", "Path"}}, {"edits", {"edits", "Edits"}}}},
      {{"write", "write_file", "write_to_file"},
       "Write",
       {{"file_path", {"file_path", "path", "Path", "TargetFile"}},
        {"content", {"content", "Content"}}}},
      {{"glob", "find_files", "list_files"},
       "Glob",
       {{"pattern", {"pattern", "glob"}}, {"path", {"path", "dir"}}}},
      {{"grep", "grep_search", "search_content"},
       "Grep",
       {{"pattern", {"pattern", "query", "Query", "Pattern"}},
        {"path", {"path", "SearchPath", "Path"}}}},
      {{"webfetch", "fetch_url", "web_fetch"}, "WebFetch", {{"url", {"url", "Url"}}}},
      {{"websearch", "search_web", "web_search"}, "WebSearch", {{"query", {"query", "Query"}}}},
  };
  const std::string_view trimmed = trimSpace(name);
  // An empty name tells callers there is no tool to show; the input is still a real object.
  if (trimmed.empty()) return {{}, jsx::NewObject()};
  const std::string key = AsciiLower(trimmed);
  for (const ToolRow& row : kTable) {
    for (std::string_view n : row.names) {
      if (n != key) continue;
      jsx::ObjectPtr in = jsx::NewObject();
      for (const auto& [out, from] : row.keys) setFirst(*in, out, args, from);
      return {std::string(row.shown), in};
    }
  }
  // Copies the object because `args` belongs to the caller and is const, while the result needs a
  // shared pointer of its own.
  jsx::ObjectPtr in = std::make_shared<jsx::Object>(args);
  if (key == "ask_question" || key == "askuserquestion" || key == "ask_user_question")
    return {"AskUserQuestion", in};
  // Returns the trimmed name, not the lowercased key, so an unknown tool keeps its own spelling.
  return {std::string(trimmed), in};
}

CbMessage cbExtractMessage(const jsx::Value& content, std::string_view path) {
  return extract(content, path, true);
}

// Strings in a list and the text of its objects are joined by line breaks, and other elements are
// skipped: ["a",{"text":"b"},5] gives a and b on two lines.
std::string cbAnyToText(const jsx::Value& v) {
  if (const std::string* s = v.AsString()) return *s;
  if (const jsx::List* list = v.AsList()) {
    std::string out;
    for (const jsx::Value& e : *list) {
      std::string t;
      if (const std::string* s = e.AsString()) {
        t = *s;
      } else if (e.AsObject()) {
        t = text(G(e, "text"));
      }
      if (t.empty()) continue;
      if (!out.empty()) out.push_back('\n');
      out += t;
    }
    return out;
  }
  if (v.AsObject()) {
    // An object without output or text is shown as its JSON, so it still yields something
    // readable. A bare number or boolean gives an empty string, which lets cbExtractResultText
    // move on to its next source.
    if (std::string o = text(G(v, "output")); !o.empty()) return o;
    if (std::string t = text(G(v, "text")); !t.empty()) return t;
    Result<std::string> raw = jsx::Marshal(v);
    return raw ? *raw : std::string();
  }
  return {};
}

double cbParseTime(const jsx::Value& line) {
  auto read = [](const jsx::Value& v) -> double {
    if (jsx::IsNumber(v)) {
      double d = jsx::Num(v);
      if (std::isnan(d)) return 0;
      // Positive numbers below 1e12 are taken as seconds, larger ones as milliseconds: 1735787045
      // becomes 1735787045000, while 1735787045678 stays as it is.
      return d > 0 && d < 1e12 ? d * 1000 : d;
    }
    return parseTime(v);
  };
  // 0 stands for "no usable time", so an unreadable timestamp falls back to created_at just as a
  // missing one does.
  double t = read(G(line, "timestamp"));
  if (t == 0) t = read(G(line, "created_at"));
  return t;
}

// A "source" member wins. Otherwise data held directly on the block is dressed up as a base64
// source, so later code handles one shape only. Without data, `present` stays false.
Source cbBlockSource(const jsx::Value& block) {
  Source s = sourceOf(G(block, "source"));
  if (s.present) return s;
  const jsx::Value& data = G(block, "data");
  if (text(data).empty()) return {};
  s.present = true;
  s.type = "base64";
  s.mediaType = firstText(block, {"mimeType", "media_type"});
  s.data = data;
  return s;
}

std::pair<std::string, std::string> cbResolveBlobPath(const std::string& blobs,
                                                      const jsx::Value& block) {
  // The block's own type takes precedence; only when it is missing is the type derived from the
  // file extension.
  const std::string type = AsciiLower(firstText(block, {"mimeType", "media_type"}));
  if (std::string p(trimSpace(text(G(block, "path")))); !p.empty()) {
    // withinDir needs an absolute path, so a relative one is taken from the blobs folder. A path
    // that does not resolve inside that folder is passed over, and the hash is tried next.
    if (p[0] != '/') p = join(blobs, p);
    if (std::optional<std::string> real = withinDir(blobs, p))
      return {*real, type.empty() ? extType(p) : type};
  }
  const std::string hash = AsciiLower(firstText(block, {"sha256", "hash", "blobId", "blob_ref"}));
  // The hash becomes both a folder name and a file name, so separators and dots are refused, as is
  // anything shorter than 8 characters. This also guarantees the two characters taken for the
  // subfolder.
  if (hash.size() <= 7 || hash.find_first_of("/\\.") != std::string::npos) return {};
  // Extensions of the declared type go first and the others follow without repeats: image/webp
  // gives .webp, .png, .jpg, .jpeg, .gif.
  std::vector<std::string_view> exts = typeExts(type);
  for (std::string_view e : {".png", ".jpg", ".jpeg", ".webp", ".gif"}) {
    if (std::find(exts.begin(), exts.end(), e) == exts.end()) exts.push_back(e);
  }
  // Blobs are sorted into folders by the first two characters of the hash: ab12cd34 as PNG is
  // looked for at ab/ab12cd34.png.
  const std::string sub = join(blobs, hash.substr(0, 2));
  for (std::string_view e : exts) {
    const std::string candidate = join(sub, hash + std::string(e));
    if (std::optional<std::string> real = withinDir(blobs, candidate))
      return {*real, type.empty() ? extType(candidate) : type};
  }
  return {};
}

// --- Rows ---------------------------------------------------------------------------

std::vector<Item> codebuddyItems(std::string_view line, int64_t offset, std::string_view path) {
  Result<jsx::Value> decoded = jsx::Decode(line);
  if (!decoded || !decoded->AsObject()) return {};
  // Refers into `decoded`, as do the references taken from it below, so `decoded` must stay alive
  // until the rows are finished.
  const jsx::Value& v = *decoded;
  const std::string type = text(G(v, "type"));
  std::vector<Item> rows;
  if (type == "error") {
    std::string t = cbExtractResultText(v);
    // An error line without readable text still gives a note, with a general message, so the
    // failure stays visible.
    if (t.empty()) t = "模型请求出错";
    Item it;
    it.Kind = "note";
    it.Error = true;
    rows.push_back(cut(t, kTextLimit, std::move(it)));
  } else if (type == "message") {
    const std::string role = AsciiLower(trimSpace(text(own(v, "role"))));
    const jsx::Value& content = own(v, "content");
    if (role == "user") {
      CbMessage m = cbExtractMessage(content, path);
      for (const std::string& t : m.texts) {
        // One text gives zero rows or one, and that row may be a note, so a message can end up
        // without a user row.
        for (Item& it : userText(t)) rows.push_back(std::move(it));
      }
      if (!m.pics.empty()) {
        // All pictures go on the first user row. If the texts gave none, a row with empty text is
        // added to carry them.
        auto user = std::find_if(rows.begin(), rows.end(),
                                 [](const Item& it) { return it.Kind == "user"; });
        if (user == rows.end()) {
          Item it;
          it.Kind = "user";
          it.Text = "";
          rows.push_back(std::move(it));
          user = rows.end() - 1;
        }
        // The count has to be read before the next statement moves the list away.
        user->Images = static_cast<int>(m.pics.size());
        user->Pics = std::move(m.pics);
      }
    } else if (role == "assistant") {
      // Assistant pictures are not collected, so only the texts matter here.
      CbMessage m = extract(content, path, false);
      const jsx::Value& err = G(v, "error");
      // An error member counts here only if cbAnyToText finds text in it, so "error": false does
      // not turn the answer into a note.
      const bool inError = jsx::Truthy(G(v, "is_error")) || jsx::Truthy(G(v, "isError")) ||
                           (!err.IsAbsent() && !cbAnyToText(err).empty());
      for (const std::string& t : m.texts) {
        if (jsx::Trim(t).empty()) continue;
        Item it;
        it.Kind = inError ? "note" : "text";
        if (inError) it.Error = true;
        rows.push_back(cut(t, kTextLimit, std::move(it)));
      }
      // The message had no text of its own to show, so the error member's text is used instead.
      if (inError && rows.empty()) {
        if (std::string t = cbAnyToText(err); !t.empty()) {
          Item it;
          it.Kind = "note";
          it.Error = true;
          rows.push_back(cut(t, kTextLimit, std::move(it)));
        }
      }
      if (!inError && !rows.empty()) {
        std::string id = text(own(v, "id"));
        // Only the first row carries the message id, and error notes get none. The fallback uses
        // the line's offset, such as cb-4096, which keeps it distinct among the lines of one file.
        rows.front().Msg = id.empty() ? fmt::format("cb-{}", offset) : id;
      }
    }
  } else if (type == "function_call") {
    std::string id = callID(v);
    // Without an id from the line the call gets one from its offset, so the row still has a value
    // for Tool.
    if (id.empty()) id = fmt::format("cb-call-{}", offset);
    // "input" is consulted only when "arguments" is absent; empty arguments do not fall through to
    // it.
    const jsx::Value& rawArgs = G(v, "arguments").IsAbsent() ? G(v, "input") : G(v, "arguments");
    CbTool t = cbNormalizeTool(text(G(v, "name")), *cbParseToolArgs(rawArgs));
    if (!t.name.empty()) {
      Item it;
      it.Kind = "tool";
      it.Name = std::move(t.name);
      // Pruned only after renaming, so the limits apply to the members that will be shown.
      it.Input = prune(jsx::Value(t.input), 0);
      it.Tool = std::move(id);
      rows.push_back(std::move(it));
    }
  } else if (type == "function_call_result") {
    Item it;
    it.Kind = "result";
    it.Error = resultFailed(v);
    it.Tool = callID(v);
    rows.push_back(cut(cbExtractResultText(v), kResultLimit, std::move(it)));
  }
  const double time = cbParseTime(v);
  // Done last, once the rows are final, so the indexes have no gaps: a line at offset 4096 with
  // two rows gives "4096.0" and "4096.1". All rows of a line share its time.
  for (size_t k = 0; k < rows.size(); ++k) {
    rows[k].ID = fmt::format("{}.{}", offset, k);
    rows[k].Time = time;
  }
  return rows;
}

// Fetches the picture that a row lists under number `n`, given the same line and path. Whatever
// goes wrong, from bad JSON to an unreadable file, the caller gets the same "not found" failure.
Result<Image> codebuddyImageAt(std::string_view path, std::string_view line, int n) {
  auto missing = [] { return Fail(Code::kNotFound, "图片不存在"); };
  Result<jsx::Value> v = jsx::Decode(line);
  if (!v || !v->AsObject() || text(G(*v, "type")) != "message" || n < 0) return missing();
  const jsx::Value& content =
      G(*v, "content").IsAbsent() ? G(G(*v, "message"), "content") : G(*v, "content");
  const jsx::List* blocks = contentBlocks(content);
  if (!blocks) return missing();
  int k = 0;
  for (const jsx::Value& b : *blocks) {
    const std::string t = blockType(b);
    if (t != "image" && t != "image_blob_ref") continue;
    // Counts before deciding, so skipped pictures still advance the number. With an image, a text
    // and a blob reference, n = 1 picks the reference.
    if (k++ != n) continue;
    if (t == "image") {
      Source s = cbBlockSource(b);
      const std::string* st = s.type.AsString();
      const std::string* data = s.data.AsString();
      std::string media = jsx::Str(s.mediaType);
      // Only inline base64 of a served type is answered; a source of another kind counts as
      // missing.
      if (!s.present || !st || *st != "base64" || !data || !servedImageType(media))
        return missing();
      Image img;
      if (!decodeBase64Strict(*data, &img.bytes)) return missing();
      img.type = std::move(media);
      return img;
    }
    auto [file, type] = cbResolveBlobPath(codebuddyBlobsDir(path), b);
    if (file.empty() || !servedImageType(type)) return missing();
    // The size limit applies here: a file above 64 MiB gives no content and is reported as
    // missing.
    std::optional<std::string> bytes = readImageFile(file, kMaxImageFile);
    if (!bytes) return missing();
    return Image{.bytes = std::move(*bytes), .type = type};
  }
  return missing();
}

// A quick substring search turns away other lines without decoding them.
bool isCodeBuddyCallLine(std::string_view line) {
  // Covers the colon with no space and with one space after it; a line spaced in another way is
  // not recognised.
  static constexpr std::string_view kNeedles[] = {
      R"("type":"function_call")", R"("type": "function_call")",
      R"("type":"function_call_result")", R"("type": "function_call_result")"};
  if (!bytesContainsAny(line, kNeedles)) return false;
  Result<jsx::Value> v = jsx::Decode(line);
  if (!v) return false;
  // The needle may have matched inside a nested object, so the type of the line itself has to
  // confirm it.
  const std::string type = text(G(*v, "type"));
  return type == "function_call" || type == "function_call_result";
}

// A call line yields its edit, while a result line yields nothing and instead updates the pending
// edit with the same call id. Nothing is added to `pending` here, so a returned edit must be
// registered under its id before the result line is read.
std::vector<Edit> codebuddyEditLine(std::string_view line, PendingEdits& pending) {
  Result<jsx::Value> decoded = jsx::Decode(line);
  if (!decoded || !decoded->AsObject()) return {};
  const jsx::Value& v = *decoded;
  const std::string type = text(G(v, "type"));
  if (type == "function_call") {
    const jsx::Value& rawArgs = G(v, "arguments").IsAbsent() ? G(v, "input") : G(v, "arguments");
    CbTool t = cbNormalizeTool(text(G(v, "name")), *cbParseToolArgs(rawArgs));
    // Compares names after normalizing, so write_file or replace_file_content get through as Write
    // and Edit.
    if (t.name != "Edit" && t.name != "MultiEdit" && t.name != "Write") return {};
    const jsx::Value in(t.input);
    Edit e{.Tool = callID(v), .Name = t.name, .Path = jsx::Str(G(in, "file_path"))};
    // Without an id the result could not find the edit, and without a path there is no file to
    // assign it to. No id is made up from the offset here, unlike for rows.
    if (e.Path.empty() || e.Tool.empty()) return {};
    if (t.name == "Write") {
      e.Content = jsx::Str(G(in, "content"));
    } else if (t.name == "MultiEdit") {
      if (const jsx::List* edits = G(in, "edits").AsList()) {
        for (const jsx::Value& p : *edits) {
          if (!p.AsObject()) {
            // A malformed entry becomes an empty pair, so the pairs keep the count and positions
            // of the original edits.
            e.Pairs.push_back({});
            continue;
          }
          e.Pairs.push_back({jsx::Str(G(p, "old_string")), jsx::Str(G(p, "new_string"))});
        }
      }
    } else {
      e.Pairs.push_back({jsx::Str(G(in, "old_string")), jsx::Str(G(in, "new_string"))});
    }
    return {std::move(e)};
  }
  if (type == "function_call_result") {
    auto it = pending.find(callID(v));
    // Results of calls that were not tracked, such as reads or shell commands, end here.
    if (it == pending.end()) return {};
    // Set for failures too: `done` says that a result has arrived, `failed` says how it went.
    it->second->done = true;
    it->second->failed = resultFailed(v);
  }
  return {};
}

}  // namespace vesk::transcript
