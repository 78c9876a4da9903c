// The browser words' batch grammar, page-expression options and viewport
// line as tables.
#include <gtest/gtest.h>

#include "cli/browser.h"

namespace vesk::cli {
namespace {

namespace bap = browserapi;

// Checks the parsers and text builders of the browser commands without a service or a browser.
// Batch cases go through parseBatchInput and are compared as compact JSON, made here, so a row
// shows which members a step carries and which are left out. The eval and viewport parts call
// their helpers directly with words or plain values. In the tables a success and an error share
// one expected text, and the loop tells them apart by the result.
std::string stepsJSON(const std::vector<bap::BatchStep>& steps) {
  jsx::List list;
  for (const auto& s : steps) list.push_back(bap::ToJSON(s));
  return marshalJSONNoEscape(jsx::Value(std::move(list)), false);
}

// Covers the three input shapes, the aliases, the quoting rules and the refusals of each command.
// The wanted error texts include the line number, which also pins that counting starts at 1.
TEST(BrowserBatch, Input) {
  struct Case {
    std::string text;
    std::string want;  // the steps as JSON, or the error
  };
  // The `fill` row shows the quoting in one line: quoted and bare pieces that touch form one word,
  // an escaped blank does not split, single quotes keep the backslash, and a backslash in double
  // quotes leaves just the next character. The three words `abc de f`, `g\h` and `n` are then
  // joined with blanks.
  const std::vector<Case> cases = {
      {R"([{"action":"click","target":"#ok","bogus":1}])", R"([{"action":"click","target":"#ok"}])"},
      {R"({"steps":[{"action":"press","key":"Enter"}]})", R"([{"action":"press","key":"Enter"}])"},
      {"{\"action\":\"press\",\"key\":\"Enter\"}\ngoto a.test", R"([{"action":"press","key":"Enter"},{"action":"goto","url":"a.test"}])"},
      {"{\"steps\":[]}", R"([{"action":""}])"},  // not a batch object: one step of no known member
      {"goto https://a\r\n# c\n// d\n\nclick 3", R"([{"action":"goto","url":"https://a"},{"action":"click","target":"3"}])"},
      {"type \"hello world\" --enter", R"([{"action":"type","text":"hello world","enter":true}])"},
      {"click \"#a b\"", R"([{"action":"click","target":"#a b"}])"},
      {"fill ab\"c d\"e\\ f 'g\\h' \"\\n\"", R"([{"action":"type","text":"abc de f g\\h n"}])"},
      {"type \"\" x", R"([{"action":"type","text":" x"}])"},
      {"snap\ntype \"open", "批处理第 2 行解析失败：存在未闭合的引号或转义符"},
      {"type ab\\", "批处理第 1 行解析失败：存在未闭合的引号或转义符"},
      {"eval --tab 2 document.title", R"([{"action":"eval","tab":"2","expr":"document.title"}])"},
      {"js --tab='3'  a  +  b ", R"([{"action":"eval","tab":"3","expr":"a  +  b"}])"},
      {"eval -- --x", R"([{"action":"eval","expr":"--x"}])"},
      {"eval --tab", "批处理第 1 行解析失败：eval 选项 --tab 缺少参数值"},
      {"eval --tab 1", "批处理第 1 行解析失败：eval 缺少表达式"},
      {"sleep 300ms", R"([{"action":"sleep","duration":"300ms"}])"},
      {"sleep", "批处理第 1 行解析失败：sleep 缺少时长参数（如 300ms）"},
      {"snapshot\nShot a.png", "批处理第 2 行解析失败：不支持的批处理命令「Shot」"},
      {"open x", "批处理第 1 行解析失败：不支持的批处理命令「open」"},
      {"scroll Down", R"([{"action":"scroll","dir":"Down","delta":600}])"},
      {"scroll down -1", "批处理第 1 行解析失败：scroll 像素必须为正数"},
      {"scroll", "批处理第 1 行解析失败：scroll 缺少方向参数"},
      {"press", "批处理第 1 行解析失败：press 缺少按键参数"},
      {"goto --tab 1", "批处理第 1 行解析失败：goto 缺少目标网址"},
      {"back --tab 2\nnav --url u", R"([{"action":"back","tab":"2"},{"action":"goto","url":"u"}])"},
      {"dialog OK --text hi\ndialog no\nalert", R"([{"action":"dialog","text":"hi","mode":"accept","accept":true},)"
                                               R"({"action":"dialog","mode":"dismiss","accept":false},{"action":"dialog","mode":"status"}])"},
      {"dialog Maybe", "批处理第 1 行解析失败：dialog 不支持的操作「maybe」（可选 accept / dismiss / status）"},
      {"snapshot --max 0", "批处理第 1 行解析失败：snapshot --max 必须为正整数"},
      {"viewport 390x844 --mobile\nviewport --auto\nviewport --desktop",
       R"([{"action":"viewport","width":390,"height":844,"mobile":true},{"action":"viewport","auto":true},)"
       R"({"action":"viewport","preset":"desktop"}])"},
      {"click 1 --json", "批处理第 1 行解析失败：未知选项 --json\n正确用法：" + std::string(browserUsage("click"))},
      {"click 10 20 --right\nwait --text= --timeout 2s",
       // An empty text is an empty member of the step, left out.
       R"([{"action":"click","target":"10,20","right":true},{"action":"wait","timeout":"2s"}])"},
      {"[]", "批处理步骤数组不能为空"},
      {"[{", "解析批处理 JSON 数组失败："},
      {"  \n ", "批处理输入为空，请传入 JSON 数组或简洁命令行"},
      {"# only\n", "批处理未解析到任何有效步骤"},
  };
  for (const Case& c : cases) {
    // Names the input in a failure message, as all rows share the same assertions.
    SCOPED_TRACE(c.text);
    auto steps = parseBatchInput(c.text);
    if (!steps) {
      // A wanted text ending in the full-width colon is a prefix: what follows comes from the JSON
      // reader, and its wording is not pinned here.
      if (c.want.ends_with("：")) {
        EXPECT_TRUE(steps.error().message.starts_with(c.want)) << steps.error().message;
      } else {
        EXPECT_EQ(steps.error().message, c.want);
      }
      continue;
    }
    // A row that wants an error but parses fails here too, since its steps are compared with the
    // error text.
    EXPECT_EQ(stepsJSON(*steps), c.want);
  }
}

TEST(BrowserBatch, EvalWordsAndSummaries) {
  // One word for each way to pass: a single character, each kind of first character, and a sign or
  // blank further in.
  for (std::string_view t : {"x", "$a", "-1", "9", "Foo", "_x", "a.b", "f()", "a=1", "a b"})
    EXPECT_TRUE(looksLikeJSFlagToken(t)) << t;
  // Plain lower-case words, also with digits or a hyphen, must stay refusable as mistyped options.
  for (std::string_view t : {"foo", "tab2", "", "kebab-case"}) EXPECT_FALSE(looksLikeJSFlagToken(t)) << t;
  // Mixes real options with words that merely look like them. The last --tab comes after "--", so
  // it belongs to the expression and must not replace the value 1.
  auto f = parseEvalFlags(std::vector<std::string>{"--tab=1", "--foo.bar", "--raw", "--x=1", "--", "--tab"});
  ASSERT_TRUE(f) << f.error().message;
  EXPECT_EQ(f->value("tab"), "1");
  EXPECT_TRUE(f->on("raw"));
  EXPECT_EQ(f->words, (std::vector<std::string>{"--foo.bar", "--x=1", "--tab"}));
  auto bad = parseEvalFlags(std::vector<std::string>{"--foo"});
  ASSERT_FALSE(bad);
  // Compares the start alone, since the message goes on with the hint and the usage.
  EXPECT_TRUE(bad.error().message.starts_with("未知选项 --foo（若 JS 表达式以 -- 开头")) << bad.error().message;

  // Dereferences the decoded value at once, so the texts passed in must be valid JSON.
  auto obj = [](std::string_view j) { return *jsx::Decode(j); };
  // The keys come out sorted, and < > & stay as they are instead of turning into escapes.
  EXPECT_EQ(summarizeBatchEvalResult(obj(R"({"value":{"b":"<&>","a":1}})")), R"({"a":1,"b":"<&>"})");
  EXPECT_EQ(summarizeBatchEvalResult(obj(R"({"value":null})")), "null");
  // An object without a value member and a bare string both give "", unlike the null above, which
  // is a value.
  EXPECT_EQ(summarizeBatchEvalResult(obj(R"({"other":1})")), "");
  EXPECT_EQ(summarizeBatchEvalResult(obj(R"("text")")), "");
  // As JSON this is 202 characters with its quotes. The cut at 160 keeps the opening quote and 159
  // letters and loses the closing quote.
  const std::string longText = "\"" + std::string(200, 'a') + "\"";
  EXPECT_EQ(summarizeBatchEvalResult(obj(R"({"value":)" + longText + "}")), "\"" + std::string(159, 'a') + "…");
}

// Two tables: the printed state line, then the request body built from options.
TEST(BrowserViewport, Lines) {
  struct Case {
    int w, h;
    bool mobile;
    std::string mode;
    bool automatic, query;
    double dpr;
    std::string want;
  };
  // The rows with mode "custom" reach the choice by shape, including the square one. The 900×600
  // row has mobile false and still reads as a phone on its side, so the mode goes before the flag.
  for (const Case& c : std::vector<Case>{
           {1280, 800, false, "desktop", false, true, 1, "当前视口：1280×800（桌面模式，DPR 1）"},
           {390, 844, true, "mobile", false, false, 3, "已切换视口：390×844（手机竖屏，DPR 3）"},
           {844, 390, true, "custom", false, false, 1.5, "已切换视口：844×390（手机横屏，DPR 1.5）"},
           {400, 400, true, "custom", false, true, 2, "当前视口：400×400（手机竖屏，DPR 2）"},
           {900, 600, false, "landscape", false, true, 2, "当前视口：900×600（手机横屏，DPR 2）"},
           {1000, 700, false, "auto", true, true, 1.25, "当前视口：1000×700（自适应，DPR 1.25）"},
           {1000, 700, false, "auto", true, false, 1, "已恢复自适应视口（当前 1000×700）"},
       }) {
    EXPECT_EQ(formatViewportState(c.w, c.h, c.mobile, c.mode, c.automatic, false, c.query, c.dpr), c.want);
  }
  // Includes json, which buildViewportPayload does not read, next to the options it does.
  static constexpr std::string_view kValues[] = {"dpr"};
  static constexpr std::string_view kSwitches[] = {"desktop", "mobile", "landscape", "auto", "json"};
  struct Body {
    std::vector<std::string> args;
    std::string want;
  };
  // An empty wanted text stands for a refusal whose wording belongs to the size reader; 50x50 is
  // such a size.
  for (const Body& b : std::vector<Body>{
           {{}, std::string(R"({"action":"viewport"})") + " query"},
           {{"--mobile", "--auto"}, "--desktop、--mobile、--landscape、--auto 互斥，请仅指定一项"},
           {{"1x1", "2x2"}, "参数过多\n正确用法：" + std::string(browserUsage("viewport"))},
           {{"50x50"}, ""},
           {{"--dpr", "1.5"}, "指定 --dpr 时需同时提供分辨率（如 1280x800）或预设（--desktop / --mobile / --landscape）"},
           {{"1280x800", "--landscape", "--dpr", "2"}, R"({"action":"viewport","dpr":2,"width":1280,"height":800,"mobile":true})"},
       }) {
    SCOPED_TRACE(testing::PrintToString(b.args));
    auto f = parseBrowserFlags(b.args, kValues, kSwitches);
    // Stops at a parse failure, because the payload is built from the dereferenced options below.
    ASSERT_TRUE(f);
    auto p = buildViewportPayload(*f);
    if (b.want.empty()) {
      EXPECT_FALSE(p) << "the size reader's refusal";
      continue;
    }
    // The suffix makes the query flag visible in the compared text, since the body alone does not
    // carry it.
    EXPECT_EQ(p ? marshalJSONNoEscape(jsx::Value(p->body), false) + (p->queryOnly ? " query" : "") : p.error().message,
              b.want);
  }
}

}  // namespace
}  // namespace vesk::cli
