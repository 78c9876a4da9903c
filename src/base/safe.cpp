/*
 * Runs a callable and turns an escaping exception into one log line instead of passing it on.
 */
#include "base/safe.h"

#include <exception>

#include "base/log.h"

namespace vesk {

void Safe(std::string_view name, const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    Logf("{}出错：{}", name, e.what());
  } catch (...) {
    Logf("{}出错：{}", name, "未知错误");
  }
}

}  // namespace vesk
