#include "browser/instant.h"

#include <re2/re2.h>

namespace vesk::browser {

const re2::RE2& scrollCommandPattern() {
  static const re2::RE2 re(R"((?i)^scroll\s+(down|up|left|right)(?:\s+(\d+))?$)");
  return re;
}

const re2::RE2& openCommandPattern() {
  static const re2::RE2 re(R"((?i)^(?:打开|访问|前往|跳转到|跳转|goto|open|navigate(?:\s+to)?)\s+(https?://\S+)$)");
  return re;
}

const re2::RE2& compoundGoalPattern() {
  static const re2::RE2 re(R"((?i)(?:然后|并且|并点|并搜|再点|搜索|输入|发送|点击|填|写|提取|查询|查看|\band\b|\bthen\b|,|，|。|;))");
  return re;
}

}  // namespace vesk::browser
