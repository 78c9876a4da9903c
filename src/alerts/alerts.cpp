/*
 * Decides when a session deserves a notification and words it. Watcher::Step compares each
 * session's state with the one from the call before and reports sessions that begin to wait or
 * have finished; Lost::Step reports work that was cut off. Both remember state between calls, so
 * each call needs the full list of sessions. AlertText then builds the message from the
 * transcript, using the helpers that strip Markdown, find the first sentence and shorten by code
 * points.
 */
#include "alerts/alerts.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <re2/re2.h>

#include "alerts/errortext.h"
#include "config/config.h"

namespace vesk::alerts {
namespace {

// The white space of ECMAScript regular expressions.
#define VESK_W R"(\t\n\v\f\r \x{a0}\x{1680}\x{2000}-\x{200a}\x{2028}\x{2029}\x{202f}\x{205f}\x{3000}\x{feff})"

// Decodes the character at i, which must be less than s.size(), and sets len to its bytes. The
// bytes E3 80 82 give 0x3002, '。', with length 3. A stray byte, or a sequence cut off by the end
// of the text, gives U+FFFD with length 1, so callers that step by len keep moving.
char32_t decode(std::string_view s, size_t i, size_t* len) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  auto cont = [&](size_t k) { return i + k < s.size() ? (static_cast<unsigned char>(s[i + k]) & 0x3f) : 0; };
  if (c < 0x80) {
    *len = 1;
    return c;
  }
  if ((c >> 5) == 6 && i + 1 < s.size()) {
    *len = 2;
    return ((c & 0x1f) << 6) | cont(1);
  }
  if ((c >> 4) == 14 && i + 2 < s.size()) {
    *len = 3;
    return ((c & 0x0f) << 12) | (cont(1) << 6) | cont(2);
  }
  if ((c >> 3) == 30 && i + 3 < s.size()) {
    *len = 4;
    return ((c & 0x07) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3);
  }
  *len = 1;
  return 0xfffd;
}

// The same set as VESK_W above, for single characters instead of patterns. A change to one belongs
// in the other too, or FirstSentence and Plain would disagree on white space.
bool isW(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0xa0: case 0x1680: case 0x2028: case 0x2029: case 0x202f: case 0x205f: case 0x3000: case 0xfeff:
      return true;
  }
  return c >= 0x2000 && c <= 0x200a;
}

// Tools missing here are shown under their own names.
const std::map<std::string_view, std::string_view>& verbs() {
  static const std::map<std::string_view, std::string_view> m = {
      {"Bash", "执行命令"},     {"Write", "写入文件"},    {"Edit", "编辑文件"},
      {"MultiEdit", "编辑文件"}, {"NotebookEdit", "编辑文件"}, {"WebFetch", "读取网页"},
      {"WebSearch", "搜索网页"}, {"Agent", "子任务"},      {"Task", "子任务"},
      {"Skill", "技能"},
  };
  return m;
}

// Bash with "ls" gives "待确认：执行命令 ls"; an unlisted tool Foo without detail gives "待确认：Foo".
std::string confirmText(std::string_view tool, std::string_view detail) {
  auto it = verbs().find(tool);
  std::string out = "待确认：";
  out += it == verbs().end() ? tool : it->second;
  if (!detail.empty()) {
    out += ' ';
    out += detail;
  }
  return out;
}

// The first line that is not blank, as it stands.
std::string_view firstLine(std::string_view text) {
  // Gives "ls" for "\n \nls", and an empty view when all lines are blank. The result points into
  // text, so it is valid only as long as text is.
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!jsx::Trim(line).empty()) return line;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return {};
}

