/*
 * Routes the `statusLine` command in Claude Code's settings through the vesk program and takes it
 * out again. A command is split into words, recognised as a wrapper or not, peeled down to its
 * innermost command and rebuilt as a single layer, which must parse back to the same parts before
 * it is stored. A keeper loop repeats that edit when the settings file's modification time differs
 * from the remembered one. The `statusLine` marker in vesk's own config steers the loop: absent
 * means add, true means keep in place, false means leave alone.
 */
#include "hooks/status.h"

#include <sys/stat.h>

#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "base/log.h"
#include "base/safe.h"
#include "base/strings.h"
#include "config/config.h"
#include "hooks/hook.h"
#include "hooks/settings.h"
#include "jsx/jsx.h"

namespace vesk::hooks {
namespace {

bool asciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Tested on the part of a word read so far, so `C:\Users\ann` still counts at its second
// backslash.
bool looksWindowsDrive(std::string_view word) {
  return word.size() >= 2 && asciiLetter(word[0]) && word[1] == ':';
}

// Outside quotes these end a plain command: pipes, redirections,
// substitutions, several statements.
bool shellOperator(char c) {
  switch (c) {
    case ';': case '|': case '&': case '$': case '`': case '<': case '>':
    case '(': case ')': case '\n':
      return true;
    default:
      return false;
  }
}

// After a drive-like word's backslash, these still take the escaped meaning.
bool breaksDrivePath(char c) {
  return c == '\'' || c == '"' || c == ' ' || c == '\t' || shellOperator(c);
}

struct Parsed {
  std::string program;
  std::string next;
};

// Accepts exactly two shapes: program and `statusline`, or those followed by `--then` and one more
// word. Anything else, such as `vesk statusline --then` with its three words, counts as a foreign
// command.
std::optional<Parsed> parseOurStatus(std::string_view command) {
  auto w = Words(command);
  if (!w || w->size() < 2 || !IsVeskBin((*w)[0]) || (*w)[1] != "statusline") return std::nullopt;
  if (w->size() == 2) return Parsed{(*w)[0], ""};
  if (w->size() == 4 && (*w)[2] == "--then") return Parsed{(*w)[0], (*w)[3]};
  return std::nullopt;
}

bool blank(std::string_view s) { return jsx::Trim(s).empty(); }

Error refusal(std::string text) { return Error(Code::kInvalid, std::move(text)); }

// Whether `built` reads back as exactly this program around exactly `next`.
bool roundTrips(const std::string& built, const std::string& exe, const std::string& next) {
  // Guards against writing text that a later pass would not recognise and would wrap again. An exe
  // of `/opt/vesk-dev` fails here, because IsVeskBin rejects its name.
  auto p = parseOurStatus(built);
  return p && p->program == exe && p->next == next;
}

// The wrapping edit; a refusal goes to `refused` and changes nothing.
bool setEdit(jsx::Object& settings, const std::string& exe, Add add, std::string& kind,
             std::optional<Error>& refused) {
  const jsx::Value& line = settings.Get("statusLine");
  if (line.IsAbsent()) {
    if (add == Add::kNo) return false;
    std::string built = StatusCommand(exe, "");
    if (!roundTrips(built, exe, "")) {
      refused = refusal("生成的 statusLine.command 无法往返解析，已跳过写入");
      return false;
    }
    settings.Set("statusLine", jsx::Obj({{"type", "command"}, {"command", built}}));
    kind = "added";
    return true;
  }
  jsx::Object* obj = line.AsObject();
  const std::string* cmd = obj ? obj->Get("command").AsString() : nullptr;
  // A status line that is not an object, or has no command text, is neither changed nor refused.
  if (!cmd || blank(*cmd)) return false;
  const std::string command = *cmd;

  if (auto u = UnwrapStatus(command)) {
    // Peeling stops at a wrapper only when the depth limit is reached, so an inner command that
    // still parses as one means too many layers.
    if (parseOurStatus(u->inner)) {
      refused = refusal(fmt::format("statusLine.command 嵌套层数超过 {} 层，已跳过修改", kMaxWrapDepth));
      return false;
    }
    // One layer with the right path needs no write. The parsed words are compared, so a wrapper
    // with different quoting also counts as in place.
    if (u->depth == 1 && u->program == exe) return false;
    if (u->inner.size() > kMaxStatusCommand || LooksRecursiveStatusLine(u->inner)) {
      refused = refusal(fmt::format("statusLine.command 内层命令异常（{} 字节），已跳过重写", u->inner.size()));
      return false;
    }
    std::string built = StatusCommand(exe, u->inner);
    if (built.size() > kMaxStatusCommand) {
      refused = refusal(fmt::format("重写后的 statusLine.command 超过 {} 字节上限，已跳过", kMaxStatusCommand));
      return false;
    }
    if (!roundTrips(built, exe, u->inner)) {
      refused = refusal("重写后的 statusLine.command 无法往返解析，已跳过以防递归膨胀");
      return false;
    }
    obj->Set("command", built);
    // A pile of several layers reports "healed" even when its program path changed as well.
    kind = u->depth == 1 ? "moved" : "healed";
    return true;
  }

  // A command of exactly 16384 bytes passes this check, but the text added by wrapping then pushes
  // it over the limit below.
  if (command.size() > kMaxStatusCommand) {
    refused = refusal(fmt::format("statusLine.command 长度异常（{} 字节，超过 {} 字节上限），已跳过包裹以防递归膨胀",
                                  command.size(), kMaxStatusCommand));
    return false;
  }
  // Catches text that carries a wrapper's traces without parsing as one, such as `vesk statusline
  // --then x; echo`, where the `;` makes Words give up.
  if (LooksRecursiveStatusLine(command)) {
    refused = refusal("statusLine.command 疑似包含损坏或重复嵌套的 statusline --then，已跳过包裹以防递归膨胀");
    return false;
  }
  std::string built = StatusCommand(exe, command);
  if (built.size() > kMaxStatusCommand) {
    refused = refusal(fmt::format("包裹后的 statusLine.command 超过 {} 字节上限，已跳过包裹以防递归膨胀", kMaxStatusCommand));
    return false;
  }
  if (!roundTrips(built, exe, command)) {
    refused = refusal("包裹后的 statusLine.command 无法往返解析，已跳过包裹以防递归膨胀");
    return false;
  }
  obj->Set("command", built);
  kind = "wrapped";
  return true;
}

}  // namespace

std::string StatusCommand(std::string_view exe, std::string_view next) {
  std::string out = ShellQuote(exe) + " statusline";
  // Quoting makes `next` a single word, so it may hold pipes and other operators that Words
  // refuses outside quotes.
  if (!next.empty()) out += " --then " + ShellQuote(next);
  return out;
}

std::optional<std::vector<std::string>> Words(std::string_view s) {
  std::vector<std::string> words;
  std::string cur;
  // `begun` tells an empty quoted word from no word: `''` yields one empty word, while a run of
  // blanks yields none. `quoted` turns the drive rule off for the rest of the word.
  bool begun = false, quoted = false;
  auto finish = [&] {
    if (begun) words.push_back(std::move(cur));
    // A moved-from string has an unspecified value, so it is emptied before the next word.
    cur.clear();
    begun = quoted = false;
  };
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == ' ' || c == '\t') {
      finish();
    } else if (c == '\'') {
      size_t end = s.find('\'', i + 1);
      if (end == std::string_view::npos) return std::nullopt;
      cur.append(s.substr(i + 1, end - i - 1));
      begun = quoted = true;
      // Leaves `i` on the closing quote; the loop's increment steps past it.
      i = end;
    } else if (c == '"') {
      size_t j = i + 1;
      bool closed = false;
      for (; j < s.size(); ++j) {
        char d = s[j];
        if (d == '"') {
          closed = true;
          break;
        }
        // Inside double quotes a backslash escapes only these four characters. Before others it
        // stays, so `\n` remains two characters.
        if (d == '\\' && j + 1 < s.size() &&
            (s[j + 1] == '"' || s[j + 1] == '\\' || s[j + 1] == '$' || s[j + 1] == '`')) {
          cur += s[++j];
        } else if (d == '$' || d == '`') {
          // The shell would substitute here, so the word's final text cannot be known.
          return std::nullopt;
        } else {
          cur += d;
        }
      }
      if (!closed) return std::nullopt;
      begun = quoted = true;
      i = j;
    } else if (c == '\\') {
      begun = true;
      if (i + 1 == s.size()) {
        cur += '\\';
      } else if (!quoted && looksWindowsDrive(cur) && !breaksDrivePath(s[i + 1])) {
        cur += '\\';  // C:\Users\... stays one word
      } else {
        // Takes the next character whatever it is, so an escaped operator never reaches the
        // refusal below.
        cur += s[++i];
      }
    } else if (shellOperator(c)) {
      return std::nullopt;
    } else {
      cur += c;
      begun = true;
    }
  }
  finish();
  return words;
}

