// The session words: listing, creating, sending to, compacting, waiting on
// and reading sessions, and the four small actions on one session.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "cli/cli.h"
#include "cli/hosts.h"
#include "cli/models.h"
#include "cli/records.h"
#include "cli/sessions.h"
#include "cli/words.h"
#include "base/strings.h"
#include "config/config.h"
#include "groups/groups.h"
#include "live/live.h"
#include "localipc/localipc.h"
#include "osutil/procgroup.h"

namespace vesk::cli {
namespace {

using Clock = std::chrono::steady_clock;

std::unexpected<Error> fail(std::string msg) { return Fail(Code::kInvalid, std::move(msg)); }

std::string optOr(const Options& o, std::string_view key, std::string def = "") {
  auto it = o.find(key);
  return it == o.end() ? def : it->second;
}

bool hasOpt(const Options& o, std::string_view key) { return o.contains(key); }

// Used by the polling loops below. The sleep length is whatever `config::Tick` makes of `d`, while
// the deadlines of those loops are taken from `Clock` directly.
void pause(std::chrono::milliseconds d) { std::this_thread::sleep_for(config::Tick(d)); }

// Accepts fractions, which an integer duration would lose: 1.5 becomes 1,500,000,000 ns. Anything
// finer than a nanosecond is cut off.
std::chrono::nanoseconds seconds(double s) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(s));
}

// The last row with the id among the host's open list.
Result<std::optional<Session>> rowOf(const Target& t) {
  SessionsReply reply = TRY(sessionsReplyOf(t.api("/api/sessions")));
  std::optional<Session> found;
  for (Session& s : reply.rows) {
    if (s.ID == t.Session.ID) found = std::move(s);
  }
  // Empty means that the host answered and does not list the session. A failed request has already
  // left as an error, so callers can tell the two apart.
  return found;
}

// The text as it stands: `fmt::print` would copy half a megabyte of rows
// into its own buffer first.
void printJSON(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); }

std::string hostUnreachable(const Host& h, const Error& e) {
  return fmt::format("无法连接主机「{}」：{}", h.Name, e.message);
}

// --- sessions --------------------------------------------------------------

int urgency(const Session& s) {
  // Lower numbers are listed first. `Live` is tested before the rest, so a closed session gets 3
  // even when it was interrupted. Among the live ones, waiting or interrupted gives 0, busy 1 and
  // the remainder 2.
  if (!s.Live) return 3;
  if (s.Status == "waiting" || !s.Stopped.empty()) return 0;
  if (s.Status == "busy") return 1;
  return 2;
}

// Reads from all hosts, from one named host, or from this machine. The caller has already refused
// `all` together with a host, so the order of the branches hides no request.
WordResult listArchived(bool all, std::string_view hostText, bool json) {
  std::vector<Session> rows;
  if (all) {
    auto [hosts, me] = TRY(hostsOf());
    for (const Host& h : hosts) {
      auto got = archivedOfHost(h);
      if (!got) {
        // One host that fails is noted and left out, and the rows of the others are still listed.
        // With a single named host the same failure ends the command.
        noteSkippedHost(h, got.error());
        continue;
      }
      for (Session& s : *got) {
        // Rows of several hosts end up in one vector, so each is marked with its origin before it
        // is moved there.
        s.HostSlot = h.Slot;
        s.HostName = h.Name;
        rows.push_back(std::move(s));
      }
    }
    // The rows arrive host by host, so they are merged here by time, newest first. The sort is
    // stable: rows with equal times keep the order of their hosts. The other two branches keep the
    // order they were given.
    std::ranges::stable_sort(rows, [](const Session& a, const Session& b) { return a.At > b.At; });
  } else if (!hostText.empty()) {
    Host h = TRY(resolveHostOption(hostText));
    auto got = archivedOfHost(h);
    if (!got) return Fail(got.error().code, hostUnreachable(h, got.error()));
    rows = std::move(*got);
  } else {
    rows = TRY(archivedOf());
  }
  if (json) {
    printJSON(SessionsJSON(rows));
    return 0;
  }
  if (rows.empty()) {
    fmt::print("暂无已归档的会话\n");
    return 0;
  }
  for (const Session& s : rows) fmt::print("{}\n", archivedRow(s));
  return 0;
}

struct SessionGroup {
  std::string name;
  bool pinned = false;
};

std::vector<SessionGroup> groupsOf(const jsx::Value& list) {
  std::vector<SessionGroup> out;
  static const jsx::List none;
  const jsx::List* l = list.AsList();
  // A value that is not a list reads as an empty one. `none` is static so that both arms of the
  // choice refer to an object that outlives the loop.
  for (const jsx::Value& g : l ? *l : none) {
    out.push_back({StrField(g, "name"), BoolField(g, "pinned")});
  }
  return out;
}

}  // namespace

