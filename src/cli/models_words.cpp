// The `models` word with the help text's hint, `sessions move`, `doctor` and
// `hook`.
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "base/strings.h"
#include "cli/cli.h"
#include "cli/hosts.h"
#include "cli/models.h"
#include "cli/words.h"
#include "config/config.h"
#include "groups/groups.h"
#include "hooks/hook.h"
#include "localipc/localipc.h"

namespace vesk::cli {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kModelsUsage = "用法：vesk models [--agent Agent] [--host 主机 | --all] [--json]";
constexpr std::string_view kMoveUsage =
    "用法：vesk sessions move <会话> --under <会话>，vesk sessions move <会话> --top，或 vesk sessions move "
    "<会话> --group <分类名>";
constexpr std::string_view kStartHint = "启动 Vesk 服务后，运行 vesk models 查看已接入的 Agent、模型和推理强度。";
// The time each host gets in `listModels`, as one deadline over all the requests made to it.
constexpr auto kHostWait = 20s;
// Help asks the local service too, so this bounds how long help can be held up before it falls
// back to kStartHint.
constexpr auto kHintWait = 250ms;

// Takes the option as sent. `hidden`, `fixed` and `efforts` are still raw here; RowsOf drops the
// hidden ones and brings the other two into agreement.
commands::Option decodeOption(const jsx::Value& v) {
  return {.value = StrField(v, "value"),
          .label = StrField(v, "label"),
          .provider = StrField(v, "provider"),
          .quotaProvider = StrField(v, "quotaProvider"),
          .efforts = TextList(jsx::Get(v, "efforts")),
          .fixed = BoolField(v, "fixed"),
          .hidden = BoolField(v, "hidden"),
          .fast = BoolField(v, "fast"),
          .cost = StrField(v, "cost")};
}

}  // namespace

// Only a 404 leads to the fallback; other statuses go through `checked()`. The fallback makes two
// more requests under the same `ctx`, so it has just the time the first one left over, and it
// fails if either of them fails.
Result<jsx::ObjectPtr> modelOverview(Deadline ctx, const Host& h) {
  Answer a = TRY(askContext(ctx, HostPath(h, "/api/overview")));
  if (a.status != 404) return a.checked();
  // An older service: the same members from the session list and the models.
  Answer s = TRY(askContext(ctx, HostPath(h, "/api/sessions")));
  jsx::ObjectPtr sessions = TRY(s.checked());
  Answer m = TRY(askContext(ctx, HostPath(h, "/api/models")));
  jsx::ObjectPtr models = TRY(m.checked());
  // The models reply keeps its per-agent lists under `agents`. They move to `models` here, because
  // RowsOf looks there by kind and reads `agents` as the list of agents.
  return jsx::Obj({{"agents", sessions->Get("agents")},
                   {"disabledAgents", sessions->Get("disabledAgents")},
                   {"models", models->Get("agents")}});
}

