#include "browser/favicon.h"

#include <openssl/evp.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "browser/manager_testutil.h"
#include "config/files.h"

namespace vesk::browser {
namespace {

using namespace std::chrono_literals;
using testing::Rig;
using testing::Target;
using testing::targetsJSON;

std::string be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// A PNG signature and header of `w` x `h`, padded to `size` bytes: enough
// for the cache, which checks the header by hand.
std::string pngOf(uint32_t w, uint32_t h, size_t size = 100) {
  std::string b = "\x89PNG\r\n\x1a\n";
  b += be32(13) + "IHDR" + be32(w) + be32(h) + std::string("\x08\x06\x00\x00\x00", 5) + be32(0);
  if (b.size() < size) b.append(size - b.size(), '\0');
  return b;
}

std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

TEST(FaviconRules, Origins) {
  struct Case {
    const char* in;
    const char* origin;  // "" for none
  } cases[] = {
      {"https://Example.COM:443/a?b#c", "https://example.com"},
      {"https://example.com", "https://example.com"},
      {"http://example.com:80/", "http://example.com"},
      {"https://example.com:8443/", "https://example.com:8443"},
      {"https://www.example.com/", "https://www.example.com"},
      {"https://user:pw@example.com/", "https://example.com"},
      {"http://[::1]:8080/x", "http://[::1]:8080"},
      {"  https://a.test/  ", "https://a.test"},
      {"ftp://example.com/", ""},
      {"data:image/png;base64,AAAA", ""},
      {"", ""},
      {"https:///nohost", ""},
  };
  for (const Case& c : cases) {
    auto o = normalizeFaviconOrigin(c.in);
    EXPECT_EQ(o ? o->origin : std::string(), c.origin) << c.in;
  }
  auto a = normalizeFaviconOrigin("https://a.test:443/x"), b = normalizeFaviconOrigin("https://a.test");
  auto www = normalizeFaviconOrigin("https://www.a.test");
  ASSERT_TRUE(a && b && www);
  EXPECT_EQ(a->fileKey, b->fileKey);
  EXPECT_NE(a->fileKey, www->fileKey);
  // An IPv6 host is hashed bracketed: the SHA-256 of "http://[::1]:8080".
  EXPECT_EQ(normalizeFaviconOrigin("http://[::1]:8080")->fileKey,
            "23f440d84221348c40abd63c6aec82fe14f46e0df0bcd06bb2ba2ed5e625f328");
}

TEST(FaviconRules, PNGChecks) {
  EXPECT_TRUE(isValidFaviconPNG(pngOf(64, 64), kMaxStoredIcon));
  EXPECT_TRUE(isValidFaviconPNG(pngOf(256, 1), kMaxStoredIcon));
  EXPECT_FALSE(isValidFaviconPNG(pngOf(300, 300), kMaxStoredIcon));
  EXPECT_FALSE(isValidFaviconPNG(pngOf(0, 16), kMaxStoredIcon));
  EXPECT_FALSE(isValidFaviconPNG(pngOf(64, 64, 16385), kMaxStoredIcon));
  EXPECT_TRUE(isValidFaviconPNG(pngOf(64, 64, 16384), kMaxStoredIcon));
  EXPECT_FALSE(isValidFaviconPNG(pngOf(64, 64, 13000), kMaxCapturedIcon));
  EXPECT_FALSE(isValidFaviconPNG("GIF89a....................", kMaxStoredIcon));
  EXPECT_FALSE(isValidFaviconPNG(pngOf(64, 64).substr(0, 20), kMaxStoredIcon));
}

TEST(FaviconCache, StoresReadsAndRefuses) {
  Rig rig;
  rig.start();
  const std::string icon = pngOf(64, 64);
  ASSERT_TRUE(rig.m->SaveCachedFavicon("https://a.test/page", icon));
  EXPECT_EQ(rig.m->GetCachedFavicon("https://a.test:443/other").value_or(""), icon);
  EXPECT_FALSE(rig.m->GetCachedFavicon("https://www.a.test/").has_value());
  struct Case {
    std::string origin;
    std::string bytes;
    const char* want;
  } cases[] = {
      {"ftp://a.test/", icon, "无效的 http/https 站点来源"},
      {"https://a.test/", pngOf(300, 300), "图标不是有效的 PNG 或超出 16KB 体积限制"},
      {"https://a.test/", pngOf(64, 64, 16385), "图标不是有效的 PNG 或超出 16KB 体积限制"},
  };
  for (const Case& c : cases) {
    auto st = rig.m->SaveCachedFavicon(c.origin, c.bytes);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, c.want);
  }
  // A damaged file reads as none.
  const auto key = normalizeFaviconOrigin("https://b.test")->fileKey;
  rig.home.Write("browser-favicons/" + key + ".png", "not a png");
  EXPECT_FALSE(rig.m->GetCachedFavicon("https://b.test").has_value());

  Rig homeless;
  auto o = homeless.options();
  o.home.clear();
  homeless.start(std::move(o));
  auto st = homeless.m->SaveCachedFavicon("https://a.test/", icon);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "未配置数据目录");
}