// Works out the listing order without moving a row: the result holds positions in `rows`, each
// with the group it is listed under. Rows are ranked by urgency, then newest first, then handed to
// `NestOrder`. For example, an idle row at time 9, a waiting one at 5 and an idle one at 12 rank
// as positions 1, 2, 0.
std::vector<ListedAt> GroupOrder(std::vector<Session>& rows, const std::vector<std::string>& groupNames) {
  struct Key {
    int urgency;
    double at;
    size_t pos;
  };
  std::vector<Key> keys;
  keys.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) keys.push_back({urgency(rows[i]), rows[i].At, i});
  std::ranges::stable_sort(keys, [](const Key& a, const Key& b) {
    if (a.urgency != b.urgency) return a.urgency < b.urgency;
    return a.at > b.at;
  });
  std::vector<size_t> seq;
  seq.reserve(keys.size());
  for (const Key& k : keys) seq.push_back(k.pos);
  const std::vector<size_t> nested = NestOrder(rows, seq);
  // An empty `groupNames` accepts whatever group a row names. Otherwise a name outside the list is
  // treated as no group.
  const std::set<std::string, std::less<>> known(groupNames.begin(), groupNames.end());
  // The key includes the host slot because rows of several hosts can be in one listing. Keys and
  // values are views into `rows`, so the rows must stay unmoved until the last lookup below is
  // done.
  std::map<std::pair<int64_t, std::string_view>, std::string_view> familyGroup;
  for (size_t i : nested) {
    const Session& s = rows[i];
    // A group belongs to a family and is taken from its top session. What a child has in its own
    // `Group` is not read.
    if (!s.Parent.empty()) continue;
    if (!s.Group.empty() && (known.empty() || known.contains(s.Group))) familyGroup[{s.HostSlot, s.ID}] = s.Group;
  }
  std::vector<ListedAt> out;
  out.reserve(nested.size());
  for (size_t i : nested) {
    const Session& s = rows[i];
    // A child looks up its parent: with `Parent` "p" on slot 2 it takes the group stored under {2,
    // "p"}. If that parent is not among the rows, or has no accepted group, the child is listed
    // under no group.
    auto it = familyGroup.find({s.HostSlot, s.Parent.empty() ? s.ID : s.Parent});
    out.push_back({i, it == familyGroup.end() ? std::string() : std::string(it->second)});
  }
  return out;
}

std::vector<ListedRow> GroupRows(std::vector<Session> rows, const std::vector<std::string>& groupNames) {
  // Sorted and nested as positions; each row moves once, into the result.
  std::vector<ListedAt> order = GroupOrder(rows, groupNames);
  std::vector<ListedRow> out;
  out.reserve(order.size());
  // `ListedAt` owns its group text, so emptying the rows one after another does not disturb the
  // groups. This relies on each position occurring once in `order`.
  for (ListedAt& at : order) out.push_back({std::move(rows[at.pos]), std::move(at.group)});
  return out;
}

namespace {

WordResult listOpen(bool all, std::string_view hostText, std::string_view group, bool ungrouped, bool json) {
  // Set before the first row is formatted, so that colour follows whether stdout is a terminal.
  SetRowColour(osutil::IsTTY(STDOUT_FILENO));
  std::vector<Session> rows;
  std::vector<SessionGroup> groups;
  if (all) {
    auto [hosts, me] = TRY(hostsOf());
    for (HostSessions& hs : fetchHostsSessions(hosts)) {
      if (hs.Err) {
        noteSkippedHost(hs.Host, *hs.Err);
        continue;
      }
      for (Session& s : hs.Sessions) {
        s.HostSlot = hs.Host.Slot;
        s.HostName = hs.Host.Name;
        rows.push_back(std::move(s));
      }
    }
    // With `--all` the groups come from this machine's service alone. If that read fails, `groups`
    // stays empty, any group named by a row is accepted, and the listing is printed flat without
    // headers.
    if (auto here = sessionsReplyOf("/api/sessions")) groups = groupsOf(here->groups);
  } else {
    Host h{.Me = true};
    if (!hostText.empty()) h = TRY(resolveHostOption(hostText));
    auto reply = sessionsReplyOf(HostPath(h, "/api/sessions"));
    if (!reply) {
      // Without `--host` the error goes out as it is. With it, the message is prefixed with the
      // host's name, since the user has to know which machine did not answer.
      if (hostText.empty()) return Fail(std::move(reply.error()));
      return Fail(reply.error().code, hostUnreachable(h, reply.error()));
    }
    rows = std::move(reply->rows);
    groups = groupsOf(reply->groups);
  }
  // Must come before `GroupOrder`, because the listing refers to rows by position and a later
  // erase would shift them.
  std::erase_if(rows, [](const Session& s) { return s.ID.empty() || s.Hidden; });
  std::vector<std::string> names;
  for (const SessionGroup& g : groups) {
    if (!g.name.empty()) names.push_back(g.name);
  }
  // The rows stay where they were read; the listing is their order.
  std::vector<ListedAt> listed = GroupOrder(rows, names);
  // Filters on the group worked out for the family, not on the row's own field, so children stay
  // or go with their parent.
  if (!group.empty() || ungrouped) {
    std::erase_if(listed, [&](const ListedAt& r) { return ungrouped ? !r.group.empty() : r.group != group; });
  }
  if (json) {
    // Pointers into `rows`, which is not changed again before the output is written.
    std::vector<const Session*> plain;
    plain.reserve(listed.size());
    for (const ListedAt& r : listed) plain.push_back(&rows[r.pos]);
    PrintSessionsJSON(plain, stdout);
    return 0;
  }
  if (listed.empty()) {
    fmt::print("暂无会话\n");
    return 0;
  }
  auto line = [](const Session& s) { fmt::print("{}{}\n", s.Parent.empty() ? "" : "  ", row(s)); };
  if (names.empty() || !group.empty() || ungrouped) {
    for (const ListedAt& r : listed) line(rows[r.pos]);
    return 0;
  }
  struct Section {
    std::string header;
    std::string name;  // empty: the rows of no group
  };
  std::vector<Section> sections;
  std::set<std::string, std::less<>> seen;
  // Pinned groups come first, and each pass keeps the order served: A, B (pinned), C gives B, A,
  // C. The pin is tested before the insert into `seen`; the other way round, the first pass would
  // mark unpinned names as seen and the second would drop them.
  for (bool pinnedPass : {true, false}) {
    for (const SessionGroup& g : groups) {
      if (g.name.empty() || g.pinned != pinnedPass || !seen.insert(g.name).second) continue;
      sections.push_back({fmt::format("[{}{}]", g.name, g.pinned ? " · 置顶" : ""), g.name});
    }
  }
  // The empty name equals the empty group of ungrouped rows, so they fall into this section, after
  // all the named ones.
  sections.push_back({"[未分类]", ""});
  bool first = true;
  for (const Section& sec : sections) {
    bool printed = false;
    for (const ListedAt& r : listed) {
      if (r.group != sec.name) continue;
      // The header waits for the first matching row, so a group without rows leaves no trace.
      // `first` is cleared at the same moment, which puts a blank line between printed sections
      // but none at the top.
      if (!printed) {
        fmt::print("{}{}\n", first ? "" : "\n", sec.header);
        printed = true;
        first = false;
      }
      line(rows[r.pos]);
    }
  }
  return 0;
}

}  // namespace