// Keeps the order of the overview's agents and stamps each row with the slot and name of `h`, so
// rows of several hosts can later be joined in one list. A missing or mistyped `agents` is an
// error; an empty list gives no rows and succeeds.
Result<std::vector<agentModels>> RowsOf(const jsx::Value& overview, const Host& h) {
  const jsx::List* agents = jsx::Get(overview, "agents").AsList();
  if (!agents) return Fail(Code::kInvalid, "未读到主机的 Agent 清单");
  const std::vector<std::string> disabled = TextList(jsx::Get(overview, "disabledAgents"));
  const jsx::Value& models = jsx::Get(overview, "models");
  std::vector<agentModels> rows;
  for (const jsx::Value& a : *agents) {
    std::string kind = StrField(a, "kind");
    // An agent can be switched off in two places, its own `caps` or the overview's
    // `disabledAgents`, and either is enough. An empty kind is dropped because the kind is both
    // the key into `models` and the value for `--agent`.
    if (kind.empty() || BoolField(jsx::Get(a, "caps"), "disabledAgent") ||
        std::ranges::find(disabled, kind) != disabled.end()) {
      continue;
    }
    agentModels r{.HostSlot = h.Slot,
                  .HostName = h.Name,
                  .Kind = kind,
                  .Name = StrField(a, "name"),
                  .CanCreate = BoolField(a, "canCreate"),
                  .CantCreateWhy = StrField(a, "cantCreateWhy")};
    // An agent without an entry here still gets a row, with an empty model list.
    const jsx::Value& lists = jsx::Get(models, kind);
    std::vector<std::string> agentEfforts;
    for (const jsx::Value& e : ListField(lists, "efforts")) {
      if (!BoolField(e, "hidden")) agentEfforts.push_back(StrField(e, "value"));
    }
    for (const jsx::Value& m : ListField(lists, "models")) {
      commands::Option o = decodeOption(m);
      if (o.hidden || o.value.empty()) continue;
      // A fixed model loses any efforts sent with it; one that is not fixed and lists none takes
      // the agent's visible efforts. A model with `["high"]` of its own keeps just that.
      if (o.fixed) {
        o.efforts.clear();
      } else if (o.efforts.empty()) {
        o.efforts = agentEfforts;
      }
      // Set again from the outcome: a model not sent as fixed, with no efforts of its own and none
      // from its agent, ends up fixed. Readers can then test either member and get the same
      // answer.
      o.fixed = o.efforts.empty();
      r.Models.push_back(std::move(o));
    }
    rows.push_back(std::move(r));
  }
  return rows;
}

Result<std::vector<agentModels>> modelsOfHost(const Host& h, std::chrono::milliseconds timeout) {
  jsx::ObjectPtr ov = TRY(modelOverview(localipc::After(timeout), h));
  return RowsOf(jsx::Value(ov), h);
}

// Expects the rows of a host to stand together, since a header is printed whenever the slot
// differs from the row before. Because `prev` starts at 0, leading rows of slot 0 get no header.
std::string ModelsText(const std::vector<agentModels>& rows) {
  if (rows.empty()) return "暂无已接入的 Agent\n";
  std::string out;
  int64_t prev = 0;
  for (const agentModels& r : rows) {
    if (r.HostSlot != prev) out += fmt::format("[{} · {}]\n", r.HostName, r.HostSlot);
    prev = r.HostSlot;
    out += fmt::format("--agent {}（{}）", r.Kind, r.Name);
    if (!r.CanCreate) out += "  暂不能新建 " + r.CantCreateWhy;
    out += '\n';
    // The note about a missing list is for agents that can create; for the others the reason on
    // the line above is all that is said.
    if (r.CanCreate && r.Models.empty()) out += "  暂无模型清单\n";
    for (const commands::Option& o : r.Models) {
      out += "  --model " + o.value;
      // A label that merely repeats the value is left out.
      if (!o.label.empty() && o.label != o.value) out += "（" + o.label + "）";
      out += o.efforts.empty() ? std::string("  无需 --effort") : "  --effort " + Join(o.efforts, "、");
      out += '\n';
    }
  }
  return out;
}

void printModels(const std::vector<agentModels>& rows) { fmt::print("{}", ModelsText(rows)); }

// `models` is written even when empty, so a reader of the JSON finds a list in each row, while the
// host members and the reason appear only when set.
jsx::Value ModelsJSON(const std::vector<agentModels>& rows) {
  jsx::List out;
  for (const agentModels& r : rows) {
    auto o = jsx::NewObject();
    if (r.HostSlot != 0) o->Set("hostSlot", r.HostSlot);
    if (!r.HostName.empty()) o->Set("hostName", r.HostName);
    o->Set("kind", r.Kind);
    o->Set("name", r.Name);
    o->Set("canCreate", r.CanCreate);
    if (!r.CantCreateWhy.empty()) o->Set("cantCreateWhy", r.CantCreateWhy);
    jsx::List models;
    for (const commands::Option& m : r.Models) {
      // The option's own encoder keeps its omission rules in one place.
      auto text = commands::MarshalOption(m);
      // An option that can't be encoded or decoded becomes an empty Value and keeps its place in
      // the list.
      auto v = text ? jsx::Decode(*text) : Result<jsx::Value>(jsx::Value());
      models.push_back(v ? *v : jsx::Value());
    }
    o->Set("models", std::move(models));
    out.push_back(std::move(o));
  }
  return out;
}

