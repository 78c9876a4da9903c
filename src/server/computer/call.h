// What every desktop handler starts with: the manager check and a scope for
// the manager's calls that ends with the request or its own deadline.
#pragma once

#include <chrono>
#include <string_view>

#include "computer/scope.h"
#include "server/computer/part.h"
#include "server/core/routes.h"

namespace vesk::server {

inline constexpr std::string_view kNoComputer = "远程电脑未初始化";

// 503 "远程电脑未初始化" without a manager.
inline bool NeedComputer(ComputerPart& s, ReqCtx& c) {
  if (s.computer) return true;
  c.x.Fail(503, kNoComputer);
  return false;
}

class CallScope {
 public:
  CallScope(const ReqCtx& c, std::chrono::nanoseconds d)
      : linked_(computer::Scope(), c.x.r.gone),
        timed_(linked_.scope(), std::chrono::duration_cast<computer::Scope::Clock::duration>(d)) {}
  operator const computer::Scope&() const { return timed_.scope(); }  // NOLINT: used where a scope is

 private:
  computer::LinkedScope linked_;
  computer::TimedScope timed_;
};

}  // namespace vesk::server