WordResult listSessions(Words args) {
  // `move` counts only as the first word, and what follows it is passed on without it.
  if (!args.empty() && args[0] == "move") return moveSession(args.subspan(1));
  static constexpr std::string_view kValued[] = {"host", "group"};
  Parsed p = options(args, kValued);
  bool all = false, archived = false, ungrouped = false, json = false;
  for (const std::string& w : p.rest) {
    if (w == "--all") all = true;
    if (w == "--archived") archived = true;
    if (w == "--ungrouped") ungrouped = true;
    if (w == "--json") json = true;
  }
  const std::string hostText = TRY(hostFlagOf(p.opts));
  const std::string group(jsx::Trim(optOr(p.opts, "group")));
  if (all && !hostText.empty()) return fail("--all 和 --host 不能同时使用");
  if (!group.empty() && ungrouped) return fail("--group 和 --ungrouped 不能同时使用");
  if (archived) return listArchived(all, hostText, json);
  return listOpen(all, hostText, group, ungrouped, json);
}

// --- new -----------------------------------------------------------------------

std::string caller() {
  // The environment is asked first. An unset variable is passed on as no value, distinct from one
  // that is set but empty.
  std::string named = localipc::SessionOf([](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  });
  if (!named.empty()) return named;
  // An agent that does not name its session: the live Claude Code session
  // whose process this client descends from.
  live::Table procs = live::Processes();
  // The search starts at the parent process, since this client is itself a child of whatever ran
  // it.
  return live::SessionAbove(live::Sessions(procs), procs, ::getppid());
}

bool IsSessionID(std::string_view s) { return localipc::IsSessionID(s); }

// An empty `value` stands for an option that is missing or blank and gives the "must be written"
// wording, otherwise the refused value is quoted. Without choices to offer, the message points to
// `vesk models` instead.
Error choiceError(std::string_view name, std::string_view value, const std::vector<std::string>& choices) {
  std::string msg = value.empty() ? fmt::format("要写 --{}", name) : fmt::format("--{} 的值「{}」不可用", name, value);
  if (choices.empty()) {
    msg += "。请运行 vesk models 查看接入状态";
  } else {
    msg += "，可选 " + Join(choices, "、");
  }
  return Error(Code::kInvalid, std::move(msg));
}

