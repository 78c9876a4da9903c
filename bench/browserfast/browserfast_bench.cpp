// The text work of one goal-run cycle: `BuildSnapshotDiff` of two
// 300-element snapshots of a shop's list page where a tenth of the elements
// changed (target: at most 1 ms), `CheckPageSafety` on one of them (target:
// at most 100 µs) and `ParseBrowserFastActionLine` over a typical answer's
// lines (target: at most 2 µs a line).
//
//   browserfast_bench [rounds=2000]
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "browserfast/fast_actions.h"
#include "browserfast/fast_diff.h"
#include "browserfast/fast_guard.h"
#include "timing.h"

namespace {

using namespace vesk;

// Builds the same 300-element page on each call, so two results differ only through `changed`. For
// the elements it is a switch: a positive value alters every tenth one. For the text it is a
// number added to each price.
browserapi::SnapshotResult listPage(int changed) {
  browserapi::SnapshotResult s{.targetId = "T", .title = "运动鞋 - 商品列表", .url = "https://shop.test/list?page=2",
                               .viewport = {1280, 840}};
  for (int i = 1; i <= 300; ++i) {
    browserapi::SnapshotElement e{.index = i, .x = 100.0 + (i % 4) * 300, .y = 40.0 * i, .width = 120, .height = 28};
    switch (i % 3) {
      case 0:
        e.tag = "a";
        e.text = fmt::format("商品 {} 轻便透气跑步鞋 男女同款", i);
        e.href = fmt::format("https://shop.test/item/{}", i);
        break;
      case 1:
        e.tag = "button";
        e.text = "加入购物车";
        break;
      default:
        e.tag = "input";
        e.type = "number";
        e.placeholder = "数量";
        e.value = "1";
    }
    // This hits 30 of the 300 elements, links and buttons as well as inputs. Element 30, a link,
    // gains the value "2" and moves from y 1200 to 1260, so a changed element differs in both
    // content and position.
    if (i % 10 == 0 && changed > 0) e.value = "2", e.y += 60;
    s.elements.push_back(std::move(e));
  }
  for (int i = 0; i < 40; ++i) s.text += fmt::format("第 {} 行商品说明与价格 ¥{}\n", i, 100 + i + changed);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const long rounds = argc > 1 ? std::atol(argv[1]) : 2000;
  const auto before = listPage(0), after = listPage(1);

  std::vector<double> diffUs, guardUs;
  size_t bytes = 0;
  for (long r = 0; r < rounds; ++r) {
    auto start = bench::Clock::now();
    auto d = browserfast::BuildSnapshotDiff(before, after);
    // `msSince` gives milliseconds, hence the factor 1000. `d` is still alive here, so its
    // destruction is not timed.
    diffUs.push_back(bench::msSince(start) * 1000);
    bytes = d.Text.size();
    start = bench::Clock::now();
    auto v = browserfast::CheckPageSafety(after);
    guardUs.push_back(bench::msSince(start) * 1000);
    // The page is meant to pass the guard; a refusal ends the run with status 1 before any figure
    // is printed.
    if (v.refuse) return 1;
  }
  fmt::print("BuildSnapshotDiff, 300 elements each ({} bytes out): median {:.1f} µs (target ≤ 1000 µs)\n", bytes,
             bench::median(diffUs));
  fmt::print("CheckPageSafety, 300 elements: median {:.1f} µs (target ≤ 100 µs)\n", bench::median(guardUs));

  const std::vector<std::string> lines = {"1. click [12]", R"(type 3 "hello world" --enter)", "- scroll down 600",
                                          "`wait 2s`", R"(done "已提交表单")", "我先看一下页面", "press Enter",
                                          "goto https://shop.test/cart"};
  std::vector<double> lineUs;
  int parsed = 0;
  for (long r = 0; r < rounds * 10; ++r) {
    const auto start = bench::Clock::now();
    int n = 0;
    for (const auto& l : lines) n += browserfast::ParseBrowserFastActionLine(l) ? 1 : 0;
    // One sample is a pass over all eight lines divided by eight, because a single line is very
    // short to time: a pass of 8 µs counts as 1 µs a line.
    lineUs.push_back(bench::msSince(start) * 1000 / lines.size());
    parsed = n;
  }
  fmt::print("ParseBrowserFastActionLine, {} lines ({} actions): median {:.2f} µs a line (target ≤ 2 µs)\n",
             lines.size(), parsed, bench::median(lineUs));
  return 0;
}
