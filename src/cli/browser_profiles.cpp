// `vesk browser profiles` and `vesk browser profile <verb>`: the managed
// browser's named profiles.
#include <fmt/format.h>

#include "base/strings.h"
#include "cli/browser.h"

namespace vesk::cli {

namespace bap = browserapi;

namespace {

// Lists the managed browser's named profiles and creates, renames, closes or deletes one through
// the local service. A verb with its aliases is resolved first, then the options, then the words
// that name the profile, and only then is a request sent. The reply is printed as JSON or as one
// sentence built from its profile member. The help text serves both as the answer to a help word
// and as the tail of the unknown-verb error.
constexpr std::string_view kProfileHelp =
    "用法：\n"
    "  vesk browser profiles [--json]\n"
    "      列出全部浏览器独立账号窗口（含运行状态、标签数与并发上限）\n"
    "  vesk browser profile list [--json]\n"
    "      列出全部浏览器独立账号窗口\n"
    "  vesk browser profile create <名称> [--json]   （别名：new / add）\n"
    "      新建一个持久化独立账号窗口（Cookie 与登录态完全隔离）\n"
    "  vesk browser profile rename <旧名称或ID> <新名称> [--json]\n"
    "      重命名非默认账号窗口\n"
    "  vesk browser profile close <名称或ID> [--json]\n"
    "      关闭指定账号窗口的浏览器进程（保留持久化登录态，不影响其他账号）\n"
    "  vesk browser profile rm <名称或ID> [--json]   （别名：delete / del）\n"
    "      删除非默认账号窗口及其隔离数据目录（禁止删除默认账号）\n";

// The one switch these words know, shared by the list and by the verbs that change a profile.
constexpr std::string_view kJSON[] = {"json"};

Error plain(std::string_view text) { return Error(Code::kInvalid, std::string(text)); }

// The profile of a reply's `profile` member.
bap::ProfileInfo profileOf(const jsx::ObjectPtr& reply) { return decodeLenient<bap::ProfileInfo>(reply->Get("profile")); }

}  // namespace

std::string_view browserProfileHelp() { return kProfileHelp; }

// Also serves `profile list`, so its errors speak of "profiles" for either spelling.
WordResult browserProfilesListCmd(Words words) {
  Flags f = TRY(parseSubBrowserFlags("profiles", words, {}, kJSON));
  // Refuses extra words rather than ignoring them, as a name given here would suggest a filter
  // that does not exist.
  if (!f.words.empty()) return Fail(formatFlagError("profiles", "多余位置参数：" + Join(f.words, " ")));
  auto reply = TRY(must("/local/browser/profiles"));
  auto r = decodeLenient<bap::ProfilesListResult>(jsx::Value(reply));
  if (f.on("json")) {
    printJSON(bap::ToJSON(r));
    return 0;
  }
  // The text is gathered and printed in one go at the end.
  std::string out = fmt::format("独立账号窗口（运行中 {}/{}）：\n", r.runningCount, r.maxRunning);
  for (const bap::ProfileInfo& p : r.profiles) {
    // A running profile with no counted tabs shows just "running", without a zero.
    const std::string state = !p.running       ? "未运行"
                              : p.tabCount > 0 ? fmt::format("运行中 · {} 个标签", p.tabCount)
                                               : "运行中";
    out += fmt::format("  {} {} ({}){}  {}\n", p.running ? "●" : "○", p.name, p.id, p.isDefault ? " [默认]" : "", state);
    // Needs a running browser and at least a title or an address; one of the two may be empty in
    // the line.
    if (p.running && (!p.activeTitle.empty() || !p.activeUrl.empty()))
      out += fmt::format("      当前页：{} ({})\n", p.activeTitle, p.activeUrl);
    if (!p.ws.empty()) out += fmt::format("      BU_CDP_WS：{}\n", p.ws);
  }
  fmt::print("{}", out);
  return 0;
}

WordResult browserProfileCmd(Words words) {
  // Help is matched exactly and before any request, so it works without the service. No words at
  // all also counts as asking for help and exits with 0.
  if (words.empty() || words[0] == "-h" || words[0] == "--help" || words[0] == "help") {
    fmt::print("{}", kProfileHelp);
    return 0;
  }
  // Trimmed and lower-cased, so `Create` works like `create`.
  const std::string verb = lowerTrim(words[0]);
  Words rest = words.subspan(1);
  // Handed over before the options are read, as the list reads its own.
  if (verb == "list" || verb == "ls") return browserProfilesListCmd(rest);
  const bool create = verb == "create" || verb == "new" || verb == "add";
  const bool rename = verb == "rename" || verb == "mv";
  const bool close = verb == "close" || verb == "stop";
  const bool remove = verb == "rm" || verb == "del" || verb == "delete" || verb == "remove";
  if (!create && !rename && !close && !remove) {
    std::string_view help = kProfileHelp;
    // Drops the help's closing line break, so the error does not end in one. The help must
    // therefore keep ending with a single-byte character.
    help.remove_suffix(1);
    return Fail(plain(fmt::format("未知的 profile 子操作「{}」\n{}", words[0], help)));
  }
  Flags f = TRY(parseSubBrowserFlags("profile", rest, {}, kJSON));
  // All words form one name, so `create my shop` needs no quotes and gives "my shop". Create,
  // close and delete use this; rename splits the words itself.
  const std::string all(TrimSpace(Join(f.words, " ")));
  jsx::ObjectPtr reply;
  if (create) {
    if (all.empty()) return Fail(plain("缺少账号窗口名称\n正确用法：vesk browser profile create <名称> [--json]"));
    reply = TRY(must("/api/browser/profiles", jsx::Value(jsx::Obj({{"name", all}}))));
  } else if (rename) {
    if (f.words.size() < 2)
      return Fail(plain("缺少原账号与新名称\n正确用法：vesk browser profile rename <旧名称或ID> <新名称> [--json]"));
    const std::string id(TrimSpace(f.words[0]));
    // The first word is the old name or id and the rest is the new name: `rename work New Shop`
    // sends id "work" and name "New Shop". An old name with spaces has to arrive as one quoted
    // word.
    const std::string name(TrimSpace(Join(Words(f.words).subspan(1), " ")));
    reply = TRY(must("/api/browser/profiles/rename", jsx::Value(jsx::Obj({{"id", id}, {"name", name}}))));
  } else if (close) {
    if (all.empty())
      return Fail(plain("缺少要关闭的账号名称或标识\n正确用法：vesk browser profile close <名称或ID> [--json]"));
    reply = TRY(must("/api/browser/profiles/close", jsx::Value(jsx::Obj({{"id", all}}))));
  } else {
    if (all.empty()) return Fail(plain("缺少要删除的账号名称或标识\n正确用法：vesk browser profile rm <名称或ID> [--json]"));
    reply = TRY(must("/api/browser/profiles/delete", jsx::Value(jsx::Obj({{"id", all}}))));
  }
  // Prints the service's reply itself, not a decoded profile.
  if (f.on("json")) {
    printReplyJSON(reply);
    return 0;
  }
  if (create) {
    auto p = profileOf(reply);
    fmt::print("已新建独立账号窗口：{} ({})\n", p.name, p.id);
  } else if (rename) {
    auto p = profileOf(reply);
    fmt::print("已重命名账号窗口：{} ({})\n", p.name, p.id);
  } else if (close) {
    auto p = profileOf(reply);
    fmt::print("已关闭账号窗口「{}」({})的浏览器进程（已保留登录态）\n", p.name, p.id);
  } else if (BoolField(jsx::Value(reply), "ok")) {
    // Names the profile by the words the user typed; this branch reads just the ok member of the
    // reply.
    fmt::print("已删除账号窗口「{}」及其隔离数据\n", Join(f.words, " "));
  }
  return 0;
}

}  // namespace vesk::cli