// Checks the agent first, then the model, then the effort, and reports the first that fails.
// Without a `list` there is nothing to compare names with, but the rule that Claude needs a model
// and an effort still holds: `--model m` alone then passes the model check and fails for the
// missing effort.
Status CheckChoices(const Options& opts, const std::optional<std::vector<agentModels>>& list) {
  const bool agentGiven = hasOpt(opts, "agent");
  const std::string agentValue = optOr(opts, "agent");
  // A missing `--agent` means claude, while a blank one stays blank and is refused below.
  const std::string agent = agentGiven ? agentValue : "claude";
  const agentModels* entry = nullptr;
  if (list) {
    for (const agentModels& a : *list) {
      if (a.Kind == agent) {
        entry = &a;
        break;
      }
    }
  }
  if (agent.empty() || (list && entry == nullptr)) {
    std::vector<std::string> kinds;
    if (list) {
      for (const agentModels& a : *list) {
        // Only agents that can create a session are offered as choices.
        if (a.CanCreate) kinds.push_back(a.Kind);
      }
    }
    return std::unexpected(choiceError("agent", agentValue, kinds));
  }
  const std::vector<commands::Option> none;
  const std::vector<commands::Option>& models = entry ? entry->Models : none;
  const bool modelGiven = hasOpt(opts, "model"), effortGiven = hasOpt(opts, "effort");
  const std::string model = optOr(opts, "model"), effort = optOr(opts, "effort");
  std::vector<std::string> values, efforts;
  const commands::Option* chosen = nullptr;
  for (const commands::Option& o : models) {
    values.push_back(o.value);
    if (!model.empty() && o.value == model && chosen == nullptr) chosen = &o;
  }
  // Effort choices are those of the chosen model. With no model named they are the union over all
  // models in first-seen order: [low, high] and [high, max] give low, high, max. A named model
  // that is not found leaves them empty, which lets any effort through if the model check has
  // passed.
  if (chosen) {
    efforts = chosen->efforts;
  } else if (model.empty()) {
    for (const commands::Option& o : models) {
      for (const std::string& e : o.efforts) {
        if (std::ranges::find(efforts, e) == efforts.end()) efforts.push_back(e);
      }
    }
  }
  auto rule = [&](std::string_view name, bool given, const std::string& value,
                  const std::vector<std::string>& choices) -> Status {
    // A value is compared only when there are choices to compare with. A blank value is refused
    // for every agent, a missing option only for claude.
    if (given && !value.empty()) {
      if (!choices.empty() && std::ranges::find(choices, value) == choices.end()) {
        return std::unexpected(choiceError(name, value, choices));
      }
      return {};
    }
    if (given || agent == "claude") return std::unexpected(choiceError(name, "", choices));
    return {};
  };
  TRY(rule("model", modelGiven, model, values));
  // For a model with a fixed effort the option itself is refused, even when its value would match.
  // Returning here also keeps the claude rule from demanding an effort that cannot be set.
  if (chosen && chosen->fixed) {
    if (effortGiven) return Fail(Code::kInvalid, fmt::format("--model {} 的推理强度固定，无需 --effort", model));
    return {};
  }
  return rule("effort", effortGiven, effort, efforts);
}

namespace {

Status checkNewModel(const Options& opts, const Host& h) {
  std::optional<std::vector<agentModels>> list;
  // A failure to read the models is dropped on purpose of the call: the list stays empty and
  // `CheckChoices` applies the rules that need none, so a slow host costs a limited wait rather
  // than the command.
  if (auto got = modelsOfHost(h, std::chrono::seconds(3))) list = std::move(*got);
  return CheckChoices(opts, list);
}

constexpr std::string_view kNewUsage =
    "用法：vesk new <文件夹> [--host 主机名或编号] [--agent Agent] [--model 模型] [--effort 推理强度] "
    "[--title 会话名] [--group 分类名] [--skip-permissions] [--top] [消息]";

// The cast matters where `char` is signed: bytes of multi-byte UTF-8 characters would be negative
// there and count as below 0x20, which would blank out Chinese text.
bool isControl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }

std::string blankControls(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (isControl(c)) c = ' ';
  }
  return out;
}

// Polls until the process `pid` shows up as a live session, and returns that session's id. It
// gives up after 600 seconds, when a request fails, or when the process has vanished from both
// lists.
Result<std::string> trusted(const std::string& path, int64_t pid) {
  const auto deadline = Clock::now() + std::chrono::seconds(600);
  int misses = 0;
  for (bool firstRound = true;; firstRound = false) {
    if (!firstRound) pause(std::chrono::seconds(2));
    if (Clock::now() > deadline) return fail("等待信任确认超时，请在电脑上查看");
    jsx::ObjectPtr reply = TRY(must(path));
    for (const Session& s : DecodeSessions(reply->Get("sessions"))) {
      // The id has to be present as well: a row of the right process without one is no result yet,
      // and the polling goes on.
      if (s.Pid == pid && s.Live && !s.ID.empty()) return s.ID;
    }
    bool present = false;
    for (const jsx::Value& t : ListField(jsx::Value(reply), "trust")) {
      if (IntField(t, "pid") == pid) present = true;
    }
    // Counts polls in a row that find the process neither live nor among those awaiting trust. One
    // sighting resets it, so a short gap between leaving the trust list and becoming live is not
    // taken for an exit. The fifth miss ends the wait.
    misses = present ? 0 : misses + 1;
    if (misses >= 5) return fail("新会话已退出（没有信任这个文件夹）");
  }
}

// Makes the folder absolute against this client's working directory, which the service need not
// share. In /home/u, `../x/` becomes /home/x. The cleanup is purely textual, so symbolic links
// stay as written, and on failure the text is returned as typed.
std::string absoluteFolder(std::string_view folder) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(std::filesystem::path(folder), ec);
  if (ec) return std::string(folder);
  std::string out = p.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace

