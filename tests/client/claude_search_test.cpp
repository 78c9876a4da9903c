// Search end to end: the real Claude Code program writes its transcript in a
// test home, the service's background upkeep indexes it, and the search
// endpoints find a word of a turn, jump to its item and list the turns.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "jsx/jsx.h"
#include "localipc/localipc.h"
#include "support/claude_cli.h"
#include "testkit/testkit.h"

namespace vesk {
namespace {


std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
using testsupport::FakeReply;

class ClaudeSearch : public testsupport::ClaudeCliTest {
 protected:
  void BeforeStart() override {
    // A moved projects folder turns the index off unless it is named.
    cli_.SetEnv("VESK_INDEX", cli_.Root() + "/index/talk.sqlite");
    // The admin socket lies in the runtime folder: this process asks it too.
    runtime_.Set("XDG_RUNTIME_DIR", runtimeDir_.c_str());
  }
  jsx::Value get(const std::string& target) {
    localipc::Request req{.method = "GET", .target = target};
    auto res = localipc::Call(cli_.Home(), req, {.deadline = localipc::After(std::chrono::seconds(10))});
    EXPECT_TRUE(res) << target;
    if (!res) return {};
    EXPECT_EQ(res->status, 200) << target << ": " << res->body;
    auto v = jsx::Decode(res->body);
    return v ? *v : jsx::Value();
  }
  static const jsx::List& list(const jsx::Value& v, std::string_view key) {
    static const jsx::List kNone;
    const jsx::List* l = jsx::Get(v, key).AsList();
    return l ? *l : kNone;
  }

  testkit::ScopedEnv runtime_;
};

TEST_F(ClaudeSearch, WordOfATurnIsFoundInItsSessionAndOutlined) {
  api_->SetDefault(FakeReply{.blocks = {testsupport::Text("标题")}});
  api_->Push(FakeReply{.blocks = {testsupport::Text("先看看目录。")}});
  api_->Push(FakeReply{.blocks = {testsupport::Text("配置里的 quokkaport 已经改好了。")}});
  auto created = run({"new", work_, "--model", "sonnet", "--effort", "high", "--title", "搜索"});
  ASSERT_EQ(created.code, 0) << created.err;
  const std::string id(jsx::Trim(created.out));
  for (const char* said : {"列出目录", "把端口改成 quokkaport"}) {
    auto sent = run({"send", id, said});
    ASSERT_EQ(sent.code, 0) << sent.err;
    auto waited = run({"wait", id, "--timeout", "60"});
    ASSERT_EQ(waited.code, 0) << waited.out << waited.err;
  }

  // The follower picks the transcript up; nothing else indexes it.
  jsx::Value hit;
  ASSERT_TRUE(e2e::Eventually([&] {
    const jsx::Value found = get("/api/search?q=quokkaport");
    for (const jsx::Value& h : list(found, "hits"))
      if (jsx::Str(jsx::Get(h, "session")) == id && jsx::Str(jsx::Get(h, "kind")) == "reply") hit = h;
    return !hit.IsAbsent();
  }, std::chrono::seconds(20))) << ReadAll(cli_.Home() + "/server.log");
  EXPECT_THAT(jsx::Str(jsx::Get(hit, "snip")), testing::HasSubstr("quokkaport"));

  // `find` names the item; the window around it holds that item.
  const jsx::Value found = get("/api/sessions/" + id + "/find?q=quokkaport");
  const jsx::List& hits = list(found, "hits");
  ASSERT_EQ(hits.size(), 2u) << jsx::Marshal(found).value_or("");  // the request and the reply
  EXPECT_EQ(jsx::Get(found, "indexed"), jsx::Value(true));
  EXPECT_EQ(jsx::Str(jsx::Get(hits[0], "kind")), "user");
  EXPECT_EQ(jsx::Str(jsx::Get(hits[1], "kind")), "reply");
  EXPECT_EQ(jsx::Get(hits[1], "turn"), jsx::Get(hits[0], "turn")) << "the reply belongs to the request's turn";
  const int64_t off = static_cast<int64_t>(jsx::Num(jsx::Get(hits[1], "off")));
  const jsx::Value window = get("/api/sessions/" + id + "/items?around=" + std::to_string(off) + "&limit=5");
  bool seen = false;
  for (const jsx::Value& item : list(window, "items"))
    seen = seen || jsx::Str(jsx::Get(item, "text")).find("quokkaport 已经改好了") != std::string::npos;
  EXPECT_TRUE(seen) << jsx::Marshal(window).value_or("");

  const jsx::Value outline = get("/api/sessions/" + id + "/outline");
  std::vector<std::pair<std::string, std::string>> turns;
  for (const jsx::Value& t : list(outline, "turns"))
    turns.emplace_back(jsx::Str(jsx::Get(t, "said")), jsx::Str(jsx::Get(t, "reply")));
  EXPECT_THAT(turns, testing::IsSupersetOf({std::pair<std::string, std::string>{"列出目录", "先看看目录。"},
                                            {"把端口改成 quokkaport", "配置里的 quokkaport 已经改好了。"}}))
      << jsx::Marshal(outline).value_or("");
  EXPECT_TRUE(jsx::Get(outline, "keys").AsList());
}

}  // namespace
}  // namespace vesk