std::string lastSlashElement(const std::string& path) {
  size_t slash = path.rfind('/');
  // "/a/b.txt" gives "b.txt"; a path without a slash is returned whole.
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::vector<Alert> Watcher::Step(const std::vector<State>& states, Clock::time_point now) {
  // A settle_ of zero means the default of two seconds, passed through config::Tick.
  const Clock::duration settle =
      settle_ != Clock::duration::zero()
          ? settle_
          : std::chrono::duration_cast<Clock::duration>(config::Tick(std::chrono::seconds(2)));
  std::vector<Alert> out;
  std::set<std::string, std::less<>> seen;
  for (const State& s : states) {
    if (s.Session.empty()) continue;
    seen.insert(s.Session);
    // A session that is not live gets the empty status, whatever its Status says; it therefore
    // matches neither branch below and loses its pending alert.
    const std::string cur = s.Live ? s.Status : std::string();
    auto prevIt = last_.find(s.Session);
    // A session seen for the first time is only recorded. One that is already waiting or idle at
    // startup thus raises no alert.
    if (prevIt == last_.end()) {
      last_.emplace(s.Session, cur);
      continue;
    }
    // Stores the new status before any branch can continue, so the next call compares with this
    // one on every path.
    const std::string prev = std::exchange(prevIt->second, cur);
    if (cur == "waiting") {
      // Alerts on the change to waiting only, not on each call while it lasts.
      if (prev != "waiting") out.push_back(Alert{s.Session, s.Title, "waiting", false});
      else due_.erase(s.Session);
      continue;
    }
    if (cur == "idle") {
      // The idle state after a compaction is no finished reply, so it raises no alert and drops a
      // pending one.
      if (s.Compacted) {
        due_.erase(s.Session);
        continue;
      }
      // Only busy to idle starts the wait. With a settle time of 2 s and idle first seen at 1 s,
      // the alert falls due at 3 s and goes out on the first call from then on.
      if (prev == "busy") due_[s.Session] = now + settle;
      auto due = due_.find(s.Session);
      // Ended cuts the settle time short, even in the call that has just started it. Erasing the
      // entry keeps the alert from being repeated on later idle calls.
      if (due != due_.end() && (s.Ended || now >= due->second)) {
        due_.erase(due);
        out.push_back(Alert{s.Session, s.Title, "done", s.Reported});
      }
      continue;
    }
    // Reached when the session is busy again or no longer live: a short idle gap between two steps
    // of work is not reported as done.
    due_.erase(s.Session);
  }
  // Sessions missing from the list are forgotten, which keeps both maps from growing. One that
  // comes back counts as seen for the first time.
  std::erase_if(last_, [&](const auto& kv) { return !seen.contains(kv.first); });
  std::erase_if(due_, [&](const auto& kv) { return !seen.contains(kv.first); });
  return out;
}

State StateOf(const agent::RowSnapshot& r) {
  return {.Session = r.Session,
          .Title = r.Title,
          .Status = r.Status,
          .Live = r.Live,
          .Ended = r.Ended,
          .Compacted = r.Compacted,
          .Reported = r.Reported};
}

// Compares the sessions that were working at the last call with those live now. One that merely
// became idle is still live and is not reported.
std::vector<agent::Gone> Lost::Step(bool running, const std::vector<State>& states) {
  std::map<std::string, std::string> working;
  std::set<std::string> live;
  for (const State& s : states) {
    if (!s.Live) continue;
    live.insert(s.Session);
    if (!s.Session.empty() && (s.Status == "busy" || s.Status == "waiting")) working[s.Session] = s.Title;
  }
  std::vector<agent::Gone> out;
  // The first call has nothing to compare with and only fills the memory.
  if (seen_) {
    // When the program itself has gone, one notice covers all interrupted sessions in place of one
    // each. Its empty id ties it to no single session.
    if (running_ && !running) {
      std::vector<std::string> titles;
      for (const auto& [id, title] : working_) titles.push_back("「" + (title.empty() ? std::string("会话") : title) + "」");
      // working_ is ordered by session id, so the titles are sorted to list them by name.
      std::sort(titles.begin(), titles.end());
      std::string body = titles.empty()
                             ? std::string("会话已断开")
                             : fmt::format("{} 个进行中的会话被中断：{}", titles.size(), fmt::join(titles, "、"));
      out.push_back(agent::Gone{"", "Fernhop 已退出", body});
    }
    if (running) {
      for (const auto& [id, title] : working_) {
        if (!live.contains(id)) out.push_back(agent::Gone{id, title.empty() ? "会话" : title, "会话在进行中被中断"});
      }
    }
  }
  seen_ = true;
  running_ = running;
  // Replaced on every call, so a lost session is reported once and then dropped.
  working_ = std::move(working);
  return out;
}

// Counts code points, not bytes, so a Chinese character counts as one and is not split. A text of
// 100 is returned whole; one of 101 becomes its first 100 and "…".
std::string cutText(std::string_view text) {
  size_t i = 0;
  int n = 0;
  while (i < text.size() && n < 100) {
    size_t len = 1;
    decode(text, i, &len);
    i += len;
    ++n;
  }
  if (i >= text.size()) return std::string(text);
  return std::string(text.substr(0, i)) + "…";
}

std::string FirstSentence(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    size_t len = 1;
    char32_t c = decode(text, i, &len);
    if (c == U'。') return std::string(text.substr(0, i + len));
    // An ASCII full stop ends the sentence only before white space or at the end of the text:
    // "v1.2 ok. Next" gives "v1.2 ok.". The Chinese one above needs nothing after it.
    if (c == '.') {
      if (i + len >= text.size()) return std::string(text);
      size_t nextLen = 1;
      if (isW(decode(text, i + len, &nextLen))) return std::string(text.substr(0, i + len));
    }
    i += len;
  }
  return std::string(text);
}