WordResult listModels(Words args) {
  // Looked for before the words are parsed, so `--agent x --help` prints the help and asks no
  // host.
  for (const std::string& a : args) {
    if (a == "--help" || a == "-h") {
      fmt::print("{}\n查看已接入的 Agent、模型和推理强度。默认查询本机，--all 查询组内在线主机。\n", kModelsUsage);
      return 0;
    }
  }
  static constexpr std::string_view kValues[] = {"agent", "host"};
  Parsed p = options(args, kValues);
  bool all = false, asJSON = false;
  for (const std::string& w : p.rest) {
    if (w == "--all") {
      all = true;
    } else if (w == "--json") {
      asJSON = true;
    } else {
      // Whatever `options` leaves over besides the two flags is refused, stray words included.
      return Fail(Code::kInvalid, std::string(kModelsUsage));
    }
  }
  std::string hostText = TRY(hostFlagOf(p.opts));
  if (all && !hostText.empty()) return Fail(Code::kInvalid, "--all 和 --host 不能同时使用");
  std::string filter;
  if (auto it = p.opts.find("agent"); it != p.opts.end()) {
    // The filter is trimmed and lowered, the kinds are compared as they were sent: ` Claude `
    // finds `claude`. A blank value is refused, since an empty filter means all agents further
    // down.
    filter = AsciiLower(jsx::Trim(it->second));
    if (filter.empty()) return Fail(Code::kInvalid, "--agent 要写 Agent 标识");
  }
  std::vector<Host> hosts;
  if (all) {
    hosts = TRY(hostsOf()).first;
  } else {
    hosts.push_back(TRY(resolveHostOption(hostText)));
  }
  // Sized before the calls start, so each one writes its own element and the vector never moves.
  // The loop below dereferences each slot, which relies on FanOut having run every call by the
  // time it returns.
  std::vector<std::optional<Result<std::vector<agentModels>>>> results(hosts.size());
  FanOut(hosts.size(), [&](size_t i) { results[i] = modelsOfHost(hosts[i], kHostWait); });
  std::vector<agentModels> kept;
  // Goes by host order, not by who answered first. That makes the output repeatable and keeps each
  // host's rows together, as ModelsText needs.
  for (size_t i = 0; i < hosts.size(); ++i) {
    auto& res = *results[i];
    if (!res) {
      // With `--all` a failing host is noted and the others still print. With a single host its
      // failure is the result of the word.
      if (all) {
        noteSkippedHost(hosts[i], res.error());
        continue;
      }
      // A host the user named is named in the message too, and the error code stays the same.
      if (!hostText.empty()) {
        return Fail(res.error().code, fmt::format("无法连接主机「{}」：{}", hosts[i].Name, res.error().message));
      }
      return Fail(std::move(res.error()));
    }
    for (agentModels& r : *res) {
      if (filter.empty() || r.Kind == filter) kept.push_back(std::move(r));
    }
  }
  // A filter that matches nothing prints an empty list in JSON and a sentence otherwise; both
  // return 0.
  if (asJSON) {
    fmt::print("{}", TRY(jsx::MarshalIndent(ModelsJSON(kept))));
  } else if (!kept.empty() || filter.empty()) {
    printModels(kept);
  } else {
    fmt::print("未接入 Agent「{}」\n", filter);
  }
  return 0;
}

