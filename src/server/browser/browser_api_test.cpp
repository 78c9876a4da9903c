// The parts of the browser rows that run without a browser: the act
// request's deadlines, fields and dispatch (over a fake automation), the
// profile choice and error statuses, and the agent attribution.
#include <gtest/gtest.h>

#include "browser/profile.h"
#include "server/browser/attribution.h"
#include "server/browser/browser_api.h"

namespace vesk::server {
namespace {

using namespace std::chrono_literals;

// Decodes a test body and hands back a reference the caller can hold. Malformed text is recorded
// as a failure and replaced by an empty object, so callers can dereference the result. EXPECT is
// used because gtest's ASSERT macros cannot return from a function with a value.
jsx::ObjectPtr obj(std::string_view json) {
  auto v = jsx::Decode(json);
  EXPECT_TRUE(v && v->AsObject()) << json;
  return v && v->AsObject() ? v->ObjectRef() : jsx::NewObject();
}

TEST(BrowserActDeadline, FollowsTheAction) {
  // Builds a JSON array of n copies of a step; the comma goes before each copy but the first, so 2
  // gives [s,s].
  auto repeated = [](int n, std::string_view step) {
    std::string out = "[";
    for (int i = 0; i < n; ++i) out += std::string(i ? "," : "") + std::string(step);
    return out + "]";
  };
  // 15 s plus a hundred times 3 s is 315 s, enough to reach the 300 s cap.
  const std::string hundred = repeated(100, R"({"action":"press"})");
  struct Case {
    std::string action, body;
    std::chrono::milliseconds want;
  } cases[] = {
      {"type", R"({"retry":"3"})", 15'300ms},
      {"type", R"({"retry":"2s"})", 17s},
      {"type", "{}", 20s},
      {"type", R"({"retry":"0"})", 20s},  // invalid counts as none
      {"click", R"({"waitGone":"#x"})", 25s},
      {"click", R"({"waitGone":"#x","waitTimeout":"4"})", 19s},
      {"wait", R"({"timeout":"40"})", 50s},
      {"wait", "{}", 25s},
      {"batch", R"({"steps":[{"action":"click"},{"action":"type"}]})", 90s},
      {"batch", R"({"steps":"nope"})", 90s},
      {"batch", R"({"steps":)" + hundred + "}", 300s},
      {"batch",
       R"({"steps":[{"action":"sleep","duration":"30s"},{"action":"sleep","duration":"30s"},)"
       R"({"action":"sleep","ms":30000},{"action":"sleep","duration":"90s"},{"action":"Sleep","duration":"30s"}]})",
       165s},
      // A sleep is allowed its own length: ten of 20 s outlast the 3 s a step.
      {"batch", R"({"steps":)" + repeated(10, R"({"action":"sleep","duration":"20s"})") + "}", 215s},
      {"batch", R"({"steps":)" + repeated(10, R"({"action":"sleep","duration":"20000"})") + "}", 215s},
      {"batch", R"({"steps":)" + repeated(10, R"({"action":"sleep","ms":45000})") + "}", 300s},
      {"batch", R"({"steps":)" + repeated(30, R"({"action":"sleep","duration":"soon"})") + "}", 105s},
      {"batch", R"({"steps":[{"action":"wait"},{"action":"wait","timeout":"100"},{"action":"click","retry":"50"}]})",
       15s + 10s + 100s + 3s + 5s},
      {"snapshot", "{}", 20s},
      {"whatever", "{}", 20s},
  };
  // How the batch rows add up: the five mixed sleeps count 30 s each, the 90 s one after its cap,
  // so 15 + 150 = 165 s. Thirty sleeps of "soon" fall back to 3 s each, so 15 + 90 = 105 s. Ten of
  // 45000 ms are capped to 30 s each and make 315 s, cut to 300 s.
  for (const Case& c : cases) {
    // Names the failing row by its action and the first 80 characters of its body, since the
    // generated batch bodies run long.
    SCOPED_TRACE(c.action + " " + c.body.substr(0, 80));
    // The deadline is in nanoseconds and `want` in milliseconds; chrono compares them in their
    // common type, so no precision is lost.
    EXPECT_EQ(ActDeadline(c.action, *obj(c.body)), c.want);
  }
}

// Records what it was asked; every operation succeeds.
struct FakeAutomation : browser::Automation {
  std::string last;
  // Whole copies of the options from the latest call. A refused request never gets this far, so
  // earlier values stay in place until another call succeeds in reaching the fake.
  browser::ClickOptions click;
  browser::TypeOptions type;
  browser::ViewportOptions viewport;
  // Owned strings, because DialogTab receives views and the text behind them belongs to locals of
  // DispatchAct that are gone when a test looks.
  std::string dialogMode, dialogText;
  std::vector<browserapi::BatchStep> steps;
  bool continueOnError = false;
  // What ListTabs returns; empty unless a test fills it.
  std::vector<browserapi::TabInfo> tabs;

  Result<browserapi::ActionPointResult> Click(const browser::Ctx&, const browser::ClickOptions& o) override {
    last = "click";
    click = o;
    return browserapi::ActionPointResult{.targetId = "t1", .x = 1, .y = 2};
  }
  Result<browserapi::ActionPointResult> Type(const browser::Ctx&, const browser::TypeOptions& o) override {
    last = "type";
    type = o;
    return browserapi::ActionPointResult{.targetId = "t1"};
  }
  Result<browserapi::ViewportState> ApplyViewport(const browser::Ctx&, const browser::ViewportOptions& o) override {
    last = "viewport";
    viewport = o;
    return browserapi::ViewportState{.width = o.width};
  }
  Result<browserapi::DialogResult> DialogTab(const browser::Ctx&, std::string_view, std::string_view mode,
                                             std::string_view text) override {
    dialogMode = mode;
    dialogText = text;
    return browserapi::DialogResult{.targetId = "t1", .handled = true};
  }
  Result<browserapi::BatchResult> Batch(const browser::Ctx&, std::string_view,
                                        const std::vector<browserapi::BatchStep>& s, bool coe,
                                        std::string_view) override {
    steps = s;
    continueOnError = coe;
    return browserapi::BatchResult{.total = static_cast<int>(s.size())};
  }
  Result<std::vector<browserapi::TabInfo>> ListTabs(const browser::Ctx&) override { return tabs; }
  // Four bytes, a length not divisible by three, so the encoded reply needs padding. The hex
  // escape ends at the P, which is not a hex digit.
  Result<std::string> Screenshot(const browser::Ctx&, std::string_view, bool) override { return std::string("\x89PNG"); }
};

struct Dispatched {
  ActReply reply;
  std::string error() const { return jsx::Str(jsx::Get(reply.body, "error")); }
};
// Passes the same text twice, decoded and raw, because "batch" reads only the raw form. The action
// goes in unchanged, without the handler's trimming and lower-casing, so tests must spell it in
// lower case.
Dispatched dispatch(browser::Automation& a, std::string_view action, std::string_view body) {
  auto o = obj(body);
  return {DispatchAct(a, [] { return browserapi::Status{.connected = true}; }, browser::Ctx(), action, *o, body)};
}

// Runs the refusals first and one accepted click last, then checks what the fake recorded for that
// click. A row that reaches Click after it would overwrite the recorded options.
TEST(BrowserActDispatch, FieldsAndRefusals) {
  FakeAutomation a;
  struct Case {
    std::string action, body;
    int status;
    std::string error;  // for a refusal
  } cases[] = {
      {"click", R"({"retry":"0"})", 400, "--retry 次数必须为正整数（收到 \"0\"）"},
      {"click", R"({"waitTimeout":"x"})", 400, "无效的时长格式「x」（示例：5s、3000ms）"},
      {"type", R"({"retry":"soon"})", 400, "--retry 参数无效「soon」（请传时长如 2s/500ms 或正整数重试次数）"},
      {"wait", R"({"timeout":"0"})", 400, "时长必须大于 0：0"},
      {"viewport", R"({"mobile":"true"})", 400, "mobile 参数须为布尔值"},
      {"batch", R"({"steps":[1]})", 400, "批处理步骤 JSON 格式无效"},
      {"stop", "{}", 400, "不支持的浏览器动作：stop"},
      {"click", R"({"target":"3","retry":"2","double":"false","waitGone":" #x "})", 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action + " " + c.body);
    Dispatched d = dispatch(a, c.action, c.body);
    EXPECT_EQ(d.reply.status, c.status);
    // An accepted reply has no "error" member to compare.
    if (c.status != 200) {
      EXPECT_EQ(d.error(), c.error);
    }
  }
  // The last case went through: the text "false" is a set flag, waitGone
  // as sent.
  EXPECT_EQ(a.click.target, "3");
  // The bare "2" was taken as a number of tries, not as a duration.
  EXPECT_EQ(a.click.retryCount, 2);
  EXPECT_TRUE(a.click.doubleClick);
  EXPECT_EQ(a.click.waitGone, " #x ");

  ASSERT_EQ(dispatch(a, "viewport", R"({"width":390.7,"height":844,"mobile":true})").reply.status, 200);
  // The fraction is dropped, not rounded: 390.7 would otherwise give 391.
  EXPECT_EQ(a.viewport.width, 390);
  EXPECT_EQ(a.viewport.mobile, std::optional<bool>(true));
  ASSERT_EQ(dispatch(a, "viewport", R"({"width":800})").reply.status, 200);
  // The fake replaced its whole options, so this nullopt comes from the second request and is not
  // hidden by the true left from the first.
  EXPECT_EQ(a.viewport.mobile, std::nullopt);

  ASSERT_EQ(dispatch(a, "batch", R"({"steps":[{"action":"click","target":"1"}],"continueOnError":true})").reply.status,
            200);
  ASSERT_EQ(a.steps.size(), 1u);
  EXPECT_EQ(a.steps[0].target, "1");
  EXPECT_TRUE(a.continueOnError);
  // A new fake, because `a` still holds the step from the batch above and could not show that an
  // empty body yields none.
  FakeAutomation b;
  // Calls DispatchAct directly: dispatch() would first decode "{" through obj() and record a test
  // failure. The decoded object is empty here, so the 400 can come only from the raw text.
  auto undecodable = DispatchAct(b, [] { return browserapi::Status{}; }, browser::Ctx(), "batch", *jsx::NewObject(), "{");
  EXPECT_EQ(undecodable.status, 400);
  auto empty = DispatchAct(b, [] { return browserapi::Status{}; }, browser::Ctx(), "batch", *jsx::NewObject(), "");
  EXPECT_EQ(empty.status, 200);
  EXPECT_TRUE(b.steps.empty());
}

TEST(BrowserActDispatch, Replies) {
  FakeAutomation a;
  Dispatched tabs = dispatch(a, "tabs", "{}");
  ASSERT_EQ(tabs.reply.status, 200);
  // Comparing the marshalled text fixes the member names and their order, and shows that no tabs
  // gives an empty list and not a missing member.
  EXPECT_EQ(jsx::Marshal(tabs.reply.body).value(), R"({"connected":true,"tabs":[]})");

  Dispatched shot = dispatch(a, "shot", "{}");
  // The exact match also shows that the encoder's terminating NUL does not end up in the data.
  EXPECT_EQ(jsx::Str(jsx::Get(shot.reply.body, "data")), "iVBORw==");

  struct Dialog {
    std::string body, mode, text;
  } dialogs[] = {
      {R"({"accept":false})", "dismiss", ""},
      {R"({"accept":1,"promptText":"p"})", "accept", "p"},
      {R"({"mode":" accept ","accept":false,"text":"t","promptText":"p"})", "accept", "t"},
      {"{}", "", ""},
  };
  // The rows show the order of preference: a false accept still chooses "dismiss", the number 1
  // counts as true, a given mode is trimmed and beats accept, `text` beats promptText, and an
  // empty body leaves both values empty.
  for (const Dialog& d : dialogs) {
    SCOPED_TRACE(d.body);
    ASSERT_EQ(dispatch(a, "dialog", d.body).reply.status, 200);
    EXPECT_EQ(a.dialogMode, d.mode);
    EXPECT_EQ(a.dialogText, d.text);
  }

  // An operation the manager lacks yet.
  browser::Automation none;
  // The plain base class overrides nothing, so its Eval fails as not built and the reply is 501,
  // not the usual 400.
  Dispatched eval = dispatch(none, "eval", R"({"expr":"1"})");
  EXPECT_EQ(eval.reply.status, 501);
  EXPECT_EQ(eval.error(), "该接口尚未实现");
}

// The request carries both a query and a header, and the sources are taken away one at a time to
// show which comes next.
TEST(BrowserProfiles, ChoiceAndStatuses) {
  Request r;
  r.rawQuery = "profile=%20Work%20";
  r.headers = {{"X-Vesk-Browser-Profile", "默认"}};
  EXPECT_EQ(RequestBrowserProfile(&r, " 工作 "), "工作");
  // The query value is percent-decoded before it is trimmed, so the encoded spaces disappear too.
  EXPECT_EQ(RequestBrowserProfile(&r, ""), "Work");
  r.rawQuery.clear();
  EXPECT_EQ(RequestBrowserProfile(&r, ""), "默认");
  // With neither a request nor explicit text there is nothing to read, and the result is empty.
  EXPECT_EQ(RequestBrowserProfile(nullptr, ""), "");
  for (std::string_view ref : {"", "  ", "default", "DEFAULT", " Default ", "默认"})
    EXPECT_TRUE(IsDefaultBrowserProfileRef(ref)) << ref;
  // The whole reference must match; a name that merely begins with a default name is a profile of
  // its own.
  for (std::string_view ref : {"defaults", "p-1", "默认1"}) EXPECT_FALSE(IsDefaultBrowserProfileRef(ref)) << ref;

  using browser::ProfileErr;
  struct Case {
    Error e;
    int status;
  } cases[] = {
      {browser::WrapProfileError(ProfileErr::kNotFound, "「x」"), 404},
      {browser::ProfileError(ProfileErr::kNameExists), 409},
      {browser::ProfileError(ProfileErr::kTooManyRunning), 429},
      {browser::ProfileError(ProfileErr::kTooManyProfiles), 429},
      {browser::ProfileError(ProfileErr::kDefault), 400},
      {browser::WrapProfileError(ProfileErr::kInvalid, "x"), 400},
      {Error(Code::kIO, "disk"), 500},
  };
  // The wrapped errors show that added detail does not hide the kind of failure. An error that is
  // no profile error, such as the I/O one, gives 500.
  for (const Case& c : cases) EXPECT_EQ(ProfileErrStatus(c.e), c.status) << c.e.message;
}

// Makes a row with just the fields attribution needs; by default it has no status, usage or title,
// so it does not count as busy.
Row row(std::string session, std::string agent, std::string status = "",
        std::optional<usage::Usage> u = std::nullopt, std::string title = "") {
  Row r;
  r.session = std::move(session);
  r.agent = std::move(agent);
  r.status = std::move(status);
  r.title = std::move(title);
  r.usage = OutOfLine<usage::Usage>(std::move(u));
  return r;
}

TEST(BrowserAttribution, AgentsAndSessions) {
  const usage::Usage gpt{.Provider = "openai", .Model = "gpt-5"};
  // These ids have usage but no row in `rows`, so they show what can be resolved from usage alone.
  std::map<std::string, usage::Usage> records{{"only-usage", {.Provider = "zai", .Model = "glm-4"}},
                                              {"provider-only", {.Provider = "anthropic"}}};
  // Holds `records` by reference, so the map must outlive each call; an unknown id gives nullopt.
  UsageOf usageOf = [&](std::string_view id) -> std::optional<usage::Usage> {
    auto it = records.find(std::string(id));
    if (it == records.end()) return std::nullopt;
    return it->second;
  };
  EXPECT_EQ(PublicAgentIdentity(" Claude-Code ", ""), Identity("Claude Code", "anthropic"));
  // An unknown agent name is not echoed back: the identity is empty.
  EXPECT_EQ(PublicAgentIdentity("nobody", ""), Identity());

  // "cx" carries its own usage, so its model becomes the label; "cx2" has none and falls back to
  // the agent's name. "bare" has only a title, padded to test trimming.
  std::vector<Row> rows{row("cx", "codex", "", gpt), row("cx2", "codex"), row("bare", "", "", std::nullopt, " T ")};
  struct Case {
    std::string id;
    Identity want;
  } agents[] = {
      {"cx", {"gpt-5", "openai"}},
      {"cx2", {"Codex", "openai"}},
      {"bare", {}},  // no agent and no model: no pointer label
      {"only-usage", {"glm-4", "zai"}},
      {"provider-only", {"Claude Code", "anthropic"}},
      {"missing", {}},
  };
  for (const Case& c : agents) EXPECT_EQ(ResolveBrowserAgent(rows, c.id, usageOf), c.want) << c.id;
  // The same row that gives no agent identity still gives a session identity: its trimmed title
  // and a provider.
  EXPECT_EQ(ResolveBrowserSession(rows, "bare", usageOf), Identity("T", "anthropic"));
  // No row means no title, but the usage record still supplies the provider.
  EXPECT_EQ(ResolveBrowserSession(rows, "only-usage", usageOf), Identity("", "zai"));
  // A blank id gives nothing for a session, while ResolveBrowserAgent below answers an empty id
  // from the busy rows.
  EXPECT_EQ(ResolveBrowserSession(rows, " ", usageOf), Identity());

  // No session id: the identity every busy session shares, else none.
  std::vector<Row> alike{row("a", "codex", "busy"), row("b", " CODEX", "busy"), row("c", "claude", "idle")};
  // The idle "claude" row is left out, and "codex" and " CODEX" count as the same agent after
  // trimming and case folding.
  EXPECT_EQ(ResolveBrowserAgent(alike, "", usageOf), Identity("Codex", "openai"));
  std::vector<Row> differ{row("a", "codex", "busy"), row("b", "claude", "busy")};
  // Two busy agents that differ give no answer, rather than the first one found.
  EXPECT_EQ(ResolveBrowserAgent(differ, "", usageOf), Identity());
  EXPECT_EQ(ResolveBrowserAgent({}, "", usageOf), Identity());
}

TEST(BrowserDoRequest, BodyAndDeadline) {
  struct Case {
    std::string body;
    bool ok;
    DoBody want;
  } cases[] = {
      {"", true, {}},
      {" ", true, {}},
      {R"({"GOAL":" 滚动 ","Tab":"2","PROFILE":"工作","sessionID":"s1","MaxSteps":5,"timeoutsec":90,"x":[1]})", true,
       {.goal = " 滚动 ", .tab = "2", .profile = "工作", .sessionId = "s1", .maxSteps = 5, .timeoutSec = 90}},
      {R"({"goal":null,"maxSteps":null})", true, {}},
      {R"({"goal":1})", false, {}},
      {R"({"maxSteps":"5"})", false, {}},
      {R"({"timeoutSec":1.5})", false, {}},
      {R"({"timeoutSec":99999999999})", false, {}},
      {"[]", false, {}},
      {"{", false, {}},
  };
  // What the rows fix: unknown members are ignored, null leaves the default, and the goal keeps
  // its spaces. Numbers must be whole and fit an int, so "5" as text, 1.5 and 99999999999 are
  // refused.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto got = ParseDoBody(c.body);
    // ASSERT ends the test here, because the lines below read the value or the error according to
    // this outcome.
    ASSERT_EQ(static_cast<bool>(got), c.ok);
    if (!got) {
      // Malformed JSON and a wrong kind of member give the same message.
      EXPECT_EQ(got.error().message, "网页执行请求参数无效");
      continue;
    }
    EXPECT_EQ(got->goal, c.want.goal);
    EXPECT_EQ(got->tab, c.want.tab);
    EXPECT_EQ(got->profile, c.want.profile);
    EXPECT_EQ(got->sessionId, c.want.sessionId);
    EXPECT_EQ(got->maxSteps, c.want.maxSteps);
    EXPECT_EQ(got->timeoutSec, c.want.timeoutSec);
  }
  // The request's own limit, else the configured one, and 20 s more.
  struct Deadline {
    int requested, configured;
    std::chrono::seconds want;
  } deadlines[] = {{5, 0, 30s}, {0, 0, 80s}, {0, 300, 320s}, {1000, 0, 320s}, {0, 45, 65s}, {30, 300, 50s}};
  // The clamp comes before the extra 20 s: a request for 5 s becomes 10 + 20 = 30 s, and 1000 s
  // becomes 300 + 20 = 320 s. With neither limit set it is 60 + 20 = 80 s, and a request for 30 s
  // beats a configured 300 s, giving 50 s.
  for (const auto& d : deadlines) EXPECT_EQ(DoDeadline(d.requested, d.configured), d.want);
}

}  // namespace
}  // namespace vesk::server
