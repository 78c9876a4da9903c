/*
 * Turns the items of a Codex thread into an append-only list of transcript rows and answers reads
 * over that list. An item goes to ingestThreadItemLocked, which maps its type to one row or to a
 * call row and a result row, and appendEntryLocked then refuses a row whose key it has seen. Live
 * items and a later sync of the same thread can therefore overlap. Side tables filled on the way
 * (turn diffs, plan signatures, subagents, session origins, turns with a user row) share the
 * history's one mutex: writers take it exclusively, while readers share it and return copies. The
 * picture cache has a lock of its own and does not touch the history.
 */
#include "codex/history.h"

#include <mutex>

#include <fmt/format.h>
#include <re2/re2.h>

#include "codex/commands.h"
#include "codex/format.h"
#include "codex/runtime.h"
#include "codex/stream.h"
#include "files/files.h"
#include "transcript/claude.h"
#include "transcript/text.h"

namespace vesk::codex {

namespace {

// The two cuts count code points; the mention cap counts bytes (8 << 20 is 8388608).
constexpr size_t kTextCut = 6000;
constexpr size_t kResultCut = 2000;
constexpr size_t kMentionCap = 8u << 20;

std::string trimmed(std::string_view s) { return std::string(jsx::Trim(s)); }

// The first `n` code points of `text`; `cut` gets how many were dropped.
std::string cutRunes(std::string_view text, size_t n, int& cut) {
  // `end` moves once, to the first byte of code point number n, but the loop runs on so that the
  // dropped count is exact. With "aé漢b" and n = 2, `end` becomes 3 and count reaches 4: the result
  // is "aé" with cut 2.
  size_t count = 0, end = text.size();
  for (size_t i = 0; i < text.size(); ++i) {
    // A byte of the form 10xxxxxx continues a UTF-8 character. Skipping it keeps a cut from
    // landing inside a character.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (count == n) end = i;
    ++count;
  }
  cut = count > n ? int(count - n) : 0;
  return std::string(text.substr(0, cut ? end : text.size()));
}

// Text and Cut are set together, so the dropped count always belongs to the text stored by this
// call.
void setText(transcript::Item& row, std::string_view text, size_t n) {
  row.Text = cutRunes(text, n, row.Cut);
}

// The tool id is what a call row shares with its result row; callers must give the same one to
// callRow and resultRow.
transcript::Item callRow(std::string tool, std::string name, jsx::Value input) {
  transcript::Item r;
  r.Kind = "tool";
  r.Tool = std::move(tool);
  r.Name = std::move(name);
  r.Input = std::move(input);
  return r;
}
transcript::Item resultRow(std::string tool, std::string_view text, size_t cut, bool error) {
  transcript::Item r;
  r.Kind = "result";
  r.Tool = std::move(tool);
  setText(r, text, cut);
  r.Error = error;
  return r;
}

// Compiled once, on first use. The outer group is the one capture, which FindAndConsume copies out
// as the id, and the word boundaries keep a match from starting inside a longer run of letters or
// digits.
const RE2& sessionIDPattern() {
  static const RE2 re(
      R"(\b([0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12})\b)");
  return re;
}

// An estimate: a flat 96 plus the strings named here. Name, images and edits are not counted, and
// an input that cannot be marshalled adds nothing.
size_t rowBytes(const transcript::Item& row, const std::vector<std::string>& mentions) {
  size_t n = 96 + row.Kind.size() + row.Tool.size() + row.Label.size() + row.Msg.size();
  if (row.Text) n += row.Text->size();
  if (!row.Input.IsAbsent()) n += jsx::Marshal(row.Input).value_or("").size();
  for (const auto& m : mentions) n += m.size();
  return n;
}

}  // namespace

// Takes 8 to 64 ASCII letters, digits, underscores or hyphens, which is wider than the form
// sessionIDPattern looks for. A slash or a dot makes it fail.
bool validThreadID(std::string_view id) {
  static const RE2 re("^[0-9A-Za-z_-]{8,64}$");
  return RE2::FullMatch(id, re);
}

// Splits at the first comma: "data:image/png;base64,AAAA" gives the head "image/png;base64" and
// the payload "AAAA". A missing comma, a head without ";base64", a payload that does not decode
// and an empty picture all give nullopt.
std::optional<dataURL> decodeDataURL(std::string_view text) {
  if (!text.starts_with("data:")) return std::nullopt;
  std::string_view rest = text.substr(5);
  size_t comma = rest.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  std::string_view head = rest.substr(0, comma);
  if (head.find(";base64") == std::string_view::npos) return std::nullopt;
  if (head.ends_with(";base64")) head.remove_suffix(7);
  dataURL out;
  if (!transcript::decodeBase64Strict(rest.substr(comma + 1), &out.bytes) || out.bytes.empty())
    return std::nullopt;
  // The type detected from the bytes wins over the declared one. The head is used when detection
  // finds nothing, and image/png when the head is empty too.
  out.mime = files::DetectImageMIME(out.bytes, "");
  if (out.mime.empty()) out.mime = head.empty() ? "image/png" : std::string(head);
  return out;
}

// The newlines keep the parts apart: thread "t1" with item "2" and thread "t" with item "12" would
// otherwise run together into the same key.
std::string pictureCache::key(std::string_view thread, std::string_view item, int index) {
  return fmt::format("{}\n{}\n{}", thread, item, index);
}

std::optional<dataURL> pictureCache::get(const std::string& key) {
  std::lock_guard lk(mu_);
  for (auto it = lru_.begin(); it != lru_.end(); ++it)
    if (it->first == key) {
      // Splicing relinks the node to the front without copying the picture. The caller gets a
      // copy, so a later eviction cannot take it away.
      lru_.splice(lru_.begin(), lru_, it);
      return lru_.front().second;
    }
  return std::nullopt;
}

void pictureCache::put(const std::string& key, dataURL d) {
  // A picture larger than the whole budget would push out every other entry and then itself, so it
  // is refused first. budget_ is not written after construction and can be read before the lock.
  if (d.bytes.size() > budget_) return;
  std::lock_guard lk(mu_);
  for (auto it = lru_.begin(); it != lru_.end(); ++it)
    if (it->first == key) {
      // The old entry's bytes come off before the new ones are added, so replacing a key does not
      // count it twice.
      bytes_ -= it->second.bytes.size();
      lru_.erase(it);
      break;
    }
  bytes_ += d.bytes.size();
  lru_.emplace_front(key, std::move(d));
  // Drops the least recently used entries until the sum fits. The new entry is at the front and
  // fits alone, so the loop ends before reaching it. Only picture bytes count, not keys or types.
  while (bytes_ > budget_) {
    bytes_ -= lru_.back().second.bytes.size();
    lru_.pop_back();
  }
}

std::pair<int, int> decodeImageSize(std::string_view bytes) {
  return transcript::decodeImageSize(bytes);
}

std::optional<dataURL> extractRPCImage(const jsx::Value& reply) {
  // Tries a data URL in `url` first, then bare base64 in `data`. A payload that yields nothing is
  // passed over, so a later one in the list can still be used.
  auto one = [](const jsx::Value& p) -> std::optional<dataURL> {
    if (auto d = decodeDataURL(jsx::Str(jsx::Get(p, "url")))) return d;
    std::string data = jsx::Str(jsx::Get(p, "data"));
    dataURL out;
    if (data.empty() || !transcript::decodeBase64Strict(data, &out.bytes) || out.bytes.empty())
      return std::nullopt;
    // Here the declared type wins and detection is the fallback, the reverse of decodeDataURL.
    out.mime = jsx::Str(jsx::Get(p, "mimeType"));
    if (out.mime.empty()) out.mime = files::DetectImageMIME(out.bytes, "");
    if (out.mime.empty()) out.mime = "image/png";
    return out;
  };
  if (const auto* l = jsx::Get(reply, "images").AsList())
    for (const auto& p : *l)
      if (auto d = one(p)) return d;
  return one(reply);
}

// ---- appending ----------------------------------------------------------------

int64_t threadHistory::appendEntryLocked(std::string_view key, transcript::Item row,
                                         std::vector<storedImage> images,
                                         std::vector<transcript::Edit> edits,
                                         std::vector<std::string> mentions) {
  // An empty key switches the duplicate check off. The 0 returned for a duplicate cannot be
  // mistaken for a row, since seqs start at 1.
  if (!key.empty() && seenKeys.contains(key)) return 0;
  // The row with a given seq sits at entries[seq - 1]. findImage indexes by this, so removing or
  // inserting rows would make old row ids point at other rows.
  int64_t seq = int64_t(entries.size()) + 1;
  row.ID = fmt::format("{}.0", seq);
  // Callers pass 0 when the turn has no usable timestamp; such a row gets the time of its arrival.
  if (row.Time == 0) row.Time = NowMs();
  if (!key.empty()) seenKeys.emplace(key);
  // Must come before the push below, which moves row and mentions away. Relaxed order is enough
  // because Bytes() reads this lone number without the mutex.
  bytes_.fetch_add(rowBytes(row, mentions) + key.size(), std::memory_order_relaxed);
  entries.push_back({seq, std::move(row), std::move(images), std::move(edits), std::move(mentions)});
  return seq;
}

bool threadHistory::ensureScheduledUserLocked(std::string_view turnID,
                                              std::string_view automationID, double time) {
  if (!turnID.empty() && turnHasUser.contains(turnID)) return false;
  std::string key = "auto-user:" + std::string(turnID);
  if (seenKeys.contains(key)) return false;
  std::string text = lookupAutomationPrompt(codexHome, automationID);
  if (text.empty()) {
    std::string id = trimmed(automationID);
    // When no prompt is found the row still names its task: id "a1" gives "定时任务（a1）".
    text = id.empty() ? "定时任务触发" : "定时任务（" + id + "）";
  }
  transcript::Item row;
  row.Kind = "user";
  row.Label = "由定时任务发送";
  row.Time = time;
  setText(row, text, kTextCut);
  // The mention holds the whole prompt, while the row's Text stops at kTextCut. The turn is marked
  // only once the row is really in.
  if (!appendEntryLocked(key, std::move(row), {}, {}, {text})) return false;
  if (!turnID.empty()) turnHasUser.emplace(turnID);
  return true;
}

bool threadHistory::ingestThreadItemLocked(std::string_view turnID, const imageSizes* sizes,
                                           double time, const ThreadItem& item) {
  // Without an ID the key takes in the current row count, which tells apart items of one type in a
  // turn. Recognising an item that arrives again therefore depends on its ID.
  const std::string itemKey =
      !item.ID.empty() ? item.ID : fmt::format("{}:{}:{}", turnID, item.Type, entries.size());
  const std::string& t = item.Type;
  auto sizeOf = [&](const std::string& path) -> std::pair<int, int> {
    // Without a size map, or for a path it lacks, the size is 0 by 0, meaning not known.
    if (!sizes) return {0, 0};
    auto it = sizes->find(path);
    return it == sizes->end() ? std::pair{0, 0} : it->second;
  };
  auto add = [&](std::string key, transcript::Item row, std::vector<storedImage> images = {},
                 std::vector<transcript::Edit> edits = {},
                 std::vector<std::string> mentions = {}) {
    // Stamps the item's time on its rows, so a call and its result agree. The returned seq doubles
    // as a truth value, 0 being a duplicate.
    row.Time = time;
    return appendEntryLocked(key, std::move(row), std::move(images), std::move(edits),
                             std::move(mentions));
  };
  // A user or hook row of the cleaned kind; a user row marks the turn.
  auto addUser = [&](std::string key, const CleanUserText& c, std::vector<storedImage> images,
                     std::vector<transcript::Pic> pics, std::vector<std::string> mentions) {
    transcript::Item row;
    row.Kind = c.kind;
    row.Label = c.label;
    setText(row, c.text, kTextCut);
    // Has to be counted here, because images is moved from two lines down.
    row.Images = int(images.size());
    row.Pics = std::move(pics);
    bool added = add(std::move(key), std::move(row), std::move(images), {}, std::move(mentions));
    // Hook rows leave the turn unmarked, so a heartbeat reply in the same turn can still bring in
    // its scheduled user row.
    if (added && !turnID.empty() && c.kind == "user") turnHasUser.emplace(turnID);
    return added;
  };
  // A call row and its result row with the same prefixes' keys.
  auto pair = [&](std::string_view callKey, transcript::Item call,
                  std::vector<std::string> callMentions, std::string_view resKey,
                  transcript::Item res, std::vector<storedImage> resImages = {},
                  std::vector<std::string> resMentions = {}) {
    // Both results are stored before they are combined; writing the calls directly around the ||
    // would skip the result row whenever the call row was added.
    bool a = add(std::string(callKey), std::move(call), {}, {}, std::move(callMentions)) != 0;
    bool b = add(std::string(resKey), std::move(res), std::move(resImages), {},
                 std::move(resMentions)) != 0;
    return a || b;
  };
  auto picRow = [&](transcript::Item& res, std::vector<storedImage>& images,
                    const std::string& path) {
    auto [w, h] = sizeOf(path);
    images.push_back({.Path = path, .W = w, .H = h});
    res.Images = 1;
    // The third number is the picture's position in the row's images, the same index findImage
    // takes.
    res.Pics = {{w, h, 0}};
  };

  if (t == "userMessage") {
    // `parts` becomes the shown text and `mentions` the strings kept for searching. `pics` runs
    // parallel to `images`.
    std::vector<std::string> parts, mentions;
    std::vector<storedImage> images;
    std::vector<transcript::Pic> pics;
    int imageInputs = 0;
    for (const auto& in : item.Content) {
      if (in.type == "text" || in.type == "input_text") {
        std::string s = trimmed(in.text);
        if (!s.empty()) {
          parts.push_back(s);
          mentions.push_back(s);
        }
      } else if (in.type == "image") {
        storedImage img{.ImageRef = in.imageRef, .FileID = in.fileId};
        if (auto d = decodeDataURL(in.url)) {
          img.Mime = d->mime;
          std::tie(img.W, img.H) = decodeImageSize(d->bytes);
          img.DataURL = true;
          img.ItemID = item.ID;
          // Counts only "image" inputs, while the index in pics counts local images too. For a
          // local image followed by a data URL, the second has Index 0 but position 1 in the row.
          img.Index = imageInputs;
        } else if (!in.url.starts_with("data:")) {
          // A data URL that failed to decode does not come here: its URL stays empty, yet it still
          // takes its place in images and in the input count, so later positions hold.
          img.URL = in.url;
        }
        ++imageInputs;
        pics.push_back({img.W, img.H, int(images.size())});
        images.push_back(std::move(img));
      } else if (in.type == "localImage") {
        auto [w, h] = sizeOf(in.path);
        pics.push_back({w, h, int(images.size())});
        images.push_back({.Path = in.path, .W = w, .H = h});
        if (!in.path.empty()) mentions.push_back(in.path);
      } else if (in.type == "skill" || in.type == "mention") {
        if (!in.path.empty()) mentions.push_back(in.path);
        // A skill named "build" shows as "/build"; its path goes to the mentions alone.
        if (!in.name.empty()) parts.push_back("/" + in.name);
      }
    }
    // The item's own text is a fallback for content that gave no text, so the same words are not
    // shown twice.
    if (parts.empty()) {
      std::string s = trimmed(item.Text);
      if (!s.empty()) {
        parts.push_back(s);
        mentions.push_back(s);
      }
    }
    std::string joined;
    for (const auto& p : parts) joined += (joined.empty() ? "" : "\n") + p;
    // Nothing is appended and the key stays unused, so the same item can still be added if it
    // comes again with content.
    if (joined.empty() && images.empty()) return false;
    CleanUserText c = cleanCodexUserText(joined);
    // Text that the cleaner rejects drops the item, unless it carries pictures. Then a user row
    // with empty text keeps them reachable.
    if (!c.ok) {
      if (images.empty()) return false;
      c = {.text = "", .kind = "user", .label = "", .ok = true};
    }
    return addUser("user:" + itemKey, c, std::move(images), std::move(pics), std::move(mentions));
  }
  if (t == "hookPrompt") {
    std::string joined;
    for (const auto& f : item.Fragments)
      if (std::string s = trimmed(f.Text); !s.empty()) joined += (joined.empty() ? "" : "\n") + s;
    if (joined.empty()) joined = trimmed(item.Text);
    CleanUserText c = cleanCodexUserText(joined);
    if (!c.ok) return false;
    std::string text = c.text;
    // The mention is the cleaned text here, whereas a user message mentions its inputs as they
    // were before cleaning.
    return addUser("hook:" + itemKey, c, {}, {}, {text});
  }
  if (t == "agentMessage") {
    std::string text = trimmed(item.Text);
    if (text.empty()) return false;
    bool scheduled = false;
    // A heartbeat reply is shown by its inner text. If its turn has no user row yet, the scheduled
    // one is appended now, before the reply, because rows cannot be reordered later.
    if (HeartbeatAssistant hb = parseHeartbeatAssistant(text); hb.ok) {
      text = hb.text;
      if (!turnID.empty() && !turnHasUser.contains(turnID))
        scheduled = ensureScheduledUserLocked(turnID, hb.automationID, time);
    }
    transcript::Item row;
    row.Kind = "text";
    row.Commentary = isCommentaryPhase(item.Phase);
    setText(row, text, kTextCut);
    // add stands first so that it always runs. `scheduled` still reports a change when the reply
    // itself was a duplicate.
    return add("agent:" + itemKey, std::move(row), {}, {}, {text}) || scheduled;
  }
  if (t == "reasoning") {
    std::string text = extractReasoningText(item);
    if (text.empty()) return false;
    transcript::Item row;
    row.Kind = "thinking";
    setText(row, text, kTextCut);
    // A missing duration, or one below 1, is stored as 0.
    row.DurationMs = item.DurationMs.value_or(0) >= 1 ? *item.DurationMs : 0;
    // No mentions are passed, so reasoning text does not turn up in mentionBytes.
    return add("reason:" + itemKey, std::move(row));
  }
  // A plan written as prose becomes an ordinary text row; plans made of steps come in through
  // ingestTurnPlan.
  if (t == "plan") {
    std::string text = trimmed(item.Text);
    if (text.empty()) return false;
    transcript::Item row;
    row.Kind = "text";
    setText(row, text, kTextCut);
    return add("plan:" + itemKey, std::move(row), {}, {}, {text});
  }
  if (t == "commandExecution") {
    // One command can be classified as several calls. Each gets its own pair of rows, and every
    // result row carries the same output, since the item has just one.
    auto calls = classifyCommandExecution(item);
    std::string out = item.AggregatedOutput;
    while (!out.empty() && (out.back() == '\r' || out.back() == '\n')) out.pop_back();
    bool any = false;
    int64_t firstCall = 0, firstRes = 0;
    for (size_t i = 0; i < calls.size(); ++i) {
      const auto& c = calls[i];
      auto input = jsx::NewObject();
      for (const auto& [k, v] : c.Input) input->Set(k, v);
      std::vector<std::string> mentions{item.Command};
      if (auto fp = c.Input.find("file_path"); fp != c.Input.end() && !fp->second.empty())
        mentions.push_back(fp->second);
      // The first call keeps the bare key and later ones add their index: "x", "x:1", "x:2".
      std::string suffix = i == 0 ? itemKey : fmt::format("{}:{}", itemKey, i);
      bool error;
      // The order matters. Search tools such as grep exit with 1 when nothing matches, so that
      // case is cleared before the "failed" status is looked at, but a declined command stays an
      // error. An absent exit code is no error by itself.
      if (item.Status == "declined") error = true;
      else if (c.IsSearch && item.ExitCode == 1) error = false;
      else if (item.Status == "failed") error = true;
      else error = item.ExitCode && *item.ExitCode != 0;
      int64_t a = add("cmd-call:" + suffix, callRow(c.ToolID, c.Name, jsx::Value(input)), {}, {},
                      std::move(mentions));
      int64_t b = add("cmd-res:" + suffix, resultRow(c.ToolID, out, kResultCut, error), {}, {},
                      {out});
      // Keeps the first row that was really appended, as the place a session created by this
      // command points back to.
      if (!firstCall) firstCall = a;
      if (!firstRes) firstRes = b;
      any = any || a || b;
    }
    // Ids printed by a command that contains "vesk new" are tied to its first call. try_emplace
    // lets the first record stand, so a later command that prints the same id does not take it
    // over.
    if (item.Command.find("vesk new") != std::string::npos && !out.empty() && !calls.empty()) {
      re2::StringPiece rest(out.data(), out.size());
      std::string id;
      // Each match moves `rest` past the id it found, which is what ends the loop.
      while (RE2::FindAndConsume(&rest, sessionIDPattern(), &id))
        origins.try_emplace(id, originRecord{calls[0].ToolID, firstCall ? firstCall : firstRes});
    }
    return any;
  }
  if (t == "fileChange") {
    std::vector<FileUpdateChange> changes = item.Changes;
    // An item that lists no changes falls back on the turn's diff, split by file. This works only
    // if recordTurnDiff ran for the turn beforehand.
    if (changes.empty())
      if (auto d = turnDiffs.find(turnID); d != turnDiffs.end())
        changes = splitMultiFileDiff(d->second);
    const bool failed = item.Status == "failed" || item.Status == "declined";
    // A change that failed before it named a file still shows as a failed
    // step, not only through the reply that follows.
    if (changes.empty() && failed)
      return pair("fc-call:" + itemKey, callRow(item.ID, "Edit", jsx::Value(jsx::NewObject())), {},
                  "fc-res:" + itemKey, resultRow(item.ID, "文件修改未应用", kResultCut, true));
    bool any = false;
    for (size_t i = 0; i < changes.size(); ++i) {
      const auto& ch = changes[i];
      // A lone change keeps the item's id; several get "id#0", "id#1" and so on, so that each call
      // row pairs with its own result. The row keys below carry the index in both cases.
      std::string toolID = changes.size() < 2 ? item.ID : fmt::format("{}#{}", item.ID, i);
      const bool isAdd = ch.Kind.Type == "add";
      std::string name = isAdd ? "Write" : "Edit";
      std::string target = TargetMovePath(ch.Kind);
      // A moved file is listed under its new path. The old one goes into old_path and the
      // mentions, so either name finds the row.
      std::string path = !target.empty() ? target : ch.Path;
      auto input = jsx::NewObject();
      input->Set("file_path", path);
      std::vector<std::string> mentions{path};
      if (!target.empty() && !ch.Path.empty() && ch.Path != target) {
        input->Set("old_path", ch.Path);
        mentions.push_back(ch.Path);
      }
      auto [adds, dels] = countUnifiedDiffLines(ch.Diff);
      // With a blank diff the counts are left out of the input rather than set to zero.
      if (!jsx::Trim(ch.Diff).empty() || adds || dels) {
        input->Set("additions", adds);
        input->Set("deletions", dels);
        if (std::string d = truncateDiffForInput(ch.Diff, 12000); !d.empty()) input->Set("diff", d);
      }
      std::vector<transcript::Edit> edits;
      // Failed or declined changes record no edit, so editsInRange does not return them.
      if (!failed && !path.empty())
        edits.push_back(buildEditFromChange(toolID, name, path, isAdd, ch.Diff));
      std::string suffix = fmt::format("{}:{}", itemKey, i);
      bool a = add("fc-call:" + suffix, callRow(toolID, name, jsx::Value(input)), {},
                   std::move(edits), std::move(mentions)) != 0;
      std::string_view text = isAdd                       ? "已新建文件"
                              : ch.Kind.Type == "delete" ? "已删除文件"
                              : failed                    ? "文件修改未应用"
                                                          : "已应用更改";
      transcript::Item res = resultRow(toolID, text, kResultCut, failed);
      res.Created = isAdd && !failed;
      bool b = add("fc-res:" + suffix, std::move(res)) != 0;
      any = any || a || b;
    }
    return any;
  }
  if (t == "mcpToolCall" || t == "dynamicToolCall") {
    // With server "fs" and tool "read" the name is "fs/read"; without a server it is the tool
    // alone, then the item's name.
    std::string name = !item.Server.empty() && !item.Tool.empty() ? item.Server + "/" + item.Tool
                       : !item.Tool.empty()                       ? item.Tool
                       : !item.Name.empty()                       ? item.Name
                                                                  : "Tool";
    jsx::Value input;
    // Arguments that are blank or do not parse leave the input at its default. Their raw text is
    // still mentioned below.
    if (!jsx::Trim(item.Arguments).empty())
      if (auto v = jsx::Decode(item.Arguments)) input = std::move(*v);
    ToolOutput o = extractToolCallOutput(item);
    bool error = o.isError || item.Status == "failed" || item.Success == false;
    return pair("tool-call:" + itemKey, callRow(item.ID, name, std::move(input)), {item.Arguments},
                "tool-res:" + itemKey, resultRow(item.ID, o.text, kResultCut, error), {}, {o.text});
  }
  if (t == "webSearch") {
    WebSearchClass ws = classifyWebSearch(item);
    jsx::Value input(ws.input);
    // The single mention is the url, else the query of the classified input, else the item's own
    // query. It is read before `input` is moved into the call row.
    std::string mention = jsx::Str(jsx::Get(input, "url"));
    if (mention.empty()) mention = jsx::Str(jsx::Get(input, "query"));
    if (mention.empty()) mention = item.Query;
    std::string_view text = ws.tool == "WebFetch" ? "已读取网页" : "已完成搜索";
    return pair("ws-call:" + itemKey, callRow(item.ID, ws.tool, std::move(input)), {mention},
                "ws-res:" + itemKey, resultRow(item.ID, text, kResultCut, item.Status == "failed"));
  }
  if (t == "imageView" || t == "viewImage") {
    // The result text is the path itself. Only path and size are noted for the picture; its bytes
    // are not read here.
    transcript::Item res = resultRow(item.ID, item.Path, kResultCut, false);
    std::vector<storedImage> images;
    if (!item.Path.empty()) picRow(res, images, item.Path);
    return pair("iv-call:" + itemKey,
                callRow(item.ID, "Read", jsx::Value(jsx::Obj({{"file_path", item.Path}}))),
                {item.Path}, "iv-res:" + itemKey, std::move(res), std::move(images));
  }
  if (t == "imageGeneration") {
    // The saved path is preferred to the plain one, and the revised prompt to the original.
    // Without any path the result shows a fixed text and has no picture.
    std::string path = trimmed(item.SavedPath);
    if (path.empty()) path = trimmed(item.Path);
    std::string prompt = trimmed(item.RevisedPrompt);
    if (prompt.empty()) prompt = trimmed(item.Prompt);
    auto input = jsx::NewObject();
    if (!prompt.empty()) input->Set("prompt", prompt);
    if (!path.empty()) input->Set("saved_path", path);
    std::vector<std::string> mentions;
    if (!path.empty()) mentions.push_back(path);
    transcript::Item res = resultRow(item.ID, path.empty() ? "已完成图片生成" : path, kResultCut,
                                     item.Status == "failed");
    std::vector<storedImage> images;
    if (!path.empty()) picRow(res, images, path);
    return pair("ig-call:" + itemKey, callRow(item.ID, "生成图片", jsx::Value(input)),
                std::move(mentions), "ig-res:" + itemKey, std::move(res), std::move(images));
  }
  if (t == "contextCompaction") {
    transcript::Item row;
    row.Kind = "divider";
    row.Msg = "已压缩上下文";
    return add("compact:" + itemKey, std::move(row)) != 0;
  }
  if (t == "collabAgentToolCall") {
    const bool failed = item.Status == "failed";
    for (const auto& id : item.ReceiverThreadIDs) {
      if (id.empty()) continue;
      // The first item that names a thread fixes its description, tool and start. Adding to
      // subOrder only when the entry is fresh lists each subagent once and gives every id in that
      // list a record.
      auto [it, fresh] = subagents.try_emplace(id);
      if (fresh) {
        it->second.info.ID = id;
        it->second.info.Description = item.Prompt;
        it->second.info.Tool = item.ID;
        it->second.info.Start = time;
        subOrder.push_back(id);
      }
      it->second.info.At = time;
      // Updated even when the rows below turn out to be duplicates, so a repeated item can mark
      // the subagent finished. A later call to the same thread that is still running sets it back
      // to false.
      it->second.info.Finished = item.Status == "completed" || failed;
    }
    return pair("sub-call:" + itemKey,
                callRow(item.ID, "Agent",
                        jsx::Value(jsx::Obj({{"description", item.Prompt}, {"prompt", item.Prompt}}))),
                {item.Prompt}, "sub-res:" + itemKey,
                resultRow(item.ID, failed ? "子代理调用失败" : "子代理调用完成", kResultCut, failed));
  }
  // Item types not handled above add no row and report no change.
  return false;
}

bool threadHistory::ingestThreadItemWithSizes(std::string_view turnID, const imageSizes* sizes,
                                              double time, const ThreadItem& item) {
  if (time <= 0) time = NowMs();
  // Held for the whole item, so no other writer's row can come between a call and its result.
  std::unique_lock lk(mu);
  return ingestThreadItemLocked(turnID, sizes, time, item);
}

bool threadHistory::ingestTurnPlan(std::string_view turnID, std::string_view explanation,
                                   const std::vector<TurnPlanStep>& steps, double time) {
  PlanTodo plan = formatTurnPlanTodo(explanation, steps);
  if (plan.signature.empty()) return false;
  if (time <= 0) time = NowMs();
  std::unique_lock lk(mu);
  auto it = lastPlanSig.find(turnID);
  // Compared with the turn's last plan only: plans A, A, B, A give three pairs of rows, not two or
  // four.
  if (it != lastPlanSig.end() && it->second == plan.signature) return false;
  lastPlanSig[std::string(turnID)] = plan.signature;
  // The row count gives each accepted plan a fresh id, such as "plan-t1-5" when four rows exist.
  // Repeats are caught by the signature, not by the row keys.
  std::string planID = fmt::format("plan-{}-{}", turnID, entries.size() + 1);
  transcript::Item call = callRow(planID, "TodoWrite", jsx::Value(plan.input));
  call.Time = time;
  transcript::Item res = resultRow(planID, plan.checklist, kResultCut, false);
  res.Time = time;
  bool a = appendEntryLocked("plan-call:" + planID, std::move(call), {}, {}, {}) != 0;
  bool b = appendEntryLocked("plan-res:" + planID, std::move(res), {}, {}, {}) != 0;
  return a || b;
}

void threadHistory::recordTurnDiff(std::string_view turnID, std::string_view diff) {
  if (turnID.empty() || jsx::Trim(diff).empty()) return;
  std::unique_lock lk(mu);
  // A newer diff replaces the turn's earlier one whole, while a blank one is ignored above and
  // erases nothing. These texts are not part of Bytes().
  turnDiffs[std::string(turnID)] = std::string(diff);
}

void threadHistory::syncFromTurnsWithSizes(const std::vector<Turn>& turns,
                                           const imageSizes* sizes) {
  // One lock covers the whole sync, so a reader sees either none of the fetched turns or all of
  // them with `loaded` set.
  std::unique_lock lk(mu);
  for (const auto& turn : turns) {
    double at = 0;
    // The turn's times are scaled by 1000 to match NowMs: 50 becomes 50000. With neither time set,
    // 0 is passed on and the rows get the current time.
    if (turn.startedAt.value_or(0) > 0) at = double(*turn.startedAt) * 1000;
    else if (turn.completedAt.value_or(0) > 0) at = double(*turn.completedAt) * 1000;
    std::optional<std::string> automation;
    bool user = false;
    // Looks through the turn before adding any of it. Reasoning or commands may precede the
    // heartbeat reply, and the scheduled row has to stand ahead of those as well.
    for (const auto& item : turn.items) {
      if (item.Type == "userMessage" || item.Type == "hookPrompt") {
        user = true;
        break;
      }
      if (item.Type == "agentMessage" && !automation)
        if (HeartbeatAssistant hb = parseHeartbeatAssistant(jsx::Trim(item.Text)); hb.ok)
          automation = hb.automationID;
    }
    // The scheduled user row comes before the turn's reply.
    if (!user && automation) ensureScheduledUserLocked(turn.id, *automation, at);
    for (const auto& item : turn.items) ingestThreadItemLocked(turn.id, sizes, at, item);
  }
  loaded = true;
}

// ---- reading -------------------------------------------------------------------

transcript::Page threadHistory::page(int64_t before, int limit) const {
  std::shared_lock lk(mu);
  transcript::Page p;
  const int64_t n = int64_t(entries.size());
  if (n == 0) return p;
  if (limit <= 0) limit = 200;
  // `before` is an exclusive index; a negative one or one past the end means the newest rows. With
  // 500 rows, before 300 and limit 200 give rows 100 to 299, and passing Start as the next
  // `before` continues backwards.
  p.End = before >= 0 && before < n ? before : n;
  p.Start = std::max<int64_t>(0, p.End - limit);
  for (int64_t i = p.Start; i < p.End; ++i) p.Items.push_back(entries[i].item);
  return p;
}

threadHistory::newRows threadHistory::readNew(int64_t after) const {
  std::shared_lock lk(mu);
  const int64_t n = int64_t(entries.size());
  if (after < 0) after = 0;
  // Rows are never removed, so a cursor beyond the end was not handed out by this list. The reset
  // flag with next 0 sends the reader back to the start.
  if (after > n) return {{}, 0, true};
  // `next` is the value to pass as `after` next time. When it equals the row count, the result is
  // empty without a reset.
  newRows out{{}, n, false};
  for (int64_t i = after; i < n; ++i) out.rows.push_back(entries[i].item);
  return out;
}

std::vector<transcript::Item> threadHistory::recentItems(int n) const {
  std::shared_lock lk(mu);
  const size_t limit = n <= 0 ? 3 : size_t(n);
  bool finalAnswer = false;
  // Checks whether the rows after the newest user row hold a non-blank final answer, which makes
  // that turn's commentary unnecessary below.
  for (auto it = entries.rbegin(); it != entries.rend() && it->item.Kind != "user"; ++it)
    if (it->item.Kind == "text" && !it->item.Commentary &&
        !jsx::Trim(it->item.Text.value_or("")).empty())
      finalAnswer = true;
  std::vector<transcript::Item> out;
  bool userTaken = false, commentaryTaken = false;
  for (auto it = entries.rbegin(); it != entries.rend() && out.size() < limit; ++it) {
    const auto& row = it->item;
    // Tool, result, thinking and divider rows are skipped and do not use up the limit.
    if (row.Kind == "text" && !row.Commentary) {
      out.push_back(row);
    } else if (row.Kind == "text") {
      // At most one commentary row is taken: the newest, and only if it follows the last user row
      // and no final answer exists there. For user, c1, c2 the result ends with user, c2.
      if (!userTaken && !finalAnswer && !commentaryTaken) {
        out.push_back(row);
        commentaryTaken = true;
      }
    } else if (row.Kind == "user") {
      out.push_back(row);
      userTaken = true;
    }
  }
  // Rows were gathered newest first; callers get them in conversation order.
  std::reverse(out.begin(), out.end());
  return out;
}

std::vector<transcript::Item> threadHistory::tail(int n) const {
  std::shared_lock lk(mu);
  // Rows of every kind count here, unlike in recentItems. The count never exceeds the size, so the
  // subtraction below cannot wrap.
  size_t count = std::min(entries.size(), size_t(n <= 0 ? 24 : n));
  std::vector<transcript::Item> out;
  for (size_t i = entries.size() - count; i < entries.size(); ++i) out.push_back(entries[i].item);
  return out;
}

std::string threadHistory::mentionBytes() const {
  std::shared_lock lk(mu);
  std::string out;
  // Goes from the newest row backwards, so the cap costs the oldest mentions.
  for (auto it = entries.rbegin(); it != entries.rend() && out.size() < kMentionCap; ++it)
    for (const auto& m : it->mentions) {
      if (m.empty()) continue;
      // The extra 1 is the newline, which keeps the output within the cap. The break leaves this
      // row only; shorter mentions of older rows may still be added.
      if (out.size() + m.size() + 1 > kMentionCap) break;
      out += m;
      out += '\n';
    }
  return out;
}

std::optional<storedImage> threadHistory::findImage(std::string_view rowID, int n) const {
  std::string_view num = rowID.substr(0, rowID.find('.'));
  int64_t seq = 0;
  // Eighteen digits always fit in an int64_t, so the sum below cannot overflow. The id "12.0"
  // gives seq 12 and reads entries[11]; an id without a dot is taken whole.
  if (num.empty() || num.size() > 18) return std::nullopt;
  for (char c : num) {
    if (c < '0' || c > '9') return std::nullopt;
    seq = seq * 10 + (c - '0');
  }
  std::shared_lock lk(mu);
  if (seq <= 0 || seq > int64_t(entries.size())) return std::nullopt;
  const auto& imgs = entries[seq - 1].images;
  if (n < 0 || size_t(n) >= imgs.size()) return std::nullopt;
  return imgs[n];
}

std::vector<transcript::Edit> threadHistory::editsInRange(int64_t from, int64_t to) const {
  std::shared_lock lk(mu);
  std::vector<transcript::Edit> out;
  from = std::max<int64_t>(from, 0);
  // Both ends are included and are seqs, not indexes: from 2 to 3 covers entries[1] and
  // entries[2]. Edits keep row order.
  for (const auto& e : entries)
    if (e.seq >= from && e.seq <= to) out.insert(out.end(), e.edits.begin(), e.edits.end());
  return out;
}

std::vector<transcript::Agent> threadHistory::listSubagents() const {
  std::shared_lock lk(mu);
  std::vector<transcript::Agent> out;
  // The lookup is dereferenced unchecked. It relies on subOrder and subagents being filled
  // together, so anything that drops a record must also drop its id here.
  for (const auto& id : subOrder) out.push_back(subagents.find(id)->second.info);
  return out;
}

originRecord threadHistory::findOrigin(std::string_view sessionID) const {
  std::shared_lock lk(mu);
  auto it = origins.find(sessionID);
  // An unknown session gives an empty tool and seq 0, a seq no row has.
  return it == origins.end() ? originRecord{} : it->second;
}

bool threadHistory::Loaded() const {
  std::shared_lock lk(mu);
  return loaded;
}
void threadHistory::MarkLoaded() {
  std::unique_lock lk(mu);
  loaded = true;
}
size_t threadHistory::Len() const {
  std::shared_lock lk(mu);
  return entries.size();
}
std::vector<histEntry> threadHistory::Entries() const {
  std::shared_lock lk(mu);
  // Copies every row with its images, edits and mentions while the lock is held, so the cost grows
  // with the thread; Len() is enough for a count.
  return entries;
}
std::string threadHistory::TurnDiff(std::string_view turnID) const {
  std::shared_lock lk(mu);
  auto it = turnDiffs.find(turnID);
  return it == turnDiffs.end() ? "" : it->second;
}
std::string threadHistory::Cwd() const {
  std::shared_lock lk(mu);
  return cwd;
}

}  // namespace vesk::codex
