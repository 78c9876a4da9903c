// The words around the sessions: session groups, the hosts of the group,
// paired devices and this host's relay connection.
#include <algorithm>
#include <cstdio>
#include <map>

#include <fmt/format.h>

#include "cli/cli.h"
#include "cli/hosts.h"
#include "cli/records.h"
#include "cli/words.h"
#include "groups/groups.h"
#include "jsx/jsx.h"

namespace vesk::cli {
namespace {

constexpr std::string_view kGroupUsage =
    "用法：\n  vesk group list [--json]\n  vesk group add <名称> [--pin] [--project <项目名> ...]\n"
    "  vesk group rename <旧名称> <新名称>\n  vesk group pin <名称> [--off]\n  vesk group rm <名称>\n"
    "  vesk group set <会话> <分类名>\n  vesk group unset <会话>";
constexpr std::string_view kEnrollUsage = "用法：vesk relay enroll --invite <邀请码> [--replace]";

std::unexpected<Error> usage(std::string_view text) { return Fail(Code::kInvalid, std::string(text)); }

Result<std::string> cleaned(std::string_view name) {
  groups::CleanedName c = groups::CleanName(name);
  if (!c.error.empty()) return Fail(Code::kInvalid, std::move(c.error));
  return std::move(c.name);
}

// The arguments without every "--<name>" value: the values in order, then
// the rest.
std::pair<std::vector<std::string>, std::vector<std::string>> multiOption(Words args, std::string_view name) {
  const std::string flag = "--" + std::string(name);
  std::vector<std::string> values, rest;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == flag) {
      if (i + 1 < args.size()) values.push_back(args[++i]);
    } else if (args[i].starts_with(flag + "=")) {
      values.push_back(args[i].substr(flag.size() + 1));
    } else {
      rest.push_back(args[i]);
    }
  }
  return {std::move(values), std::move(rest)};
}

bool has(Words args, std::string_view w) { return std::ranges::find(args, w) != args.end(); }

std::vector<std::string> without(Words args, std::string_view w) {
  std::vector<std::string> out;
  for (const std::string& a : args) {
    if (a != w) out.push_back(a);
  }
  return out;
}

jsx::Value groupJSON(const jsx::Value& g) {
  auto o = jsx::Obj({{"name", StrField(g, "name")}});
  if (BoolField(g, "pinned")) o->Set("pinned", true);
  std::vector<std::string> projects = TextList(jsx::Get(g, "projects"));
  if (!projects.empty()) {
    jsx::List l(projects.begin(), projects.end());
    o->Set("projects", std::move(l));
  }
  return o;
}

WordResult groupList(Words args) {
  jsx::ObjectPtr reply = TRY(must("/api/sessions"));
  const jsx::List& groupsList = ListField(jsx::Value(reply), "groups");
  if (has(args, "--json")) {
    jsx::List out;
    for (const jsx::Value& g : groupsList) {
      if (g.AsObject()) out.push_back(groupJSON(g));
    }
    fmt::print("{}", TRY(jsx::MarshalIndent(jsx::Value(std::move(out)))));
    return 0;
  }
  if (groupsList.empty()) {
    fmt::print("暂无分类\n");
    return 0;
  }
  std::map<std::string, int, std::less<>> counts;
  for (const Session& s : DecodeSessions(reply->Get("sessions"))) {
    if (!s.ID.empty() && s.Parent.empty() && !s.Group.empty()) ++counts[s.Group];
  }
  for (bool pinnedPass : {true, false}) {
    for (const jsx::Value& g : groupsList) {
      if (BoolField(g, "pinned") != pinnedPass) continue;
      std::string name = StrField(g, "name");
      std::vector<std::string> parts{name};
      if (pinnedPass) parts.push_back("[置顶]");
      auto it = counts.find(name);
      parts.push_back(fmt::format("{} 个会话", it == counts.end() ? 0 : it->second));
      std::vector<std::string> projects = TextList(jsx::Get(g, "projects"));
      if (!projects.empty()) parts.push_back("项目：" + Join(projects, "、"));
      fmt::print("{}\n", Join(parts, "  "));
    }
  }
  return 0;
}

