/*
 * Captures log lines through a temporary sink and checks which of three tasks leave one.
 */
#include "base/safe.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"

namespace vesk {
namespace {

TEST(Safe, LogsWhatEscapesAndReturns) {
  std::vector<std::string> lines;
  SetLogSink([&](std::string_view line) { lines.emplace_back(line); });
  bool ran = false;
  Safe("安静", [&] { ran = true; });
  Safe("读配置", [] { throw std::runtime_error("坏了"); });
  Safe("看状态栏", [] { throw 7; });
  // The sink refers to the local vector, so it is removed before that goes.
  SetLogSink({});
  EXPECT_TRUE(ran);
  EXPECT_EQ(lines, (std::vector<std::string>{"读配置出错：坏了", "看状态栏出错：未知错误"}));
}

}  // namespace
}  // namespace vesk
