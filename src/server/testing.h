// A running service in a temporary data home for the package's tests, with
// fake providers registered before it starts and requests sent over its real
// admin socket (the trusted entry) or its loopback port.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "config/config.h"
#include "fake_provider.h"
#include "jsx/jsx.h"
#include "localipc/localipc.h"
#include "server/state/registry.h"
#include "server/server.h"
#include "server/server_state.h"
#include "support/in_process_service.h"
#include "testkit/testkit.h"

namespace vesk::server::testing {

// The bytes of a gzip body.
inline std::string Gunzip(const std::string& in) {
  z_stream z{};
  inflateInit2(&z, 15 + 16);
  // Rows alike compress far more than twentyfold: the buffer grows until
  // the stream ends (or stops making progress on broken input).
  std::string out(in.size() * 20 + 1024, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  for (;;) {
    z.next_out = reinterpret_cast<Bytef*>(out.data() + z.total_out);
    z.avail_out = static_cast<uInt>(out.size() - z.total_out);
    int rc = inflate(&z, Z_FINISH);
    if (rc != Z_BUF_ERROR || z.avail_out != 0) break;
    out.resize(out.size() * 2);
  }
  out.resize(z.total_out);
  inflateEnd(&z);
  return out;
}

struct Answer {
  int status = 0;
  std::string body;
  jsx::Value json() const {
    auto v = jsx::Decode(body);
    return v ? *v : jsx::Value();
  }
  std::string error() const { return jsx::Str(jsx::Get(json(), "error")); }
};

// Asks `pred` every 10 ms until it holds or `limit` has passed.
inline bool Eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A request body of the given members.
inline std::string Body(std::initializer_list<std::pair<std::string_view, jsx::Value>> members) {
  return jsx::Marshal(jsx::Value(jsx::Obj(members))).value_or("{}");
}

class ServiceTest : public ::testing::Test {
 protected:
  // The conversation index lives outside the data home: keep the user's own.
  ServiceTest() : home_(tmp_.Path("home")), env_("VESK_HOME", home_) { env_.Set("VESK_INDEX", tmp_.Path("index/talk.sqlite").c_str()); }

  void SetUp() override {
    auto built = srv_.Build({.builtinProviders = false});
    ASSERT_TRUE(built) << built.error().message;
  }
  void TearDown() override { srv_.Reset(); }

  // Registers a fake provider of `kind` (before `Start`).
  std::shared_ptr<fakes::FakeProvider> AddProvider(std::string kind, std::string name) {
    auto p = std::make_shared<fakes::FakeProvider>(std::move(kind), std::move(name));
    EXPECT_TRUE(RegisterProvider(state(), p));
    return p;
  }
  void Start() {
    auto run = srv_.Run();
    ASSERT_TRUE(run) << run.error().message;
  }

  // Lists a session in the session list.
  void AddSession(const std::string& id, sessions::Entry e) {
    ASSERT_TRUE(state().list->Update([&](sessions::Entries& m) {
      m[id] = std::move(e);
      return true;
    }));
  }

  // Long enough for a route that probes the relay first (8 s) on a loaded machine.
  Answer Call(std::string_view method, std::string_view target, std::string_view body = {}) {
    localipc::Request req{.method = std::string(method), .target = std::string(target), .body = std::string(body)};
    auto res = localipc::Call(home_, req, {.deadline = localipc::After(std::chrono::seconds(30))});
    if (!res) return {};
    return {res->status, res->body};
  }
  // The same from a process the service started, as every agent and its
  // tools are: curl, a child of this test, which runs the service.
  Answer CallAsAgent(std::string_view method, std::string_view target, std::string_view body = {}) {
    testkit::CurlReply got =
        testkit::CurlOverSocket(localipc::Endpoint(home_), method, target, body, tmp_.Path("agent-call-body"));
    return {got.status, std::move(got.body)};
  }
  jsx::Value Overview() { return Call("GET", "/api/sessions").json(); }
  // The row of `id` in the served overview (absent when none).
  jsx::Value RowIn(const jsx::Value& ov, std::string_view id) {
    if (const jsx::List* rows = jsx::Get(ov, "sessions").AsList())
      for (const jsx::Value& r : *rows)
        if (jsx::Str(jsx::Get(r, "session")) == id) return r;
    return {};
  }

  Server::State& state() { return srv_.state(); }

  testkit::TempDir tmp_;
  std::string home_;
  testkit::ScopedEnv env_;
  testsupport::InProcessService srv_;
};

}  // namespace vesk::server::testing