WordResult groupAdd(Words args) {
  auto [projects, rest] = multiOption(args, "project");
  const bool pin = has(rest, "--pin");
  std::vector<std::string> names = without(rest, "--pin");
  if (names.size() != 1) return usage("用法：vesk group add <名称> [--pin] [--project <项目名> ...]");
  std::string name = TRY(cleaned(names.front()));
  auto body = jsx::Obj({{"name", name}, {"pinned", pin}});
  if (!projects.empty()) body->Set("projects", jsx::List(projects.begin(), projects.end()));
  TRY(must("/api/groups", jsx::Value(body)));
  fmt::print(stderr, "已新建分类「{}」\n", name);
  return 0;
}

WordResult groupRename(Words args) {
  if (args.size() != 2) return usage("用法：vesk group rename <旧名称> <新名称>");
  TRY(must("/api/groups/rename", jsx::Value(jsx::Obj({{"from", args[0]}, {"to", args[1]}}))));
  fmt::print(stderr, "已将分类「{}」重命名为「{}」\n", args[0], args[1]);
  return 0;
}

WordResult groupPin(Words args) {
  const bool off = has(args, "--off");
  std::vector<std::string> names = without(args, "--off");
  if (names.size() != 1) return usage("用法：vesk group pin <名称> [--off]");
  TRY(must("/api/groups/update", jsx::Value(jsx::Obj({{"name", names[0]}, {"pinned", !off}}))));
  fmt::print(stderr, "{}「{}」\n", off ? "已取消置顶分类" : "已置顶分类", names[0]);
  return 0;
}

WordResult groupRm(Words args) {
  if (args.size() != 1) return usage("用法：vesk group rm <名称>");
  jsx::ObjectPtr reply = TRY(must("/api/groups/delete", jsx::Value(jsx::Obj({{"name", args[0]}}))));
  size_t moved = TextList(reply->Get("sessions")).size();
  if (moved > 0) {
    fmt::print(stderr, "已删除分类「{}」，{} 个会话已移至未分类\n", args[0], moved);
  } else {
    fmt::print(stderr, "已删除分类「{}」\n", args[0]);
  }
  return 0;
}

WordResult groupUnset(Words args) {
  if (args.size() != 1) return usage("用法：vesk group unset <会话>");
  Session s = TRY(pickSession(args[0]));
  TRY(must(SessionPath(s.ID, "group"), jsx::Value(jsx::Obj({{"group", ""}}))));
  fmt::print(stderr, "已将「{}」移出分类\n", s.Title);
  return 0;
}

}  // namespace

std::string SessionPath(std::string_view id, std::string_view action) {
  return fmt::format("/api/sessions/{}/{}", EscapeSegment(id), action);
}

