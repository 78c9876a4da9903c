// The fixture of the archive and delete tests: a running service with one
// fake Claude Code provider, the shelf's delay scaled to 200 ms.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "server/testing.h"

namespace vesk::server::testing {

class SessionOpsTest : public ServiceTest {
 protected:
  SessionOpsTest() : tick_("VESK_TEST_TICK", "25") {}

  void SetUp() override {
    ServiceTest::SetUp();
    fake_ = AddProvider("claude", "Claude Code");
    Start();
  }

  // A listed session titled "t-<id>", newer than every earlier one.
  void Listed(const std::string& id, std::string parent = {}, double archived = 0, std::string with = {},
              std::string agent = "claude") {
    AddSession(id, {.title = "t-" + id, .workspace = "/tmp/w/" + id, .parent = std::move(parent),
                    .added = static_cast<double>(start_ + ++added_), .archived = archived,
                    .with = std::move(with), .agent = std::move(agent)});
  }
  Answer Act(std::string_view id, std::string_view action, std::string_view body = "{}") {
    return Call("POST", fmt::format("/api/sessions/{}/{}", id, action), body);
  }
  sessions::Entry Entry(std::string_view id) { return state().list->Get(id).value_or(sessions::Entry{}); }
  // The sessions the fake received `op` for, in order.
  std::vector<std::string> SessionsOf(std::string_view op) {
    std::vector<std::string> out;
    for (const fakes::Call& c : fake_->CallsOf(op)) out.push_back(c.session);
    return out;
  }
  // Rows as the service sees them now.
  void Refresh() {
    Invalidate(state());
    (void)Overview();
  }
  static std::string Text(const jsx::Value& v) { return jsx::Marshal(v).value_or("?"); }

  testkit::ScopedEnv tick_;
  std::shared_ptr<fakes::FakeProvider> fake_;
  int added_ = 0;
  const int64_t start_ = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch()).count();
};

}  // namespace vesk::server::testing
