// `Run`: the dispatch of the client words, and the desktop shell's three
// internal words.
#include <cstdio>

#include <fmt/format.h>

#include "cli/browser.h"
#include "cli/cli.h"
#include "cli/computer.h"
#include "cli/words.h"

namespace vesk::cli {

// A value that cannot be marshalled becomes a fixed error object, so a caller that must print one
// line of JSON has text to print either way.
std::string CompactJSON(const jsx::Value& v) {
  auto text = jsx::Marshal(Sorted(v));
  if (!text) return R"({"error":"json"})";
  return jsx::EscapeHTML(*text);
}

namespace {

WordResult codeCmd() {
  jsx::ObjectPtr reply = TRY(must("/api/code", jsx::Value(jsx::Obj({{"kind", "local"}}))));
  fmt::print("{}\n", jsx::Str(reply->Get("code")));
  return 0;
}

WordResult pairCmd(Words args) {
  // "join": a code that admits a computer into the group.
  const char* kind = args.empty() ? "screen" : args[0] == "copy" ? "copy" : args[0] == "join" ? "join" : "screen";
  // The result is kept instead of going through TRY: a failed request has to become an `error`
  // object on stdout, with exit number 0, rather than a message on stderr.
  auto reply = must("/api/code", jsx::Value(jsx::Obj({{"kind", kind}})));
  jsx::Value out = reply ? jsx::Value(*reply) : jsx::Value(jsx::Obj({{"error", reply.error().message}}));
  // The desktop shell reads exactly one such line, whatever happened.
  fmt::print("{}\n", CompactJSON(out));
  return 0;
}

WordResult presenceCmd(Words args) {
  // Anything but `on`, including no argument at all, reports the shell as not in front.
  const bool front = !args.empty() && args[0] == "on";
  TRY(must("/api/presence", jsx::Value(jsx::Obj({{"front", front}}))));
  return 0;
}

WordResult run(std::string_view word, Words args) {
  struct Entry {
    std::string_view word;
    WordResult (*fn)(Words);
  };
  static constexpr Entry kWords[] = {
      {"relay", relayCmd},     {"devices", devicesCmd}, {"revoke", revokeCmd},     {"hosts", hostsCmd},
      {"join", joinCmd},       {"sessions", listSessions}, {"models", listModels}, {"group", groupCmd},
      {"doctor", doctorCmd},   {"_pair", pairCmd},      {"_presence", presenceCmd},
      {"new", newSession},     {"send", sendSession},   {"compact", compactSession}, {"wait", waitSession},
      {"view", viewSession},   {"archive", archiveSession}, {"unarchive", unarchiveSession},
      {"open", openSession},   {"rename", renameSession}, {"update", updateCmd},  {"voice", voiceCmd},
      {"relay-admin", relayAdminCmd},
  };
  // Words must match exactly. A table hit returns at once, so the comparisons after the loop see
  // only words that the table lacks.
  for (const Entry& e : kWords) {
    if (e.word == word) return e.fn(args);
  }
  if (word == "_code") return codeCmd();
  // The desktop and browser families take every word after their own.
  if (word == "computer") return computerCmd(args);
  if (word == "browser") return browserCmd(args);
  return Fail(Code::kInvalid, fmt::format("没有「{}」这个命令，运行 vesk 查看用法", word));
}

}  // namespace

// Turns the result into the exit number: an error prints its message and gives 1, anything else is
// the number the word returned, such as 2 from `waitSession` for a session that waits. Stdout is
// flushed first so that a word's output comes before its error message when both go to one
// terminal.
int Run(std::string_view word, std::span<const std::string> args) {
  WordResult r = run(word, args);
  std::fflush(stdout);
  if (!r) {
    fmt::print(stderr, "{}\n", r.error().message);
    return 1;
  }
  return *r;
}

}  // namespace vesk::cli
