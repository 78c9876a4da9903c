// What the desktop-control benchmarks share: a manager on the fake helper
// over its socket, already connected, whose power driver holds nothing (a
// benchmark must not keep the machine awake).
#pragma once

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "computer/manager.h"
#include "support/fake_helper/fake_helper.h"

namespace vesk::bench {

class NoPower final : public osutil::PowerDriver {
 public:
  Status Acquire() override { return {}; }
  Status Release() override { return {}; }
  Status Close() override { return {}; }
};

struct HelperRig {
  std::unique_ptr<testsupport::FakeHelper> fake;
  std::unique_ptr<computer::Manager> manager;
  computer::Manager::connected conn;
};

// The fake helper in `home` and a manager connected to it within `wait`;
// none (the cause printed) when either fails. `beforeConnect` runs on the
// started fake, to script it before the manager's first call.
template <class Fn>
std::optional<HelperRig> StartHelperRig(const std::string& home, std::chrono::seconds wait, Fn&& beforeConnect) {
  auto fake = testsupport::FakeHelper::Start(home);
  if (!fake) {
    std::fprintf(stderr, "fake helper: %s\n", fake.error().message.c_str());
    return std::nullopt;
  }
  if (!beforeConnect(**fake)) return std::nullopt;
  auto m = computer::New({.home = home,
                          .helper = computer::HelperProgram(testsupport::FakeHelper::Program()),
                          .power = osutil::NewPowerGuardWith(std::make_unique<NoPower>())});
  auto c = m->ensureClient(computer::Scope().WithTimeout(wait).first, false);
  if (!c) {
    std::fprintf(stderr, "connect: %s\n", c.error().Text().c_str());
    return std::nullopt;
  }
  return HelperRig{std::move(*fake), std::move(m), std::move(*c)};
}

inline std::optional<HelperRig> StartHelperRig(const std::string& home, std::chrono::seconds wait) {
  return StartHelperRig(home, wait, [](testsupport::FakeHelper&) { return true; });
}

}  // namespace vesk::bench
