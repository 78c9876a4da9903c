// The scripted app-server in a home of its own, for the codex tests.
#pragma once

#include <filesystem>
#include <fstream>
#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "codex/client.h"
#include "codex/runtime.h"
#include "jsonrpc/testing.h"
#include "testkit/testkit.h"

namespace vesk::codex::scripted {

namespace fs = std::filesystem;

inline const std::string kFake = VESK_FAKE_CODEX;

// A home with the scripted Codex as the program and its argv log.
struct FakeCodex {
  testkit::TempDir tmp;
  std::string bin = (fs::path(tmp.path()) / "codex").string();
  std::string log = (fs::path(tmp.path()) / "argv.log").string();
  testkit::ScopedEnv env;
  // The child's environment is built once per service, so the fake's
  // settings travel as extra variables.
  std::map<std::string, std::string> extra;

  explicit FakeCodex(const std::string& mode) {
    fs::copy_file(kFake, bin);
    fs::permissions(bin, fs::perms::owner_all);
    env.Set("VESK_CODEX_BIN", bin.c_str());
    env.Set("VESK_CODEX_ARGS", nullptr);
    extra = {{"BROWSER_USE_ACCESS_PIPE_PATH", ""},
             {"CODEX_HOME", tmp.path()},
             {"FAKE_CODEX_LOG", log},
             {"FAKE_CODEX_MODE", mode}};
    ResetBinCache();
  }
  CommandPlan Plan() const { return ResolveCommandPlan(extra).value(); }
  // The argument lists of the runs so far, each as one line of words.
  std::vector<std::string> Runs() const {
    std::vector<std::string> out;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
      auto v = jsx::Decode(line).value();
      std::string words;
      for (const auto& w : *v.AsList()) words += (words.empty() ? "" : " ") + jsx::Str(w);
      out.push_back(words);
    }
    return out;
  }
  CResult<std::unique_ptr<Client>> Start(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return Client::Start(agent::Ctx::Background().WithTimeout(limit), "", extra, nullptr, nullptr);
  }
};


// A runtime whose client is a bare connection with the test at its far end,
// and one live thread.
inline constexpr const char* kThread = "thread-1";

struct Fixture {
  jsonrpc::testing::Pair pair = jsonrpc::testing::OpenPair();
  Runtime rt;
  Fixture(bool live, std::string textOnlyHome) : rt(std::move(textOnlyHome)) { init(live); }
  std::atomic<int> changes{0};
  std::vector<std::pair<std::string, std::string>> titles;
  std::shared_ptr<sessionState> st;

  explicit Fixture(bool live = true) { init(live); }
  void init(bool live) {
    rt.SetChangeHandler([this] { ++changes; });
    rt.SetTitleHandler([this](std::string id, std::string t) { titles.emplace_back(id, t); });
    rt.AttachClient(std::shared_ptr<Client>(Client::Over(std::move(pair.conn))));
    if (live) st = rt.openSession(kThread, "/w");
  }
  // `params` with "$T" standing for the thread id.
  void note(const std::string& method, std::string params) {
    for (size_t at; (at = params.find("$T")) != std::string::npos;) params.replace(at, 2, kThread);
    rt.handleNotification(method, params);
  }
  void request(const std::string& id, const std::string& method, std::string params) {
    for (size_t at; (at = params.find("$T")) != std::string::npos;) params.replace(at, 2, kThread);
    rt.handleRequest(id, method, params);
  }
  // The next request the runtime sent, and answers to it.
  jsx::Value call() {
    auto line = pair.peer.Line();
    auto v = jsx::Decode(line);
    return v ? *v : jsx::Value();
  }
  void answer(const jsx::Value& call, std::string_view result) {
    pair.peer.SendLine(R"({"jsonrpc":"2.0","id":)" + jsx::Marshal(jsx::Get(call, "id")).value() +
                       R"(,"result":)" + std::string(result) + "}");
  }
  void refuse(const jsx::Value& call, std::string_view message) {
    pair.peer.SendLine(R"({"jsonrpc":"2.0","id":)" + jsx::Marshal(jsx::Get(call, "id")).value() +
                       R"(,"error":{"code":-32600,"message":)" + jsx::Quote(message) + "}}");
  }
  template <class F>
  auto locked(F f) {
    std::lock_guard lk(st->mu);
    return f(*st);
  }
};


}  // namespace vesk::codex::scripted
