// POST /api/paste on a running service, and the session action "image":
// names from the service's clock, the kind from the content type, refusals,
// the sweep, and held tickets.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "files/paste.h"
#include "server/pairing_testing.h"

namespace vesk::server {
namespace {

namespace fs = std::filesystem;
using testing::Answer;

const std::string kPNG("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);

class PasteTest : public testing::PairingService {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(PairingService::SetUp());
    fake_ = AddProvider("claude", "Claude Code");
    fs::create_directories(tmp_.Path("work"));
    AddSession(kSid, {.title = "图", .workspace = tmp_.Path("work"), .added = 1700000000000, .agent = "claude"});
    state().pasteClock = [this] { return now_; };
    // Named before the start (empty reads as unset), so that the sweep's
    // case only changes its value beside the running service.
    env_.Set("VESK_PASTE_KEEP", "");
    Start();
    ASSERT_TRUE(testing::Eventually([&] {
      Invalidate(state());
      return !RowIn(Overview(), kSid).IsAbsent();
    }));
  }
  Answer Paste(std::string_view body, std::string type) {
    localipc::Request req{.method = "POST", .target = "/api/paste", .body = std::string(body)};
    if (!type.empty()) req.headers.push_back({"Content-Type", std::move(type)});
    auto res = localipc::Call(home_, req, {.deadline = localipc::After(std::chrono::seconds(10))});
    if (!res) return {};
    return {res->status, res->body};
  }
  static std::string Stamp(std::chrono::system_clock::time_point t, const char* form) {
    const std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    ::localtime_r(&secs, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, form, &tm);
    return buf;
  }
  static constexpr const char* kSid = "paste0000001";
  std::chrono::system_clock::time_point now_ = std::chrono::system_clock::from_time_t(1741356309);
  std::shared_ptr<fakes::FakeProvider> fake_;
};

TEST_F(PasteTest, PicturesAndTextGetTheirNames) {
  const std::string day = Stamp(now_, "%Y-%m-%d %H.%M.%S");
  Answer first = Paste(kPNG, "image/png");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(jsx::Str(jsx::Get(first.json(), "name")), "图片 " + day + ".png");
  const std::string path = jsx::Str(jsx::Get(first.json(), "path"));
  EXPECT_EQ(path, home_ + "/pasted/图片 " + day + ".png");
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  Answer second = Paste(kPNG, "");
  EXPECT_EQ(jsx::Str(jsx::Get(second.json(), "name")), "图片 " + day + " 2.png") << "the same second, never overwritten";

  const std::string clock = Stamp(now_, "%H%M%S");
  struct {
    std::string body, type, name, file;
  } texts[] = {
      {"one\r\ntwo\r\n", "text/plain", "pasted-2行.txt", "pasted-" + clock + "-2行.txt"},
      {"a\rb\rc", "Text/Plain; charset=utf-8", "pasted-3行.txt", "pasted-" + clock + "-3行.txt"},
      {" [1, 2]", "application/json", "pasted-1行.json", "pasted-" + clock + "-1行.json"},
      {"[1, 2", "text/plain", "pasted-1行.txt", "pasted-" + clock + "-1行.txt"},
      {"[1, 2", "text/plain", "pasted-1行.txt", "pasted-" + clock + "-1行-2.txt"},
  };
  for (const auto& t : texts) {
    SCOPED_TRACE(t.body);
    Answer a = Paste(t.body, t.type);
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(jsx::Str(jsx::Get(a.json(), "name")), t.name);
    EXPECT_EQ(fs::path(jsx::Str(jsx::Get(a.json(), "path"))).filename().string(), t.file);
    EXPECT_EQ(jsx::Get(a.json(), "dir"), jsx::Value(false));
  }
}

TEST_F(PasteTest, RefusalsAndTheSweep) {
  struct {
    std::string name, body, type;
    int status;
    std::string error;
  } cases[] = {
      {"BMP", "BM\x36\0\0\0", "image/png", 415, "只能粘贴 PNG、JPEG、GIF、WebP 图片"},
      {"zero byte", std::string("a\0b", 3), "text/plain", 415, "只能粘贴纯文本内容"},
      {"blank", " \r\n\t", "text/plain", 400, "文本不能为空"},
      {"text too long", std::string((2u << 20) + 1, 'x'), "text/plain", 413, "文本不能超过 2 MB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = Paste(c.body, c.type);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.error(), c.error);
  }
  // Not on the TLS entry, signed in or not.
  testing::Wire tls = testing::SendWire(Port(true), true, "POST", "/api/paste", {"Content-Type: text/plain"}, "hi");
  EXPECT_EQ(tls.status, 403);
  EXPECT_EQ(tls.error(), "只能在电脑上操作");

  // A paste sweeps what is older than the keep period.
  const fs::path dir = files::pastedDir(home_);
  fs::create_directories(dir);
  std::ofstream(dir / "old.png") << "x";
  std::ofstream(dir / "young.png") << "x";
  fs::last_write_time(dir / "old.png", fs::file_time_type::clock::now() - std::chrono::minutes(2));
  env_.Set("VESK_PASTE_KEEP", "60");
  now_ = std::chrono::system_clock::now();
  ASSERT_EQ(Paste("hello", "text/plain").status, 200);
  EXPECT_FALSE(fs::exists(dir / "old.png"));
  EXPECT_TRUE(fs::exists(dir / "young.png"));
  for (const char* v : {"0", "word", "-3"}) {
    env_.Set("VESK_PASTE_KEEP", v);
    EXPECT_EQ(files::pasteKeep(), std::chrono::hours(24)) << v;
  }
}

// The service sweeps the pasted files past their keep period at start too.
class PasteStartTest : public testing::PairingService {};

TEST_F(PasteStartTest, TheStartSweepsOldPastes) {
  const fs::path dir = files::pastedDir(home_);
  fs::create_directories(dir);
  std::ofstream(dir / "old.png") << "x";
  std::ofstream(dir / "young.png") << "x";
  fs::last_write_time(dir / "old.png", fs::file_time_type::clock::now() - std::chrono::hours(48));
  Start();
  EXPECT_TRUE(testing::Eventually([&] { return !fs::exists(dir / "old.png"); }));
  EXPECT_TRUE(fs::exists(dir / "young.png"));
}

TEST_F(PasteTest, TranscriptPicturesAreHeldTickets) {
  fake_->SetImage(kSid, {.bytes = kPNG, .mime = "image/png"});
  Answer a = Call("POST", fmt::format("/api/sessions/{}/image", kSid), testing::Body({{"item", "3.0"}, {"n", 0}}));
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(jsx::Str(jsx::Get(a.json(), "name")), "图片");
  EXPECT_EQ(jsx::Str(jsx::Get(a.json(), "kind")), "image");
  EXPECT_EQ(jsx::Str(jsx::Get(a.json(), "mime")), "image/png");
  const std::string ticket = jsx::Str(jsx::Get(a.json(), "ticket"));
  // The picture is read again when the ticket is claimed.
  fake_->SetImage(kSid, {.bytes = kPNG + "later", .mime = "image/png"});
  EXPECT_EQ(Call("GET", "/file/" + ticket).body, kPNG + "later");
  // A picture on disk is checked when the ticket is issued and read when
  // it is claimed; one outside the workspace the transcript never names is
  // refused.
  const std::string shot = tmp_.Write("work/shot.png", kPNG);
  fake_->SetProbe(kSid, {.LocalPath = shot});
  Answer local = Call("POST", fmt::format("/api/sessions/{}/image", kSid), testing::Body({{"item", "3.0"}, {"n", 0}}));
  ASSERT_EQ(local.status, 200) << local.body;
  EXPECT_EQ(jsx::Str(jsx::Get(local.json(), "mime")), "image/png");
  EXPECT_EQ(Call("GET", "/file/" + jsx::Str(jsx::Get(local.json(), "ticket"))).body, kPNG);
  const std::string text = tmp_.Write("work/fake.png", "not a picture");
  fake_->SetProbe(kSid, {.LocalPath = text});
  Answer wrong = Call("POST", fmt::format("/api/sessions/{}/image", kSid), testing::Body({{"item", "3.0"}, {"n", 0}}));
  EXPECT_EQ(wrong.status, 415);
  EXPECT_EQ(wrong.error(), "不是支持的图片格式");
  Answer none = Call("POST", "/api/sessions/paste0000002/image", testing::Body({{"item", "3.0"}, {"n", 0}}));
  EXPECT_EQ(none.status, 404);

  // A session with no overview row (archived) still has the folder of its
  // list entry: its own pictures there need no mention.
  fs::create_directories(tmp_.Path("old"));
  const std::string kept = tmp_.Write("old/kept.png", kPNG);
  AddSession("paste0000003", {.title = "旧", .workspace = tmp_.Path("old"), .added = 1700000000000, .archived = 1700000001000,
                              .agent = "claude"});
  fake_->SetProbe("paste0000003", {.LocalPath = kept});
  Answer archived = Call("POST", "/api/sessions/paste0000003/image", testing::Body({{"item", "3.0"}, {"n", 0}}));
  ASSERT_EQ(archived.status, 200) << archived.body;
  EXPECT_EQ(Call("GET", "/file/" + jsx::Str(jsx::Get(archived.json(), "ticket"))).body, kPNG);
}

}  // namespace
}  // namespace vesk::server
