// The command entry of the real binary: help, unknown words, the desktop
// shell's usage and the words that run before config.json is read.
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/vesk_cli.h"

namespace vesk {
namespace {

using ::testing::Contains;

// Starts the built binary once per command line and compares stdout, stderr and exit code with
// literal text. The parameter decides what SetUp leaves in the home folder before the first run,
// so both tests see the same expectations with and without a config file. One test covers refused
// words, the other takes the bare command's output as the reference for the help text and then
// checks its layout line by line.
const std::string kAppUsage =
    "用法：vesk _app setup [--take-over] [--remote] | code | pair [screen|copy] | presence on|off | "
    "update check|install --from <下载页>\n";
const std::string kLid = "当前系统不支持合盖保持运行和远程解锁\n";
const std::string kModelHint = "启动 Vesk 服务后，运行 vesk models 查看已接入的 Agent、模型和推理强度。";

std::string unknown(const std::string& word) { return "没有「" + word + "」这个命令，运行 vesk 查看用法\n"; }

// getline drops the line break and adds no element after a final one, so "a\n\nb\n" gives "a", "",
// "b". A missing last break would go unseen here and needs its own check.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Every case runs twice: without config.json and with a broken one, which
// none of these words may notice.
class EntryTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // The temporary stream closes at the end of the statement, so the unclosed object is on disk
    // before a run starts.
    if (GetParam()) std::ofstream(cli_.Home() + "/config.json") << "{\"port\": 80";
  }
  e2e::VeskCli cli_;
};

TEST_P(EntryTest, Words) {
  struct Case {
    std::vector<std::string> args;
    std::string out, err;
    int code;
  };
  // The two internal words differ in stream: _app prints its usage to stderr, _power-helper its
  // message to stdout, both with code 1. The row with "setup" in second place shows that only the
  // word right after _app counts.
  const Case cases[] = {
      {{"Help"}, "", unknown("Help"), 1},
      {{"-help"}, "", unknown("-help"), 1},
      {{"frobnicate", "--x"}, "", unknown("frobnicate"), 1},
      {{"_app"}, "", kAppUsage, 1},
      {{"_app", "bogus", "setup"}, "", kAppUsage, 1},
      {{"_app", "Setup"}, "", kAppUsage, 1},
      {{"_power-helper", "--uid", "1000", "--socket", "/run/vesk/helper.sock"}, kLid, "", 1},
      {{"_power-helper", "--socket", "/x", "--uid"}, kLid, "", 1},
      {{"_power-helper"}, kLid, "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto r = cli_.Run(c.args);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->out, c.out);
    EXPECT_EQ(r->err, c.err);
    EXPECT_EQ(r->code, c.code);
  }
}

TEST_P(EntryTest, Help) {
  auto first = cli_.Run({});
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_EQ(first->code, 0);
  EXPECT_EQ(first->err, "");
  for (const char* word : {"help", "-h", "--help"}) {
    SCOPED_TRACE(word);
    auto r = cli_.Run({word});
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->code, 0);
    EXPECT_EQ(r->err, "");
    EXPECT_EQ(r->out, first->out);
  }

  // The usage text: 57 lines and a line break, then the model hint.
  std::vector<std::string> got = lines(first->out);
  // Fatal, because the fixed indexes below need all 58 lines: 57 of usage plus the hint.
  ASSERT_EQ(got.size(), 58u) << first->out;
  EXPECT_EQ(first->out.back(), '\n');
  EXPECT_EQ(got.front(), "Vesk 的服务开关和本机命令行。");
  EXPECT_EQ(got[1], "  vesk start      在后台启动（已配置远程服务时自动连接隧道）");
  EXPECT_EQ(got.back(), kModelHint);
  EXPECT_EQ(got[52], "");  // the relay paragraph follows an empty line
  // Covers indexes 1 to 51, between the heading and the empty line at 52. An 18-space indent marks
  // the continuation of an entry.
  for (size_t i = 1; i < 52; ++i) {
    SCOPED_TRACE(got[i]);
    EXPECT_TRUE(got[i].starts_with("  vesk ") || got[i].starts_with(std::string(18, ' ')));
    EXPECT_NE(got[i].back(), ' ');
  }
  for (const char* line : {
           "  vesk install-skill  装上 skill「vesk」，Claude 就会用上面这几个命令开会话、和别的会话说话",
           "  vesk stop       停止",
           "  vesk status     查看本机服务、远程服务和开机自启的状态",
           "  vesk log        看最近的日志",
           "  vesk install    装成开机自启：登录后自动启动，意外退出自动重启；装上 Claude Code 插件 "
           "vesk-status，会话状态当场报给服务；",
           "                  Claude Code 的状态栏经过 vesk，记下订阅额度，原来的状态栏照常显示",
           "  vesk uninstall  取消开机自启并停止，卸掉插件，状态栏还原",
           "  vesk serve      在前台运行服务（不连隧道），Ctrl-C 停止",
       }) {
    EXPECT_THAT(got, Contains(line));
  }
  // The client's entries, in order; the internal words stay out of the help.
  size_t at = 0;
  // The position never moves back, which is what proves the order. It stays on a matched line, so
  // a following prefix may match that same line. One absent entry runs it to the end and fails the
  // later ones too.
  for (const char* synopsis : {"vesk devices", "vesk revoke <设备>", "vesk hosts", "vesk join <配对信息>",
                               "vesk relay", "vesk sessions [--all", "vesk group list", "vesk models",
                               "vesk new <文件夹>", "vesk send <会话>", "vesk unarchive <会话>",
                               "vesk browser open", "vesk voice hotwords", "vesk install-skill", "vesk update",
                               "vesk update install", "vesk stop", "vesk status", "vesk doctor", "vesk log",
                               "vesk install ", "vesk uninstall", "vesk serve"}) {
    SCOPED_TRACE(synopsis);
    std::string prefix = std::string("  ") + synopsis;
    while (at < got.size() && !got[at].starts_with(prefix)) ++at;
    EXPECT_LT(at, got.size());
  }
  for (const char* hidden : {"relay-admin", "_code", "_pair", "_presence", "_app", "_daemon", "_release"}) {
    EXPECT_EQ(first->out.find(hidden), std::string::npos) << hidden;
  }
}

INSTANTIATE_TEST_SUITE_P(Config, EntryTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "BrokenConfig" : "NoConfig"; });

}  // namespace
}  // namespace vesk