// On success the id stands alone on stdout and the notes go to stderr, so a script can capture the
// id. Keep new messages off stdout for that reason.
WordResult newSession(Words args) {
  static constexpr std::string_view kValued[] = {"host", "agent", "model", "effort", "title", "group"};
  static constexpr std::string_view kFlags[] = {"--skip-permissions", "--top", "-h", "--help"};
  Parsed p = TRY(messageOptions(args, kValued, kFlags));
  Options& o = p.opts;
  if (hasOpt(o, "-h") || hasOpt(o, "--help")) {
    fmt::print("{}\n", kNewUsage);
    fmt::print("新建会话并输出会话编号。默认使用 Claude Code，需指定模型。推理强度可调时还需指定 --effort。"
               "其他 Agent 可省略这两项。\n");
    fmt::print("本机默认创建子会话。加 --top 或指定其他主机时创建顶层会话，跨机时请填写目标主机上的文件夹。\n");
    std::fflush(stdout);
    PrintModelHelp(true);
    return 0;
  }
  if (p.rest.empty() || p.rest[0].empty()) return fail(std::string(kNewUsage));
  // Rewritten in place, so that the test for claude, `CheckChoices` and the request body all see
  // one spelling: " Claude " becomes "claude".
  if (auto it = o.find("agent"); it != o.end()) it->second = AsciiLower(jsx::Trim(it->second));
  std::string title;
  if (hasOpt(o, "title")) {
    // Blanking comes before trimming, so a title of nothing but tabs or line breaks ends up empty
    // and is refused.
    title = std::string(jsx::Trim(blankControls(o["title"])));
    if (title.empty() || jsx::Len(title) > 60) return fail("--title 要写 1～60 个字");
  }
  std::string group;
  if (hasOpt(o, "group")) {
    groups::CleanedName c = groups::CleanName(o["group"]);
    if (!c.error.empty()) return fail("--group：" + c.error);
    group = std::move(c.name);
  }
  const std::string hostText = TRY(hostFlagOf(o));
  const Host h = TRY(resolveHostOption(hostText));
  const bool local = h.Me || h.Slot < 1;
  // Claude needs its model and effort spelled out, so those cases are checked before anything is
  // created. Another agent without either option skips the extra request, and its choices are
  // looked at only if the service refuses.
  const bool checkFirst =
      !hasOpt(o, "agent") || o["agent"] == "claude" || hasOpt(o, "model") || hasOpt(o, "effort");
  if (checkFirst) TRY(checkNewModel(o, h));
  const std::string path = HostPath(h, "/api/sessions");
  // A folder on another host cannot be resolved against this machine's directory, so it is only
  // trimmed.
  const std::string folder = local ? absoluteFolder(p.rest[0]) : std::string(jsx::Trim(p.rest[0]));
  const std::string msg(jsx::Trim(TRY(message(Words(p.rest).subspan(1)))));

  auto body = jsx::NewObject();
  body->Set("workspace", folder);
  const std::string from = caller();
  // The parent is sent even when empty. It is empty for `--top` and for other hosts, because the
  // calling session runs on this machine and cannot be the parent elsewhere.
  body->Set("parent", hasOpt(o, "--top") || !local ? std::string() : from);
  // Told apart from the parent asked for: the service gives what an agent
  // creates no more freedom than the session it runs in.
  if (!from.empty()) body->Set("caller", from);
  auto setIf = [&](std::string_view key, const std::string& v) {
    if (!v.empty()) body->Set(key, v);
  };
  setIf("agent", optOr(o, "agent"));
  setIf("name", title);
  setIf("group", group);
  setIf("model", optOr(o, "model"));
  setIf("effort", optOr(o, "effort"));
  setIf("prompt", msg);
  if (hasOpt(o, "--skip-permissions")) body->Set("skipPermissions", "1");

  // No deadline is set, and the answer is taken with its status unchecked, since a 409 may be a
  // request for trust rather than a failure.
  Answer a = TRY(askContext(NoDeadline(), path, jsx::Value(body)));
  std::string id;
  // `trust` carries the process id of the agent that waits for the answer.
  if (a.status == 409 && jsx::Truthy(a.reply->Get("trust"))) {
    fmt::print(stderr, "{}，正在等待……\n", StrField(jsx::Value(a.reply), "error"));
    std::fflush(stderr);
    // Polls the same host path that took the creation request, so the process id is compared with
    // that host's rows.
    id = TRY(trusted(path, IntField(jsx::Value(a.reply), "trust")));
    fmt::print(stderr, "已新建会话 {}\n", id);
    fmt::print("{}\n", id);
    return 0;
  }
  if (!a.ok) {
    // When the check was skipped earlier, a refusal may come from the choices. Checking now gives
    // the message that lists what is available; if the choices pass, `checked` reports the
    // service's own error.
    if (!checkFirst && (a.status == 400 || a.status == 409)) TRY(checkNewModel(o, h));
    TRY(a.checked());
  }
  const jsx::Value reply(a.reply);
  id = StrField(reply, "session");
  fmt::print(stderr, "已新建会话 {}\n", id);
  std::fflush(stderr);
  // Printed and flushed before the problem check, so the caller holds the id of the session even
  // when the command goes on to fail.
  fmt::print("{}\n", id);
  std::fflush(stdout);
  if (a.reply->Has("model") || a.reply->Has("effort")) {
    auto shown = [&](std::string_view key) {
      std::string v = StrField(reply, key);
      return v.empty() ? std::string("未读到") : v;
    };
    fmt::print(stderr, "模型：{}，推理强度：{}\n", shown("model"), shown("effort"));
  }
  // The session exists at this point but did not get the task, so the command ends with an error
  // after having printed the id.
  if (std::string problem = StrField(reply, "problem"); !problem.empty()) {
    return fail(fmt::format("新会话没按要的开（{}），任务没有发送，请在电脑端或手机上的 Vesk 中查看这个会话", problem));
  }
  return 0;
}

// --- send, compact, wait, view ------------------------------------------------