// Any failure to get the list, be it a timeout or a service that isn't running, turns into the
// start hint, so help never ends in an error.
void PrintModelHelp(bool detailed) {
  auto rows = modelsOfHost(Host{.Me = true}, kHintWait);
  if (!rows) {
    fmt::print("{}\n", kStartHint);
  } else if (detailed) {
    fmt::print("本机模型和推理强度（其他主机请运行 vesk models --host 主机）\n");
    printModels(*rows);
  } else {
    std::vector<std::string> kinds;
    for (const agentModels& r : *rows) {
      // The short form names just the agents that can start a session now; the detailed form lists
      // them all.
      if (r.CanCreate) kinds.push_back(r.Kind);
    }
    if (kinds.empty()) {
      fmt::print("本机暂无可新建会话的 Agent。运行 vesk models 查看接入状态。\n");
    } else {
      fmt::print("本机可选 --agent {}。运行 vesk models 查看模型和推理强度。\n", Join(kinds, "、"));
    }
  }
  // Puts the text out of stdio's buffer before the caller goes on.
  std::fflush(stdout);
}

// Takes one session and exactly one of `--top`, `--under` and `--group`. The group form goes to
// `groupSet`; the other two post a new parent.
WordResult moveSession(Words args) {
  static constexpr std::string_view kValues[] = {"under", "group"};
  Parsed p = options(args, kValues);
  bool top = false;
  std::vector<std::string> queries;
  for (std::string& w : p.rest) {
    if (w == "--top") {
      top = true;
    } else {
      // An unknown flag left in the rest counts as a session too, so `a --foo` makes two queries
      // and ends in the usage text.
      queries.push_back(std::move(w));
    }
  }
  auto under = p.opts.find("under");
  auto group = p.opts.find("group");
  // Counts the forms given: `a --top --group x` makes 2 and a bare `a` makes 0, and both get the
  // usage text. An empty `--under` is refused here, an empty `--group` is left to CleanName.
  const int forms = int(top) + int(under != p.opts.end()) + int(group != p.opts.end());
  if (queries.size() != 1 || forms != 1 || (under != p.opts.end() && under->second.empty())) {
    return Fail(Code::kInvalid, std::string(kMoveUsage));
  }
  if (group != p.opts.end()) {
    groups::CleanedName c = groups::CleanName(group->second);
    if (!c.error.empty()) return Fail(Code::kInvalid, std::move(c.error));
    return groupSet(queries[0], c.name);
  }
  // Both sessions are picked from this one list, and before anything is posted, so an unclear name
  // on either side changes nothing.
  std::vector<Session> rows = TRY(sessionsOf());
  Session moved = TRY(Pick(rows, queries[0]));
  std::optional<Session> asked;
  // `under` may be dereferenced here: exactly one form was given, the group form has returned, and
  // this is not `--top`.
  if (!top) asked = TRY(Pick(rows, under->second));
  // `asked` is unset only for `--top`, which sends an empty parent.
  jsx::ObjectPtr reply = TRY(must(SessionPath(moved.ID, "move"),
                                  jsx::Value(jsx::Obj({{"parent", asked ? asked->ID : std::string()}}))));
  if (top) {
    fmt::print(stderr, "已把「{}」移到顶层\n", moved.Title);
    return 0;
  }
  // The service hangs a session under a child's own parent; say so.
  std::string actual = StrField(jsx::Value(reply), "parent");
  // The rows date from before the move and serve only to find the title of the parent in the
  // reply. If that parent isn't among them, the plain message below names the session asked for.
  auto it = std::ranges::find_if(rows, [&](const Session& s) { return !s.ID.empty() && s.ID == actual; });
  if (actual != asked->ID && it != rows.end()) {
    fmt::print(stderr, "「{}」是「{}」的子会话，已把「{}」挂到「{}」下面\n", asked->Title, it->Title, moved.Title,
               it->Title);
  } else {
    fmt::print(stderr, "已把「{}」挂到「{}」下面\n", moved.Title, asked->Title);
  }
  return 0;
}