bool IsVeskBin(std::string_view word) {
  size_t sep = word.find_last_of("/\\");
  std::string_view name = sep == std::string_view::npos ? word : word.substr(sep + 1);
  // Handles `C:vesk`, which has a drive but no separator to cut at.
  if (name.size() > 1 && asciiLetter(name[0]) && name[1] == ':') name.remove_prefix(2);
  std::string l = AsciiLower(name);
  return l == "vesk" || l == "vesk.exe";
}

std::optional<Unwrapped> UnwrapStatus(std::string_view command, int maxDepth) {
  auto outer = parseOurStatus(command);
  if (!outer) return std::nullopt;
  // `program` stays that of the outermost layer while `inner` moves inwards. With five layers and
  // a limit of 4, the result has depth 4 and an `inner` that is itself a wrapper, which callers
  // can test for.
  Unwrapped u{.program = outer->program, .inner = outer->next, .depth = 1};
  while (!u.inner.empty() && u.depth < maxDepth) {
    auto next = parseOurStatus(u.inner);
    if (!next) break;
    u.inner = std::move(next->next);
    ++u.depth;
  }
  return u;
}

// Searches the raw text because a damaged command may not split into words at all.
bool LooksRecursiveStatusLine(std::string_view command) {
  std::string l = AsciiLower(command);
  if (l.find("statusline --then") != std::string::npos) return true;
  if (l.find("statusline\t--then") != std::string::npos) return true;
  return l.find("statusline") != std::string::npos && l.find("--then") != std::string::npos &&
         l.find("vesk") != std::string::npos;
}