std::string compactNote(std::string_view topic) {
  std::vector<std::string> words;
  std::string cur;
  auto flush = [&] {
    // A moved-from string has no specified content, so the `clear` that follows is what makes
    // `cur` ready for the next word.
    if (!cur.empty()) words.push_back(std::move(cur));
    cur.clear();
  };
  // Split at Unicode white space (ASCII and the JavaScript set).
  for (size_t i = 0; i < topic.size();) {
    // The first byte of a UTF-8 character tells its length: 0xE3, which opens "。", gives 3. The
    // `min` below keeps a character cut short at the end of the topic from reaching past it.
    size_t len = 1;
    const auto b = static_cast<unsigned char>(topic[i]);
    if (b >= 0xF0) len = 4;
    else if (b >= 0xE0) len = 3;
    else if (b >= 0xC0) len = 2;
    len = std::min(len, topic.size() - i);
    std::string_view ch = topic.substr(i, len);
    if (jsx::Trim(ch).empty()) {
      flush();
    } else {
      cur += ch;
    }
    i += len;
  }
  flush();
  std::string text = Join(words, " ");
  // Removes full stops of both kinds in any mixture, because the sentence built below adds its
  // own: "fix it.。." loses one per round until "fix it" is left. The Chinese one takes three
  // bytes. A topic of nothing but stops becomes empty and yields no note.
  for (bool cut = true; cut;) {
    cut = false;
    if (text.ends_with("。")) text.resize(text.size() - 3), cut = true;
    else if (text.ends_with(".")) text.pop_back(), cut = true;
  }
  if (text.empty()) return "";
  text = std::string(FirstRunes(text, 300));
  return "接下来要做：" + text + "。只保留和它有关的背景、定下的决定、没做完的事，别的一两句带过";
}

namespace {

std::string confirmPlace(const Session& s) {
  return s.Fernhop.value_or(false) ? "Fernhop 或手机上" : "电脑端或手机上的 Vesk 中";
}

}  // namespace

// Returns 0 once the compaction is finished and 2 when the session stops to wait for a
// confirmation; everything else is an error. The checks at the top use the row in `t`, as it was
// when the caller fetched it, while the loop reads fresh ones.
WordResult compactOn(std::string_view topic, double timeoutSec, const Target& t) {
  const Session& s = t.Session;
  const std::string& title = s.Title;
  if (!s.Live) return fail(fmt::format("「{}」未打开，不能压缩", title));
  if (s.Status == "busy") return fail(fmt::format("「{}」正在回复，等它停下（vesk wait）再压缩", title));
  if (s.Status == "waiting") return fail(fmt::format("「{}」在等确认，请先在{}处理", title, confirmPlace(s)));
  std::string text = "/compact";
  if (std::string note = compactNote(topic); !note.empty()) text += " " + note;
  const auto start = Clock::now();
  const auto deadline = start + seconds(timeoutSec);
  // Taken before the send. Only a later `CompactedAt` proves that this compaction finished, not an
  // earlier one.
  const double before = s.CompactedAt;
  TRY(must(t.api(SessionPath(s.ID, "send")), jsx::Value(jsx::Obj({{"text", text}}))));
  fmt::print(stderr, "正在压缩「{}」\n", title);
  std::fflush(stderr);
  bool started = false;
  int quiet = 0;
  for (;;) {
    if (Clock::now() > deadline) return fail(fmt::format("等「{}」压缩超时", title));
    pause(std::chrono::seconds(1));
    std::optional<Session> now = TRY(rowOf(t));
    if (!now || !now->Live) return fail(fmt::format("「{}」已关闭", title));
    // The new time alone is not enough: the session must also be idle with its flag cleared, so
    // that a message sent next does not run into the tail of the compaction.
    if (now->CompactedAt > before && now->Status == "idle" && !now->Compacting) {
      fmt::print(stderr, "已压缩「{}」\n", title);
      return 0;
    }
    if (now->Status == "waiting") {
      fmt::print(stderr, "「{}」在等确认，请在{}处理\n", title, confirmPlace(*now));
      return 2;
    }
    // A running compaction shows as busy; the flag alone counts as well, so
    // that a long compaction is not taken for a quiet session.
    if (now->Status == "busy" || now->Compacting) {
      started = true;
      quiet = 0;
    } else if (started) {
      // After work was seen, three quiet polls in a row without a new `CompactedAt` count as
      // failure. A single one may fall between the end of the work and the update of the row, and
      // any busy poll starts the count again.
      if (++quiet >= 3) {
        if (!s.Agent.empty()) return fail(fmt::format("「{}」的压缩没有完成，请检查会话日志或重试", title));
        return fail(fmt::format(
            "「{}」的压缩没有完成：Claude Code 报错，或插件 vesk-status 没装、收不到压完的事件（vesk install 装上）",
            title));
      }
    } else if (Clock::now() - start > std::chrono::seconds(30)) {
      // Reached only while no work has been seen at all, so a long compaction is bound by the
      // caller's timeout and not by these 30 seconds.
      return fail(fmt::format("「{}」30 秒内没有开始压缩，请在 Vesk 里查看", title));
    }
  }
}