TEST(FaviconCache, KeepsTheTwoHundredLatest) {
  Rig rig;
  rig.start();
  namespace fs = std::filesystem;
  const std::string dir = rig.home.Path("browser-favicons");
  ASSERT_TRUE(config::MakeDirs(dir));
  const auto now = fs::file_time_type::clock::now();
  for (int i = 0; i < 200; ++i) {
    const std::string path = fmt::format("{}/{:064x}.png", dir, i);
    std::ofstream(path, std::ios::binary) << pngOf(16, 16);
    fs::last_write_time(path, now - std::chrono::minutes(300 - i));
  }
  rig.home.Write("browser-favicons/notes.txt", "kept");
  ASSERT_TRUE(rig.m->SaveCachedFavicon("https://new.test", pngOf(32, 32)));
  size_t pngs = 0;
  for (const auto& e : fs::directory_iterator(dir)) pngs += e.path().extension() == ".png" ? 1 : 0;
  EXPECT_EQ(pngs, 200u);
  EXPECT_FALSE(fs::exists(fmt::format("{}/{:064x}.png", dir, 0)));  // the oldest went
  EXPECT_TRUE(fs::exists(fmt::format("{}/{:064x}.png", dir, 1)));
  EXPECT_TRUE(fs::exists(dir + "/notes.txt"));
  EXPECT_TRUE(rig.m->GetCachedFavicon("https://new.test").has_value());
}

TEST(FaviconCache, RetriesAnOriginOnlyAfterThirtySecondsAndNeverWhileFresh) {
  Rig rig;
  rig.start();
  auto& in = rig.in();
  const auto a = normalizeFaviconOrigin("https://a.test").value();
  EXPECT_TRUE(in.shouldCaptureFavicon(a.origin, a.fileKey));
  rig.clock->Advance(29s);
  EXPECT_FALSE(in.shouldCaptureFavicon(a.origin, a.fileKey));
  rig.clock->Advance(1s);
  EXPECT_TRUE(in.shouldCaptureFavicon(a.origin, a.fileKey));
  const auto b = normalizeFaviconOrigin("https://b.test").value();
  ASSERT_TRUE(rig.m->SaveCachedFavicon(b.origin, pngOf(64, 64)));
  EXPECT_FALSE(in.shouldCaptureFavicon(b.origin, b.fileKey));
  EXPECT_FALSE(in.shouldCaptureFavicon("", a.fileKey));
}

// The active tab's load asks the page for its icon; the scripted browser
// answers with a data address of `png`.
class CaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rig.fake->Script("Target.getTargets", {.result = targetsJSON({{.id = "T1", .url = "https://a.test/"},
                                                                  {.id = "T2", .url = "https://b.test/"}})});
    rig.start();
    ASSERT_TRUE(rig.connectCDP());
  }
  void answer(const std::string& origin, const std::string& png) {
    rig.fake->Script("Runtime.evaluate",
                     {.result = fmt::format(R"({{"result":{{"type":"object","value":{{"origin":"{}","dataUrl":"data:image/png;base64,{}"}}}}}})",
                                            origin, base64(png))});
  }
  size_t captures() {
    size_t n = 0;
    for (const auto& s : testing::sentOf(*rig.fake, "Runtime.evaluate"))
      n += jsx::Truthy(jsx::Get(s.params, "awaitPromise")) ? 1 : 0;
    return n;
  }
  Rig rig;
};

TEST_F(CaptureTest, StoresWhatThePageDrew) {
  answer("https://a.test", pngOf(64, 64, 1000));
  rig.event("Page.loadEventFired", "{}", "S1");
  ASSERT_TRUE(testing::eventually([&] { return rig.m->GetCachedFavicon("https://a.test").has_value(); }));
  EXPECT_EQ(captures(), 1u);
  // Fresh now: the next load asks nothing.
  rig.clock->Advance(31s);
  rig.event("Page.loadEventFired", "{}", "S1");
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(captures(), 1u);
}

TEST_F(CaptureTest, RefusesOversizeAndForeignAnswers) {
  answer("https://a.test", pngOf(64, 64, 13000));
  rig.event("Page.loadEventFired", "{}", "S1");
  ASSERT_TRUE(testing::eventually([&] { return captures() == 1; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(rig.m->GetCachedFavicon("https://a.test").has_value());

  // A page that moved to another site meanwhile.
  answer("https://evil.test", pngOf(64, 64, 500));
  rig.event("Page.navigatedWithinDocument", R"({"url":"https://a.test:443/#x"})", "S1");
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(captures(), 1u);  // within 30 s of the first try
  rig.clock->Advance(30s);
  rig.event("Page.navigatedWithinDocument", R"({"url":"https://a.test/#y"})", "S1");
  ASSERT_TRUE(testing::eventually([&] { return captures() == 2; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(rig.m->GetCachedFavicon("https://a.test").has_value());
  EXPECT_FALSE(rig.m->GetCachedFavicon("https://evil.test").has_value());
}

TEST_F(CaptureTest, ABackgroundTabCapturesNothing) {
  answer("https://b.test", pngOf(64, 64, 500));
  rig.event("Page.loadEventFired", "{}", "S7");  // a session that is not the active tab's
  rig.in().captureFaviconInSession(vesk::Ctx::Background().WithTimeout(2s), rig.in().client, "S1", "T2",
                                   "https://b.test");
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(captures(), 0u);
  EXPECT_FALSE(rig.m->GetCachedFavicon("https://b.test").has_value());
}

}  // namespace
}  // namespace vesk::browser