Result<std::string> SetStatusLine(const std::string& exe, Add add) {
  std::string kind;
  std::optional<Error> refused;
  // `kind` and `refused` are filled in by the callback, so they are read only after EditSettings
  // returns. An error from the edit itself takes precedence over a refusal.
  auto written = EditSettings(add == Add::kYes ? Create::kYes : Create::kNo,
                              [&](jsx::Object& s) { return setEdit(s, exe, add, kind, refused); });
  if (!written) return std::unexpected(written.error());
  if (refused) return std::unexpected(*refused);
  return *written ? kind : std::string();
}

Result<bool> UnsetStatusLine() {
  return EditSettings(Create::kNo, [](jsx::Object& settings) {
    jsx::Object* line = settings.Get("statusLine").AsObject();
    if (!line) return false;
    const std::string* cmd = line->Get("command").AsString();
    // A missing command becomes an empty string, which is no wrapper, so the entry stays as it is.
    auto u = UnwrapStatus(cmd ? *cmd : std::string());
    if (!u) return false;
    if (!u->inner.empty()) {
      line->Set("command", u->inner);
    } else {
      // With no user command inside there is nothing to give back, so the whole entry goes.
      settings.Delete("statusLine");
    }
    return true;
  });
}

std::string StatusLineFile() {
  std::string path = SettingsFile();
  char resolved[PATH_MAX];
  // Fails for a file that does not exist yet; the plain path is returned then.
  if (::realpath(path.c_str(), resolved) != nullptr) return resolved;
  return path;
}

// ---- the keeper --------------------------------------------------------------

namespace {

// Modification time in nanoseconds; none when the file cannot be examined.
std::optional<int64_t> mtimeOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// A step that throws is logged under its name; the keeper goes on.
class Keeper {
 public:
  // `cfg` and `set` are kept as references and must outlive the keeper; `exe` is copied.
  Keeper(config::Config& cfg, const std::string& exe, const SetFn& set)
      : cfg_(cfg), exe_(exe), set_(set),
        messages_{
            {"added", "Claude Code 原来没配状态栏，装上了 vesk 的状态栏（显示文件夹、模型、上下文和额度）"},
            {"wrapped", "Claude Code 的状态栏改为经过 vesk：记下订阅额度，原来的状态栏照常显示"},
            {"healed", "已自动清理状态栏里重复嵌套的 vesk 命令并收敛为单层"},
            {"moved", "状态栏里 vesk 的路径改成了 " + exe},
        } {}

