// What the manager's tests share: a manager on a temporary home with a
// hand-driven clock, a scripted DevTools port to connect it to, and the
// frames and lines it produced.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "browser/manager.h"
#include "browser/manager_impl.h"
#include "computer/testing.h"
#include "jsx/jsx.h"
#include "support/fake_cdp.h"
#include "testkit/testkit.h"

namespace vesk::browser::testing {

using namespace std::chrono_literals;

struct Target {
  std::string id;
  std::string title;
  std::string url = "about:blank";
  std::string type = "page";
};

inline std::string targetsJSON(const std::vector<Target>& ts) {
  jsx::List list;
  for (const auto& t : ts) {
    list.push_back(jsx::Obj({{"targetId", t.id}, {"type", t.type}, {"title", t.title}, {"url", t.url},
                             {"attached", false}}));
  }
  return jsx::Marshal(jsx::Obj({{"targetInfos", std::move(list)}})).value();
}

// One frame the manager sent: its method, session and parameters.
struct Sent {
  std::string method;
  std::string sessionId;
  jsx::Value params;
};

inline std::vector<Sent> sentFrames(testsupport::FakeCDP& fake) {
  std::vector<Sent> out;
  for (const auto& raw : fake.Received()) {
    auto v = jsx::Decode(raw);
    if (!v) continue;
    out.push_back({jsx::Str(jsx::Get(*v, "method")), jsx::Str(jsx::Get(*v, "sessionId")), jsx::Get(*v, "params")});
  }
  return out;
}

inline std::vector<Sent> sentOf(testsupport::FakeCDP& fake, std::string_view method) {
  std::vector<Sent> out;
  for (auto& s : sentFrames(fake))
    if (s.method == method) out.push_back(std::move(s));
  return out;
}

// Polls `done` for up to `within` (the manager's own tasks run on threads).
template <class F>
bool eventually(F done, std::chrono::milliseconds within = 5s) {
  const auto until = std::chrono::steady_clock::now() + within;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// The lines a manager logged.
class Lines {
 public:
  std::function<void(std::string_view)> sink() {
    return [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    };
  }
  std::vector<std::string> all() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  bool has(std::string_view part) const {
    std::lock_guard lock(mu_);
    for (const auto& l : lines_)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// The live view's calls the core makes, counted.
class RecordingLive : public LiveView {
 public:
  void markSharpNavigating(std::string_view session) override { add("mark " + std::string(session)); }
  void clearSharpNavigating(std::string_view session) override { add("clear " + std::string(session)); }
  void syncWindowStreamConfig() override { add("sync"); }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  int count(std::string_view call) const {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count(calls_.begin(), calls_.end(), call));
  }

 private:
  void add(std::string c) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(c));
  }
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

// A manager on a temporary home with a fake clock, and a scripted browser
// with one blank tab. Headless and with no outside endpoint unless a test
// says otherwise.
class Rig {
 public:
  Rig() {
    env.Set("VESK_BROWSER_CDP_WS", nullptr);
    env.Set("VESK_BROWSER_HEADLESS", "1");
    fake = testsupport::FakeCDP::Start().value();
    fake->Script("Target.getTargets", {.result = targetsJSON({{.id = "T1"}})});
    fake->Script("Target.attachToTarget", {.result = R"({"sessionId":"S1"})"});
    fake->Script("Target.createTarget", {.result = R"({"targetId":"T9"})"});
  }

  Options options() {
    Options o{.home = home.path(), .log = lines.sink()};
    o.tuning.timers = clock;
    o.idleNow = [c = clock] { return c->Now(); };
    return o;
  }
  Manager& start(Options o) {
    m = Manager::New(std::move(o));
    return *m;
  }
  Manager& start() { return start(options()); }
  Manager::Impl& in() { return internals(*m); }

  // Connects to the scripted browser as an outside one.
  Outcome connectCDP(std::string sessionID = "") {
    return m->Connect(vesk::Ctx::Background().WithTimeout(10s),
                      {.endpoint = fake->WSURL(), .sessionID = std::move(sessionID)});
  }

  // Sends a DevTools event from the browser (`sessionId` empty: browser
  // level) and waits until the manager has handled it: a reply sent after
  // it comes back only once the reader is past it.
  void event(std::string_view method, std::string_view params, std::string_view sessionId = "") {
    std::string frame = fmt::format(R"({{"method":"{}","params":{})", method, params);
    if (!sessionId.empty()) frame += fmt::format(R"(,"sessionId":"{}")", sessionId);
    fake->Push(frame + "}");
    settle();
  }
  void settle() {
    ClientPtr c;
    {
      std::lock_guard lock(in().mu);
      c = in().client;
    }
    if (c) (void)c->Call(vesk::Ctx::Background().WithTimeout(5s), "", "Vesk.settle");
  }
  // A tab the browser reports as open.
  static std::string targetInfo(const Target& t, std::string_view opener = "") {
    auto o = jsx::Obj({{"targetId", t.id}, {"type", t.type}, {"title", t.title}, {"url", t.url},
                       {"attached", false}});
    if (!opener.empty()) o->Set("openerId", opener);
    return jsx::Marshal(jsx::Obj({{"targetInfo", o}})).value();
  }

  testkit::TempDir home;
  testkit::ScopedEnv env;
  Lines lines;
  std::shared_ptr<computer::testing::FakeHubClock> clock = std::make_shared<computer::testing::FakeHubClock>();
  std::unique_ptr<testsupport::FakeCDP> fake;
  std::shared_ptr<Manager> m;
};

}  // namespace vesk::browser::testing