// Builds the text without asking the service. Members that are missing read as empty or false, so
// a partial report still prints every section.
std::string formatDoctorReport(const jsx::Value& r) {
  std::string out = "Vesk 自诊断（已脱敏）\n";
  out += fmt::format("版本：{}（{}/{}）\n\n", StrField(r, "version"), StrField(r, "os"), StrField(r, "arch"));
  out += "Agent 就绪状态：\n";
  const jsx::List& agents = ListField(r, "agents");
  for (const jsx::Value& a : agents) {
    // `ready` is tested first, so an agent both ready and disabled gets the tick.
    const char* mark = BoolField(a, "ready") ? "✓" : BoolField(a, "disabled") ? "-" : "×";
    std::string name = StrField(a, "name");
    if (name.empty()) name = StrField(a, "kind");
    out += fmt::format("  {} {} {}（安装={}，登录={}）\n", mark, PadRight(name, 14), StrField(a, "status"),
                       BoolField(a, "installed"), BoolField(a, "loggedIn"));
  }
  if (agents.empty()) out += "  （无已注册提供方）\n";
  out += "\n远程服务与主机连通性：\n";
  const jsx::Value& relay = jsx::Get(r, "relay");
  if (BoolField(relay, "configured")) {
    out += fmt::format("  远程服务：{}（域名：{}）\n", StrField(relay, "state"), StrField(relay, "domain"));
  } else {
    // The state is shown even without a configured relay; only the domain is left out.
    out += fmt::format("  远程服务：{}\n", StrField(relay, "state"));
  }
  for (const jsx::Value& h : ListField(r, "hosts")) {
    out += fmt::format("  {} #{} {}{}  链路={}\n", BoolField(h, "reachable") ? "✓" : "×", IntField(h, "slot"),
                       StrField(h, "name"), BoolField(h, "self") ? " [本机]" : "", StrField(h, "transport"));
  }
  out += "\n外设与能力：\n";
  const jsx::Value& voice = jsx::Get(r, "voice");
  out += fmt::format("  语音识别：{}\n", BoolField(voice, "configured")
                                             ? "已配置（模式：" + StrField(voice, "mode") + "）"
                                             : std::string("未配置"));
  const jsx::Value& browser = jsx::Get(r, "browser");
  // A connected browser is reported as such whatever `chromeAvailable` says.
  out += fmt::format("  远程浏览器：{}\n", BoolField(browser, "connected")         ? "已连接"
                                           : BoolField(browser, "chromeAvailable") ? "Chrome 可用（未连接）"
                                                                                   : "Chrome 未就绪");
  out += "\n最近关键错误摘要：\n";
  std::vector<std::string> errors = TextList(jsx::Get(r, "recentErrors"));
  for (const std::string& e : errors) out += fmt::format("  - {}\n", e);
  if (errors.empty()) out += "  无\n";
  return out;
}

WordResult doctorCmd(Words args) {
  bool asJSON = false;
  // Words are taken in order, so `--help --x` prints the help while `--x --help` fails on `--x`.
  for (const std::string& a : args) {
    if (a == "-h" || a == "--help") {
      fmt::print("用法：vesk doctor [--json]\n"
                 "经本机管理员通道输出脱敏自诊断报告（版本、四家 Agent 就绪态、远程服务与局域网连通性、最近关键错误摘要）。\n");
      return 0;
    }
    if (a != "--json") {
      return Fail(Code::kInvalid, fmt::format("不认识的参数：{}（用法：vesk doctor [--json]）", a));
    }
    asJSON = true;
  }
  jsx::ObjectPtr reply = TRY(must("/local/doctor"));
  if (asJSON) {
    fmt::print("{}", TRY(jsx::MarshalIndent(Sorted(jsx::Value(reply)))));
  } else {
    fmt::print("{}", formatDoctorReport(jsx::Value(reply)));
  }
  return 0;
}

// Hands standard input to the local service's endpoint. The exit code is 0 whatever comes of the
// sending.
int Hook() {
  hooks::Send(STDIN_FILENO, localipc::Endpoint(config::Home()));
  return 0;
}

}  // namespace vesk::cli