  void Start() {
    const jsx::Value marker = cfg_.Raw("statusLine");
    // A marker that is not a boolean gives null here and is treated like an absent one.
    const bool* set = marker.AsBool();
    // `vesk uninstall` took the wrapper out: it stays out until `vesk install`.
    if (set && !*set) return;
    // The marker records that the wrapper was added once; after that the
    // keeper only keeps it in place, so a user who removes the status line
    // by hand is not given it back.
    Apply(set ? Add::kNo : Add::kYes);
  }

  // Passes only `Add::kNo`, so a status line deleted by hand stays deleted. A file that cannot be
  // examined is skipped until a later tick.
  void Tick() {
    const jsx::Value marker = cfg_.Raw("statusLine");
    if (const bool* set = marker.AsBool(); set && !*set) return;
    auto m = mtimeOf(StatusLineFile());
    if (m && *m != remembered_) Apply(Add::kNo);
  }

 private:
  void remember() {
    if (auto m = mtimeOf(StatusLineFile())) remembered_ = *m;
  }

  void Apply(Add add) {
    // Also taken before the call: if `set_` throws, the failing step is not repeated at each tick
    // while the file stays the same.
    remember();
    auto kind = set_(exe_, add);
    remember();  // our own write is no change
    if (!kind) {
      Logf("状态栏没改成经过 vesk：{}", kind.error().message);
      // Returning before the marker is written lets the next start try to add again.
      return;
    }
    // The marker is set even when nothing had to be written, for example when the wrapper was
    // already there.
    if (add == Add::kYes) {
      Status st = cfg_.Update([](jsx::Object& doc) { doc.Set("statusLine", true); });
      if (!st) Logf("状态栏没改成经过 vesk：{}", st.error().message);
    }
    if (kind->empty()) return;
    auto it = messages_.find(*kind);
    if (it != messages_.end()) Log(it->second);
    else Logf("状态栏已更新（{}）", *kind);
  }

  config::Config& cfg_;
  const std::string exe_;
  const SetFn& set_;
  const std::map<std::string, std::string, std::less<>> messages_;
  int64_t remembered_ = 0;  // touched only by the keeper's task
};

}  // namespace

void KeepStatusLine(std::stop_token st, std::shared_ptr<config::Config> cfg, const std::string& exe) {
  // The by-value `cfg` keeps the config alive, and the temporary SetFn lives until this call
  // returns.
  KeepStatusLineWith(std::move(st), *cfg, std::chrono::seconds(30), exe, SetStatusLine);
}

void KeepStatusLineWith(std::stop_token st, config::Config& cfg, std::chrono::nanoseconds interval,
                        const std::string& exe, const SetFn& set) {
  Keeper keeper(cfg, exe, set);
  Safe("装状态栏", [&] { keeper.Start(); });
  std::mutex mu;
  std::condition_variable_any cv;
  auto next = std::chrono::steady_clock::now() + interval;
  while (!st.stop_requested()) {
    {
      std::unique_lock lock(mu);
      // The predicate is constantly false, so the wait ends only at the deadline or on a stop
      // request. The mutex guards no data; the wait just needs a lock.
      if (cv.wait_until(lock, st, next, [] { return false; }) || st.stop_requested()) return;
    }
    // Counts from the previous deadline, not from now, so a slow tick does not shift the later
    // ones.
    next += interval;
    Safe("看状态栏", [&] { keeper.Tick(); });
  }
}

void UninstallStatusLine(config::Config& cfg) {
  auto changed = UnsetStatusLine();
  if (!changed) {
    fmt::print("状态栏没还原：{}\n", changed.error().message);
    // The marker keeps its value when the settings could not be restored.
    return;
  }
  if (*changed) fmt::print("Claude Code 的状态栏已还原\n");
  // false, not absent: a later start of the service must not add it again.
  Status st = cfg.Update([](jsx::Object& doc) { doc.Set("statusLine", false); });
  if (!st) fmt::print("{}\n", st.error().message);
}

Status AllowStatusLine(config::Config& cfg) {
  const jsx::Value marker = cfg.Raw("statusLine");
  const bool* set = marker.AsBool();
  if (!set || *set) return {};
  return cfg.Update([](jsx::Object& doc) {
    // Tested again on the document being edited, so only a value that is still false is dropped.
    if (const bool* b = doc.Get("statusLine").AsBool(); b && !*b) doc.Delete("statusLine");
  });
}

}  // namespace vesk::hooks
