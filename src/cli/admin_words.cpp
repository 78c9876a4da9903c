// The words that front the service's own settings: the self-update, the
// voice input's hotwords and the relay console binding.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>
#include <unordered_set>

#include <fmt/format.h>

#include "cli/words.h"
#include "config/config.h"
#include "osutil/procgroup.h"
#include "voice/hotwords.h"

namespace vesk::cli {
namespace {

std::unexpected<Error> fail(std::string msg) { return Fail(Code::kInvalid, std::move(msg)); }

// --- update --------------------------------------------------------------------

const jsx::Value& stateOf(const jsx::ObjectPtr& reply) { return reply->Get("state"); }

// Asks the service to look for a new version, without a deadline on the request, and prints the
// release notes if there is one.
WordResult updateCheck() {
  Answer a = TRY(askContext(NoDeadline(), "/api/update/check", jsx::Value(jsx::NewObject())));
  if (!a.ok) {
    // The running version is still worth showing when the check fails, so it is printed before TRY
    // can leave with the error. If this second request fails too, nothing is printed for it.
    if (auto cur = must("/api/update")) fmt::print("当前版本 {}\n", StrField(stateOf(*cur), "version"));
    TRY(a.checked());
  }
  const jsx::Value& st = stateOf(a.reply);
  fmt::print("当前版本 {}\n", StrField(st, "version"));
  const std::string latest = StrField(st, "latest");
  // An empty latest means that there is nothing newer.
  if (latest.empty()) {
    fmt::print("已是最新版本\n");
    return 0;
  }
  fmt::print("有新版本 {}（vesk update install 安装）\n", latest);
  const jsx::List& notes = ListField(st, "notes");
  for (const jsx::Value& n : notes) {
    // Version headings appear only when the notes span several releases.
    if (notes.size() > 1) fmt::print("\n{}\n", StrField(n, "version"));
    fmt::print("{}\n", StrField(n, "notes"));
  }
  return 0;
}

// Starts the update with a request that has a body, then polls the same path without one until the
// target version answers, the update fails or stops, or 40 minutes have passed.
WordResult updateInstall() {
  jsx::ObjectPtr started = TRY(must("/api/update", jsx::Value(jsx::NewObject())));
  // Taken from the first reply, since it is what later polls are compared with. An empty target
  // never counts as reached.
  const std::string target = StrField(stateOf(started), "latest");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(40);
  std::string lastStep;
  while (std::chrono::steady_clock::now() < deadline) {
    // A failed poll is the service restarting into the new version.
    if (auto reply = must("/api/update")) {
      const jsx::Value& st = stateOf(*reply);
      const std::string version = StrField(st, "version"), phase = StrField(st, "phase");
      // Must come before the phase tests: the restarted service may report an empty phase, which
      // would be taken for an aborted update below.
      if (!target.empty() && version == target) {
        fmt::print("已更新到 {}\n", version);
        return 0;
      }
      if (phase == "failed") return fail(StrField(st, "error"));
      // An empty phase is an abort only after some step was shown; before that, the update may not
      // have reported anything yet.
      if (phase.empty() && !lastStep.empty()) return fail("更新已中止");
      // A step is printed once however many polls repeat it, and goes to stderr so that stdout
      // carries just the result.
      if (std::string step = StrField(st, "step"); !step.empty() && step != lastStep) {
        fmt::print(stderr, "{}\n", step);
        std::fflush(stderr);
        lastStep = std::move(step);
      }
    }
    std::this_thread::sleep_for(config::Tick(std::chrono::milliseconds(500)));
  }
  return fail("等待更新超时，请运行 vesk log 查看");
}

// --- voice hotwords --------------------------------------------------------------

constexpr std::string_view kVoiceUsage =
    "用法：\n"
    "  vesk voice hotwords [list [--json]]       查看当前自定义热词\n"
    "  vesk voice hotwords add <词1> [词2 ...]   追加自定义热词（无参数时从标准输入读取）\n"
    "  vesk voice hotwords set <词1> [词2 ...]   覆盖设置全部自定义热词（无参数时从标准输入读取）\n"
    "  vesk voice hotwords rm <词1> [词2 ...]    移除指定自定义热词（大小写不敏感）\n"
    "  vesk voice hotwords clear                 清空全部自定义热词";

using Hotwords = std::vector<std::string>;

WordResult printUsage() {
  fmt::print("{}\n", kVoiceUsage);
  return 0;
}

// Replies to reading and saving pass through the same normalization, so their sizes can be
// compared in hotwordsAdd.
Hotwords hotwordsOf(const jsx::ObjectPtr& reply) { return voice::NormalizeHotwords(TextList(reply->Get("hotwords"))); }

Result<Hotwords> fetchVoiceHotwords() { return hotwordsOf(TRY(must("/api/voice/config"))); }

// Sends the complete list, not a change to it, and returns the list the service answers with;
// callers count that one rather than what they sent.
Result<Hotwords> saveVoiceHotwords(const Hotwords& words) {
  jsx::List l(words.begin(), words.end());
  return hotwordsOf(TRY(must("/api/voice/config", jsx::Value(jsx::Obj({{"hotwords", std::move(l)}})))));
}

// The words given, else a redirected standard input as one entry.
Result<Hotwords> readHotwordInputs(Words args) {
  Hotwords in(args.begin(), args.end());
  if (in.empty()) {
    // Reached only without words. Blank input adds no entry, which lets the callers refuse an
    // empty list with their own hint.
    std::string piped(jsx::Trim(TRY(message(args))));
    if (!piped.empty()) in.push_back(std::move(piped));
  }
  return voice::NormalizeHotwords(in);
}

WordResult hotwordsList(Words args) {
  const bool json = std::ranges::find(args, "--json") != args.end();
  Hotwords words = TRY(fetchVoiceHotwords());
  // Tested before the empty list is, so a script gets valid JSON even when there are no hotwords.
  if (json) {
    jsx::List l(words.begin(), words.end());
    fmt::print("{}", jsx::EscapeHTML(TRY(jsx::MarshalIndent(jsx::Value(std::move(l))))));
    return 0;
  }
  if (words.empty()) {
    fmt::print("暂无自定义热词\n");
    return 0;
  }
  fmt::print("共 {} 个自定义热词：\n", words.size());
  for (const std::string& w : words) fmt::print("{}\n", w);
  return 0;
}

// Saving replaces the whole list, so the present words are fetched first and the new ones appended
// to them.
WordResult hotwordsAdd(Words args) {
  Hotwords add = TRY(readHotwordInputs(args));
  if (add.empty()) return fail("请提供要追加的热词，例如：vesk voice hotwords add 栗舟 工单");
  Hotwords cur = TRY(fetchVoiceHotwords());
  const size_t before = cur.size();
  cur.insert(cur.end(), add.begin(), add.end());
  Hotwords saved = TRY(saveVoiceHotwords(voice::NormalizeHotwords(cur)));
  // Counts growth, not words given: from 3 words to 4 is reported as 1 even if two were passed.
  // The comparison keeps the unsigned subtraction from wrapping when the saved list is shorter.
  fmt::print("已新增 {} 个，当前共 {} 个自定义热词\n", saved.size() > before ? saved.size() - before : 0, saved.size());
  return 0;
}

WordResult hotwordsSet(Words args) {
  Hotwords words = TRY(readHotwordInputs(args));
  // Empty input, such as a pipe that gave nothing, must not wipe the list; that is left to the
  // explicit clear.
  if (words.empty()) return fail("请提供要设置的热词；如需清空请运行 vesk voice hotwords clear");
  Hotwords saved = TRY(saveVoiceHotwords(words));
  fmt::print("已更新自定义热词，共 {} 个\n", saved.size());
  return 0;
}

// Lowercases both sides for the comparison, while the words that stay keep their spelling and
// order.
WordResult hotwordsRm(Words args) {
  Hotwords words = TRY(readHotwordInputs(args));
  if (words.empty()) return fail("请提供要移除的热词，例如：vesk voice hotwords rm 栗舟");
  std::unordered_set<std::string> drop;
  for (const std::string& w : words) drop.insert(voice::UnicodeLower(w));
  Hotwords kept;
  size_t removed = 0;
  for (std::string& w : TRY(fetchVoiceHotwords())) {
    if (drop.contains(voice::UnicodeLower(w))) {
      // Counts entries dropped, not words asked for: a word that is not in the list adds nothing,
      // and the list is saved all the same.
      ++removed;
    } else {
      kept.push_back(std::move(w));
    }
  }
  Hotwords saved = TRY(saveVoiceHotwords(kept));
  fmt::print("已移除 {} 个，当前共 {} 个自定义热词\n", removed, saved.size());
  return 0;
}

WordResult hotwordsClear() {
  TRY(saveVoiceHotwords({}));
  fmt::print("已清空自定义热词\n");
  return 0;
}

WordResult voiceHotwordsCmd(Words args) {
  // Has to precede the next test, which would take --help for an option of list.
  if (!args.empty() && (args[0] == "-h" || args[0] == "--help")) return printUsage();
  // With a leading option the subcommand is left out, so all of args goes on: "hotwords --json"
  // acts as "hotwords list --json".
  if (args.empty() || args[0].empty() || args[0].starts_with("--")) return hotwordsList(args);
  const std::string& sub = args[0];
  Words rest = args.subspan(1);
  if (sub == "list" || sub == "ls") return hotwordsList(rest);
  if (sub == "add") return hotwordsAdd(rest);
  if (sub == "set") return hotwordsSet(rest);
  if (sub == "rm" || sub == "del" || sub == "delete") return hotwordsRm(rest);
  if (sub == "clear") return hotwordsClear();
  return fail(fmt::format("未知的 voice hotwords 子命令「{}」\n{}", sub, kVoiceUsage));
}

// --- relay-admin -------------------------------------------------------------------

constexpr std::string_view kRelayAdminUsage =
    "用法：vesk relay-admin login [--name admin] [--token 一次性凭证] 或 vesk relay-admin status|logout";
// The first line of a pass read from standard input under the rules of a
// message (a wait for its first byte, a size cap), without its line ending.
// One line of at most 64 KiB; a longer one is no pass phrase at all.
Result<std::string> passLine() {
  auto line = lineFrom(STDIN_FILENO, 64 * 1024, kMessageWait);
  // An overlong line turns into an empty one, which relayAdminCmd refuses like a missing pass;
  // other errors go through unchanged.
  if (!line && line.error().code == Code::kTooLarge) return std::string();
  return line;
}

}  // namespace

WordResult updateCmd(Words args) {
  // A bare update only checks; installing takes the explicit word.
  if (args.empty()) return updateCheck();
  if (args[0] == "install") return updateInstall();
  return fail("用法：vesk update [install]");
}

WordResult voiceCmd(Words args) {
  if (args.empty() || args[0].empty() || args[0] == "-h" || args[0] == "--help") return printUsage();
  if (args[0] == "hotwords") return voiceHotwordsCmd(args.subspan(1));
  return fail(fmt::format("未知的 voice 子命令「{}」\n{}", args[0], kVoiceUsage));
}

// Sends login, status or logout to the service and prints its reply as compact JSON. The pass is
// read from standard input, never from the arguments.
WordResult relayAdminCmd(Words args) {
  static constexpr std::string_view kValued[] = {"name", "token"};
  Parsed p = options(args, kValued);
  if (p.rest.size() != 1) return fail(std::string(kRelayAdminUsage));
  const std::string& word = p.rest[0];
  jsx::ObjectPtr reply;
  if (word == "login") {
    // Checked before reading, since what is typed at a terminal would be echoed.
    if (osutil::IsTTY(STDIN_FILENO)) return fail("请通过标准输入提供一行管理口令，避免终端显示口令");
    auto pass = passLine();
    if (!pass) return fail(pass.error().message);
    if (pass->empty()) return fail("请通过标准输入提供管理口令");
    auto it = p.opts.find("name");
    auto body = jsx::Obj({{"name", it == p.opts.end() ? std::string("admin") : it->second}});
    // The field is left out altogether when no token was given, rather than sent empty.
    if (auto tok = p.opts.find("token"); tok != p.opts.end()) body->Set("token", tok->second);
    body->Set("password", std::move(*pass));
    reply = TRY(must("/local/relay-admin/login", jsx::Value(body)));
  } else if ((word == "status" || word == "logout") && p.opts.empty()) {
    std::optional<jsx::Value> body;
    // Logout carries an empty object as its body, status none.
    if (word == "logout") body = jsx::Value(jsx::NewObject());
    reply = TRY(must(fmt::format("/local/relay-admin/{}", word), body));
  } else {
    // Also reached by status and logout when an option was given, as name and token belong to
    // login.
    return fail(std::string(kRelayAdminUsage));
  }
  fmt::print("{}\n", CompactJSON(jsx::Value(reply)));
  return 0;
}

}  // namespace vesk::cli