WordResult sendSession(Words args) {
  static constexpr std::string_view kValued[] = {"host", "compact"};
  static constexpr std::string_view kFlags[] = {"--now"};
  constexpr std::string_view kUsage = "vesk send <会话> [--host 主机] [--now] [--compact 话题] [消息]";
  Parsed p = TRY(messageOptions(args, kValued, kFlags));
  const std::string hostText = TRY(hostFlagOf(p.opts));
  Picked picked = TRY(pickTarget(p.rest.empty() ? "" : p.rest[0], hostText));
  Target& t = picked.target;
  const bool now = hasOpt(p.opts, "--now");
  // `min` keeps the subspan in range when no word was given.
  std::string msg(jsx::Trim(TRY(message(Words(p.rest).subspan(std::min<size_t>(1, p.rest.size()))))));
  if (msg.empty()) return fail(fmt::format("消息不能为空。用法：{}，或从标准输入传入", kUsage));
  if (hasOpt(p.opts, "compact")) {
    // The message goes out only after a compaction that returned 0. A 2 is passed on as it is. An
    // error is printed here and turned into the plain number 1, so that `Run` does not print it a
    // second time.
    WordResult r = compactOn(p.opts["compact"], 600, t);
    if (!r || *r != 0) {
      if (!r) fmt::print(stderr, "{}\n", r.error().message);
      fmt::print(stderr, "消息没有发送\n");
      return r ? *r : 1;
    }
    // `compactOn` returns 0 only after it has seen the session idle, so the older copy of the row
    // is brought in line before the wording below depends on it.
    t.Session.Status = "idle";
  }
  const std::string from = caller();
  if (!from.empty()) {
    // The sender is a session of this machine, so for a remote target the rows and the entry of
    // this machine are read separately. Both reads may fail without stopping the send; the rows
    // from `picked` and an empty host then serve instead.
    std::vector<Session> local = picked.local;
    Host me;
    if (t.Remote) {
      if (auto rows = sessionsOf()) local = std::move(*rows);
      if (auto group = hostsOf()) me = group->second;
    }
    msg = FormatCrossSessionMessage(msg, from, local, me, t);
  }
  if (!t.Session.Live) {
    fmt::print(stderr, "正在打开会话…\n");
    std::fflush(stderr);
  }
  auto body = jsx::Obj({{"text", msg}});
  if (!from.empty()) body->Set("from", from);
  if (now) body->Set("now", true);
  jsx::ObjectPtr reply = TRY(must(t.api(SessionPath(t.Session.ID, "send")), jsx::Value(body)));
  std::string label = t.Session.Title;
  if (t.Remote && !t.Host.Name.empty()) label = t.Host.Name + " · " + label;
  const jsx::Value& queued = reply->Get("queued");
  // `queued` can be true, false or absent. True means that the message waits its turn. False for a
  // session that was busy, or waiting when `--now` was given, means that it cut in. Everything
  // else gets the plain wording.
  if (queued.AsBool() && *queued.AsBool()) {
    if (now) {
      fmt::print(stderr, "已发送到「{}」，对方当前无法立即插话（如正等待确认），已排入队列\n", label);
    } else {
      fmt::print(stderr, "已发送到「{}」，它正在回复，这一轮做完后才处理\n", label);
    }
  } else if (queued.AsBool() && t.Session.Live &&
             (t.Session.Status == "busy" || (t.Session.Status == "waiting" && now))) {
    fmt::print(stderr, "已立即插话到「{}」\n", label);
  } else {
    fmt::print(stderr, "已发送到「{}」\n", label);
  }
  return 0;
}

WordResult compactSession(Words args) {
  static constexpr std::string_view kValued[] = {"timeout"};
  Parsed p = options(args, kValued);
  const double timeout = TRY(timeoutOf(p.opts, 600));
  if (p.rest.empty() || p.rest[0].empty()) return fail("用法：vesk compact <会话> [话题] [--timeout 秒]");
  Session s = TRY(pickSession(p.rest[0]));
  // The remaining words are joined, so a topic needs no quotes: `vesk compact s fix login`
  // compacts on "fix login".
  const std::string topic = Join(Words(p.rest).subspan(1), " ");
  return compactOn(topic, timeout, Target{.Session = std::move(s)});
}

// Polls about once a second until the session has a settled state. `idlePolls` must be met by
// polls in a row, so a short pause between two pieces of work does not count as done. The row is
// absent after a timeout, and for a closed session that the host no longer lists.
Result<Settled> settleOn(const Target& t, int idlePolls, double timeoutSec) {
  const auto deadline = Clock::now() + seconds(timeoutSec);
  int idle = 0, closed = 0;
  for (;;) {
    if (Clock::now() > deadline) return Settled{"timeout", std::nullopt};
    std::optional<Session> s = TRY(rowOf(t));
    if (!s) return Settled{"closed", std::nullopt};
    if (!s->Live) {
      // A process being rebuilt right after a send (new credentials) reads
      // as closed for a moment: a session is closed when it stays so.
      if (++closed < 2) {
        pause(std::chrono::seconds(1));
        continue;
      }
      return Settled{"closed", std::move(s)};
    }
    closed = 0;
    if (s->Status == "waiting") return Settled{"waiting", std::move(s)};
    // Every live state other than busy and waiting counts towards idle, and one busy poll starts
    // the count again.
    idle = s->Status == "busy" ? 0 : idle + 1;
    if (idle >= idlePolls) return Settled{"idle", std::move(s)};
    pause(std::chrono::seconds(1));
  }
}