std::string EscapeSegment(std::string_view s) {
  // One path segment: letters, digits, the unreserved marks and the
  // delimiters a segment may hold are kept; "/", ";", ",", "?" and every
  // other byte are percent-encoded.
  static constexpr std::string_view kKeep = "-._~$&+:=@";
  std::string out;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
        kKeep.find(ch) != std::string_view::npos) {
      out += ch;
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

WordResult groupSet(std::string_view query, std::string_view rawName) {
  Session s = TRY(pickSession(query));
  std::string name = TRY(cleaned(rawName));
  jsx::ObjectPtr reply = TRY(must(SessionPath(s.ID, "group"), jsx::Value(jsx::Obj({{"group", name}}))));
  std::string got = StrField(jsx::Value(reply), "group");
  fmt::print(stderr, "已将「{}」移入分类「{}」\n", s.Title, got.empty() ? name : got);
  return 0;
}

WordResult groupCmd(Words args) {
  if (args.empty() || args[0].empty() || args[0] == "-h" || args[0] == "--help") {
    fmt::print("{}\n", kGroupUsage);
    return 0;
  }
  const std::string& sub = args[0];
  Words rest = args.subspan(1);
  if (sub == "list" || sub == "ls") return groupList(rest);
  if (sub == "add") return groupAdd(rest);
  if (sub == "rename") return groupRename(rest);
  if (sub == "pin") return groupPin(rest);
  if (sub == "rm" || sub == "del" || sub == "delete") return groupRm(rest);
  if (sub == "set") {
    if (rest.size() != 2) return usage("用法：vesk group set <会话> <分类名>");
    return groupSet(rest[0], rest[1]);
  }
  if (sub == "unset") return groupUnset(rest);
  return Fail(Code::kInvalid, fmt::format("未知的 group 子命令「{}」\n{}", sub, kGroupUsage));
}

WordResult devicesCmd(Words) {
  jsx::ObjectPtr reply = TRY(must("/api/devices"));
  const jsx::List& rows = ListField(jsx::Value(reply), "devices");
  if (rows.empty()) {
    fmt::print("还没有配对的设备\n");
    return 0;
  }
  for (const jsx::Value& d : rows) {
    fmt::print("{}  {}  配对于 {}，最近使用 {}\n", StrField(d, "id"), StrField(d, "name"),
               when(NumField(d, "created")), when(NumField(d, "seen")));
  }
  return 0;
}

WordResult revokeCmd(Words args) {
  if (args.empty() || args[0].empty()) {
    return usage("请写上要移除的设备的编号或名称（vesk devices 可以看到）");
  }
  jsx::ObjectPtr reply = TRY(must("/api/device/remove", jsx::Value(jsx::Obj({{"id", args[0]}}))));
  fmt::print("已移除「{}」\n", jsx::Str(reply->Get("name")));
  return 0;
}

WordResult hostsCmd(Words) {
  jsx::ObjectPtr reply = TRY(must("/api/group"));
  for (const jsx::Value& h : ListField(jsx::Value(reply), "hosts")) {
    fmt::print("{:2}  {}{}\n", IntField(h, "slot"), StrField(h, "name"), BoolField(h, "me") ? "（本机）" : "");
  }
  return 0;
}

WordResult joinCmd(Words args) {
  if (args.empty() || args[0].empty()) {
    return usage("请写上配对信息（在组里任一台主机的 Vesk 应用里点「添加设备」，复制配对信息）");
  }
  // A pairing text the shell split into several words is put back together.
  std::string info = Join(args, "");
  jsx::ObjectPtr reply = TRY(must("/api/group/join", jsx::Value(jsx::Obj({{"info", info}}))));
  const jsx::Value r(reply);
  std::vector<std::string> names;
  for (const jsx::Value& h : ListField(r, "hosts")) names.push_back(StrField(h, "name"));
  fmt::print("已加入主机组，本机编号 {}：{}\n", jsx::Str(reply->Get("slot")), Join(names, "、"));
  if (BoolField(r, "registered")) {
    fmt::print("已开通成 {} 号主机，地址 {}；隧道稍后连上\n", jsx::Str(reply->Get("slot")),
               jsx::Str(reply->Get("host")));
  } else if (std::string tunnel = jsx::Str(reply->Get("tunnel")); !tunnel.empty()) {
    fmt::print("\n主机组未能自动代登记隧道公钥，可把下面一行交给管理员手动登记，隧道才能连上：\n{}\n", tunnel);
  }
  fmt::print("远程设备要用这台主机：在这台主机的 Vesk 应用里点「添加设备」，扫码或复制配对信息\n");
  return 0;
}

namespace {

WordResult enroll(Words args) {
  bool replace = false;
  std::string code;
  bool bad = false;
  for (size_t i = 0; i < args.size() && !bad; ++i) {
    const std::string& a = args[i];
    if (a == "--replace") {
      replace = true;
    } else if (a == "--invite") {
      if (i + 1 >= args.size()) {
        bad = true;
      } else {
        code = args[++i];
      }
    } else if (a.starts_with("--invite=")) {
      code = a.substr(9);
    } else if (!a.starts_with("-") && code.empty()) {
      code = a;
    } else {
      bad = true;
    }
  }
  if (bad || jsx::Trim(code).empty()) return usage(kEnrollUsage);
  fmt::print(stderr, "正在开通远程服务……\n");
  std::fflush(stderr);
  jsx::ObjectPtr reply =
      TRY(must("/api/relay/enroll", jsx::Value(jsx::Obj({{"invite", code}, {"replace", replace}}))));
  fmt::print("已开通：本机是 {} 号主机，地址 {}；隧道稍后连上\n", jsx::Str(reply->Get("slot")),
             jsx::Str(reply->Get("host")));
  return 0;
}

}  // namespace

Status relayStatus(bool verbose) {
  // The service probes its own relay address for up to 8 s before it answers.
  Answer got = TRY(askContext(localipc::After(std::chrono::seconds(20)), "/api/relay"));
  if (got.status == 501 && !verbose) {
    // A service built without the relay: a state, not an error.
    fmt::print("远程服务：本机服务未提供\n");
    return {};
  }
  jsx::ObjectPtr reply = TRY(got.checked());
  const jsx::Value r(reply);
  std::string note;
  const jsx::Value& en = reply->Get("enroll");
  std::string state = StrField(en, "state");
  if (state == "failed" || state == "conflict") {
    note = StrField(en, "error");
  } else if (state == "running") {
    note = "正在开通远程服务";
  }
  const jsx::Value& relay = reply->Get("relay");
  if (relay.IsAbsent()) {
    fmt::print("远程服务：{}\n",
               note.empty() ? "还没开通远程服务：运行 vesk relay enroll --invite <邀请码>，或在「设置 → 设备」中输入邀请码开通 / "
                              "加入已有主机组"
                            : note);
    return {};
  }
  std::string host = jsx::Str(reply->Get("host"));
  fmt::print("远程服务器：{}（本机编号 {}）\n地址：{}\n指纹：{}\n", StrField(jsx::Get(relay, "tunnel"), "host"),
             jsx::Str(reply->Get("slot")), host.empty() ? "尚未获取，请稍后运行 vesk relay 查看" : host,
             jsx::Str(reply->Get("pin")));
  if (!note.empty() && !note.starts_with("正在")) fmt::print("开通：{}\n", note);
  fmt::print("{}\n", BoolField(r, "reachable") ? "隧道：已连接" : "隧道：未连接（详见 vesk log）");
  if (verbose) {
    fmt::print("排查时，远程服务管理员可用以下命令手动登记本机：\n{}\n", jsx::Str(reply->Get("key")));
  }
  return {};
}

void RelayStatus() {
  if (Status st = relayStatus(false); !st) fmt::print("{}\n", st.error().message);
  std::fflush(stdout);
}

WordResult relayCmd(Words args) {
  if (args.empty() || args[0].empty()) {
    TRY(relayStatus(true));
    return 0;
  }
  if (args[0] == "set") {
    if (args.size() < 2 || args[1].empty()) {
      return usage("请写上接入配置（管理员 vesk-relay add 给的一行，vesk-relay: 开头）");
    }
    jsx::ObjectPtr reply = TRY(must("/api/relay", jsx::Value(jsx::Obj({{"config", args[1]}}))));
    fmt::print("已切换远程服务，组内其他主机将同步切换。稍后运行 vesk relay 查看本机地址。\n");
    fmt::print("\n请将以下命令交给远程服务管理员登记公钥：\n{}\n", jsx::Str(reply->Get("key")));
    return 0;
  }
  if (args[0] == "enroll") return enroll(args.subspan(1));
  return Fail(Code::kInvalid, fmt::format("没有「vesk relay {}」，运行 vesk 查看用法", args[0]));
}

}  // namespace vesk::cli