std::string Plain(std::string_view text) {
  // An unclosed fence runs to the end of the text, so code from a reply that was cut off is
  // removed too.
  static const re2::RE2 fence(R"(```[\s\S]*?(```|$))");
  static const re2::RE2 link(R"(!?\[([^\]]*)\]\([^)]*\))");
  static const re2::RE2 marker("(?m)^[" VESK_W "]{0,3}(#{1,6}|>|[-*+]|\\d+[.)])[" VESK_W "]+");
  static const re2::RE2 rule("(?m)^[" VESK_W "]*\\|?[" VESK_W ":|-]+\\|[" VESK_W ":|-]*$");
  static const re2::RE2 marks("[*_`~|]+");
  static const re2::RE2 spaces("[" VESK_W "]+");
  std::string s(text);
  // The order matters. Fences go first, so that their code is not read as Markdown; list marks and
  // table rules must go before the step that strips * and |, by which they are recognised; white
  // space comes last, because it joins the lines that ^ and $ rely on. "## Done\n- see [docs](u)
  // `x`" becomes "Done see docs x".
  re2::RE2::GlobalReplace(&s, fence, " ");
  re2::RE2::GlobalReplace(&s, link, "\\1");
  re2::RE2::GlobalReplace(&s, marker, "");
  re2::RE2::GlobalReplace(&s, rule, " ");
  re2::RE2::GlobalReplace(&s, marks, "");
  re2::RE2::GlobalReplace(&s, spaces, " ");
  return std::string(jsx::Trim(s));
}

std::string pendingQuestion(const std::vector<transcript::Item>& items) {
  // Collected first, because a result comes later in the list than its call; the backward search
  // below can then pass over answered calls and stop at the latest open one.
  std::set<std::string> answered;
  for (const auto& it : items) {
    if (it.Kind == "result") answered.insert(it.Tool);
  }
  const transcript::Item* call = nullptr;
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    if (it->Kind == "tool" && !answered.contains(it->Tool)) {
      call = &*it;
      break;
    }
  }
  if (call == nullptr) return {};
  const std::string name = call->Name.value_or("");
  const jsx::Value& input = call->Input;
  if (name == "AskUserQuestion") {
    const jsx::List* qs = jsx::Get(input, "questions").AsList();
    // Only the first question is shown, and a missing or empty list leaves the text empty.
    std::string q = qs != nullptr && !qs->empty() ? jsx::Str(jsx::Get((*qs)[0], "question")) : std::string();
    // The full-width question mark takes three bytes, so its byte length is removed, not one
    // character.
    if (q.ends_with("？")) q.resize(q.size() - std::string_view("？").size());
    return "待回答：" + q;
  }
  if (name == "ExitPlanMode") return "待确认：计划";
  std::string detail;
  if (name == "Bash") {
    detail = std::string(firstLine(jsx::Str(jsx::Get(input, "command"))));
  } else if (jsx::Truthy(jsx::Get(input, "file_path")) || jsx::Truthy(jsx::Get(input, "notebook_path"))) {
    const jsx::Value& fp = jsx::Get(input, "file_path");
    // file_path wins over notebook_path when it has a usable value, and only the file name is
    // shown.
    detail = lastSlashElement(jsx::Str(jsx::Truthy(fp) ? fp : jsx::Get(input, "notebook_path")));
  } else {
    // The first key present wins, so a call with both url and description shows the url.
    for (std::string_view key : {"url", "query", "description"}) {
      const jsx::Value& v = jsx::Get(input, key);
      if (!v.IsAbsent()) {
        detail = jsx::Str(v);
        break;
      }
    }
  }
  return confirmText(name, detail);
}

std::string AskText(std::string_view tool, std::string_view command) {
  if (tool.empty()) return {};
  std::string detail;
  // Only a Bash command is shown as detail; other tools are named alone.
  if (tool == "Bash") detail = std::string(jsx::Trim(firstLine(command)));
  return confirmText(tool, detail);
}

Text AlertText(std::string_view kind, std::string_view title, const std::vector<transcript::Item>& items,
               std::string_view dialog, std::string_view hookQuestion) {
  Text out;
  out.Title = title.empty() ? std::string("会话") : std::string(title);
  if (kind == "waiting") {
    // The sources are tried from the transcript, which names the open question, to the dialog and
    // the hook's text, and at last the bare "待确认". Cutting an empty text leaves it empty, so the
    // test also works after cutText.
    if (std::string q = cutText(pendingQuestion(items)); !q.empty()) {
      out.Body = q;
    } else if (!dialog.empty()) {
      out.Body = "待确认：" + cutText(dialog);
    } else if (std::string h = cutText(hookQuestion); !h.empty()) {
      out.Body = h;
    } else {
      out.Body = "待确认";
    }
    return out;
  }
  const std::vector<transcript::Item> cleaned = transcript::CleanTurnErrorNotes(items);
  for (auto it = cleaned.rbegin(); it != cleaned.rend(); ++it) {
    // Going back past the last input would quote an earlier turn, so the search stops there. Tool
    // calls and results on the way are passed over.
    if (it->Kind == "user" || it->Kind == "peer" || it->Kind == "divider") break;
    const std::string text = it->Text.value_or("");
    if (it->Kind == "note" && it->Error.value_or(false)) {
      out.Body = "已中断：" + cutText(ErrorText(text));
      break;
    }
    if (it->Kind == "text" || it->Kind == "note") {
      // Markup goes before the sentence is sought, so that a full stop inside a code block or a
      // link address does not end it.
      out.Body = cutText(FirstSentence(Plain(text)));
      break;
    }
  }
  // Also covers a last text that Plain empties, such as one made only of a code block.
  if (out.Body.empty()) out.Body = "回复完成";
  return out;
}

}  // namespace vesk::alerts
