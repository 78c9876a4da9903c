// The two word tests of desktop control that run on every snapshot and goal:
// `DetectHighRiskAction` over the 160 elements of one interactive snapshot
// (target: at most 100 µs for all of them) and `MatchInstant` on 20 typical
// goals (target: at most 10 µs each). The snapshot is a chat window's, read
// from its JSON form as the helper sends it; its labels mix Chinese and
// English, buttons and text fields, safe and risky words.
//
//   filter_bench [rounds=20000]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "computer/instant.h"
#include "computerapi/actions.h"
#include "computerapi/parse.h"
#include "jsx/jsx.h"
#include "timing.h"

namespace {

using namespace vesk;

// 160 elements of a chat client's window: a sidebar of conversations, a
// message list, a toolbar and the composer.
std::string SnapshotJSON() {
  struct Kind {
    const char* role;
    const char* title;
    const char* description;
  };
  const Kind kinds[] = {
      {"AXButton", "发送", ""},           {"AXButton", "", "表情"},          {"AXButton", "文件", ""},
      {"AXStaticText", "张三：明天发送报告", ""}, {"AXTextArea", "", "输入消息"}, {"AXButton", "Send", ""},
      {"AXButton", "Reply", ""},          {"AXButton", "Forward", ""},       {"AXButton", "删除聊天", ""},
      {"AXRow", "产品讨论群", "未读 3"},  {"AXButton", "已发送", ""},        {"AXLink", "查看更多", ""},
      {"AXButton", "Settings", ""},       {"AXCheckBox", "免打扰", ""},      {"AXButton", "Pay Now", ""},
      {"AXButton", "转账记录", ""},       {"AXMenuItem", "Move to Trash", ""}, {"AXButton", "Restart later", ""},
      {"AXRow", "Design review notes for the next release", ""},           {"AXImage", "", "头像"},
  };
  std::string out = R"({"snapshotId":"snap-bench","appName":"微信","pid":4242,"windowId":7,"windowTitle":"产品讨论群",)"
                    R"("bounds":[0,25,1280,775],"elements":[)";
  for (int i = 0; i < 160; ++i) {
    const Kind& k = kinds[i % std::size(kinds)];
    if (i > 0) out += ",";
    out += fmt::format(R"({{"ref":"@e{}","index":{},"role":"{}","title":"{}","description":"{}","enabled":true,)"
                       R"("x":{},"y":{},"width":80,"height":24}})",
                       i + 1, i + 1, k.role, k.title, k.description, (i % 8) * 90, 40 + (i / 8) * 30);
  }
  return out + "]}";
}

const char* const kGoals[] = {
    "往下滚",           "下一页",        "page down",       "scroll down 3",     "继续滚",
    "再滚一点",         "撤销",          "按回车",          "放大",              "切到下个标签",
    "刷新",             "后退",          "new tab",         "打开微信",          "open Visual Studio Code",
    "点击右上角保存按钮", "在搜索框输入天气然后回车", "把窗口最大化",  "关闭这个弹窗。",    "select all",
};

}  // namespace

int main(int argc, char** argv) {
  const long rounds = argc > 1 ? std::atol(argv[1]) : 20000;
  auto snap = computerapi::ParseJSON<computerapi::SnapResult>(SnapshotJSON());
  if (!snap || snap->Elements.size() != 160) {
    std::fprintf(stderr, "fixture: %s\n", snap ? "wrong size" : snap.error().message.c_str());
    return 1;
  }

  // The snapshot filter's label: the first of title and description that is not blank.
  std::vector<double> filterUs;
  int risky = 0;
  for (long r = 0; r < rounds; ++r) {
    int n = 0;
    const auto start = bench::Clock::now();
    for (const auto& e : snap->Elements) {
      const std::string& label = !jsx::Trim(e.Title).empty() ? e.Title : e.Description;
      n += computerapi::DetectHighRiskAction(e.Role, jsx::Trim(label)).high ? 1 : 0;
    }
    filterUs.push_back(bench::msSince(start) * 1000);
    risky = n;
  }
  fmt::print("DetectHighRiskAction, 160 elements ({} high-risk): median {:.1f} µs per snapshot (target ≤ 100 µs)\n",
             risky, bench::median(filterUs));

  computer::InstantTracker tracker;
  tracker.RecordScroll("down", "微信", 420);
  std::vector<std::vector<double>> perGoal(std::size(kGoals));
  int matched = 0;
  for (long r = 0; r < rounds / 10 + 1; ++r) {
    int n = 0;
    for (size_t i = 0; i < std::size(kGoals); ++i) {
      const auto start = bench::Clock::now();
      auto m = computer::MatchInstant(kGoals[i], "", "Google Chrome", "com.google.Chrome", &tracker);
      perGoal[i].push_back(bench::msSince(start) * 1000);
      n += m ? 1 : 0;
    }
    matched = n;
  }
  double worst = 0;
  size_t worstGoal = 0;
  std::vector<double> medians;
  for (size_t i = 0; i < perGoal.size(); ++i) {
    medians.push_back(bench::median(perGoal[i]));
    if (medians.back() > worst) {
      worst = medians.back();
      worstGoal = i;
    }
  }
  fmt::print("MatchInstant, {} typical goals ({} matched): median {:.2f} µs per goal, slowest goal {:.2f} µs "
             "(\"{}\") (target ≤ 10 µs)\n",
             std::size(kGoals), matched, bench::median(medians), worst, kGoals[worstGoal]);
  return 0;
}