// The exit number tells scripts how the wait ended: 0 for idle, 3 for interrupted, 2 for waiting
// on a confirmation, 1 for a timeout. A closed session gives 0 if its row is still listed and 1 if
// it is gone.
WordResult waitSession(Words args) {
  static constexpr std::string_view kValued[] = {"host", "timeout"};
  Parsed p = options(args, kValued);
  const std::string hostText = TRY(hostFlagOf(p.opts));
  const double timeout = TRY(timeoutOf(p.opts, 3600));
  Picked picked = TRY(pickTarget(p.rest.empty() ? "" : p.rest[0], hostText));
  Settled st = TRY(settleOn(picked.target, 3, timeout));
  if (st.state == "idle") {
    if (!st.row->Stopped.empty()) {
      fmt::print("已中断：{}\n", st.row->Stopped);
      return 3;
    }
    fmt::print("空闲\n");
    return 0;
  }
  if (st.state == "waiting") {
    std::string what = !st.row->Dialog.empty() ? st.row->Dialog : st.row->WaitingFor;
    fmt::print("{}\n", what.empty() ? std::string("待确认") : "待确认：" + what);
    return 2;
  }
  if (st.state == "closed") {
    fmt::print("未打开\n");
    return st.row ? 0 : 1;
  }
  fmt::print("超时\n");
  return 1;
}

WordResult viewSession(Words args) {
  static constexpr std::string_view kValued[] = {"host"};
  Parsed p = options(args, kValued);
  const std::string hostText = TRY(hostFlagOf(p.opts));
  Picked picked = TRY(pickTarget(p.rest.empty() ? "" : p.rest[0], hostText));
  const Target& t = picked.target;
  jsx::ObjectPtr reply = TRY(must(t.api(SessionPath(t.Session.ID, "items"))));
  const std::vector<Item> items = DecodeItems(reply->Get("items"));
  const std::string last = LastReply(items);
  // Checked before the reply, because an interrupted session can still hold an earlier answer.
  // That answer is printed too, but the 3 keeps it from passing as a finished one.
  if (std::string stopped = Stopped(items); !stopped.empty()) {
    if (!last.empty()) fmt::print("{}\n\n", last);
    fmt::print("已中断：{}\n", stopped);
    return 3;
  }
  if (!last.empty()) {
    fmt::print("{}\n", last);
    return 0;
  }
  // Goes to stderr, so that stdout stays empty when there is no reply to capture.
  fmt::print(stderr, "暂无回复\n");
  return 1;
}

// --- archive, unarchive, open, rename ----------------------------------------

namespace {

std::string kidsNote(const jsx::ObjectPtr& reply) {
  const double kids = NumField(jsx::Value(reply), "kids");
  // A missing or zero count adds nothing to the message; 2 gives "和 2 个子会话".
  if (kids < 1) return "";
  return fmt::format("和 {} 个子会话", static_cast<int64_t>(std::trunc(kids)));
}

std::string firstWord(Words args) { return args.empty() ? "" : args[0]; }

}  // namespace

WordResult archiveSession(Words args) {
  Session s = TRY(pickSession(firstWord(args)));
  jsx::ObjectPtr reply = TRY(must(SessionPath(s.ID, "archive"), jsx::Value(jsx::NewObject())));
  fmt::print(stderr, "已归档「{}」{}\n", s.Title, kidsNote(reply));
  return 0;
}

WordResult unarchiveSession(Words args) {
  // Looks among the archived sessions, where `archiveSession` picks from the open ones.
  Session s = TRY(pickArchived(firstWord(args)));
  jsx::ObjectPtr reply = TRY(must(SessionPath(s.ID, "unarchive"), jsx::Value(jsx::NewObject())));
  fmt::print(stderr, "已恢复「{}」{}\n", s.Title, kidsNote(reply));
  return 0;
}

WordResult openSession(Words args) {
  bool front = false;
  std::vector<std::string> rest;
  for (const std::string& a : args) {
    // `--front` is accepted in any position, so it is taken out before the first remaining word is
    // read as the session.
    if (a == "--front") {
      front = true;
    } else {
      rest.push_back(a);
    }
  }
  Session s = TRY(pickSession(firstWord(rest)));
  // An open session needs no request unless it is to come to the front, in which case the call
  // below is made for a live one too.
  if (s.Live && !front) {
    fmt::print(stderr, "「{}」已打开\n", s.Title);
    return 0;
  }
  if (!s.Live) {
    fmt::print(stderr, "正在打开会话…\n");
    std::fflush(stderr);
  }
  TRY(must(SessionPath(s.ID, "open"), jsx::Value(jsx::Obj({{"front", front}}))));
  fmt::print(stderr, "已打开「{}」\n", s.Title);
  return 0;
}

WordResult renameSession(Words args) {
  constexpr std::string_view kUsage = "用法：vesk rename <会话> <新名字>";
  if (args.size() < 2) return fail(std::string(kUsage));
  const std::string name = Join(args.subspan(1), " ");
  // Blanking serves this test alone: a name of control characters counts as empty, but an accepted
  // name is sent as it was typed.
  if (jsx::Trim(blankControls(name)).empty()) return fail(fmt::format("新名字不能为空。{}", kUsage));
  Session s = TRY(pickSession(args[0]));
  jsx::ObjectPtr reply = TRY(must(SessionPath(s.ID, "rename"), jsx::Value(jsx::Obj({{"title", name}}))));
  std::string title = StrField(jsx::Value(reply), "title");
  // The title in the reply is what the service reports after the change, so it is shown in
  // preference to the typed name, which stands in when the reply has none.
  fmt::print(stderr, "已把「{}」重命名为「{}」\n", s.Title, title.empty() ? name : title);
  return 0;
}

}  // namespace vesk::cli
