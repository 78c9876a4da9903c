#include "browser/history.h"

#include <gtest/gtest.h>

namespace vesk::browser {
namespace {

using browserapi::FrequentSite;
using browserapi::SavedTab;

const std::string kHorse = "\xF0\x9F\x90\xB4";

TEST(PersistableTest, StoresOnlyHTTPAddressesWithoutUserInformation) {
  struct Case {
    const char* in;
    const char* url;  // empty: not persistable
    const char* host;
    const char* origin;
  } cases[] = {
      {"https://user:secret@example.com/a?b#c", "https://example.com/a?b#c", "example.com", "https://example.com"},
      {"https://WWW.EXAMPLE.COM:443/x", "https://WWW.EXAMPLE.COM:443/x", "example.com", "https://www.example.com:443"},
      {"http://localhost:8080/", "http://localhost:8080/", "localhost:8080", "http://localhost:8080"},
      {"http://localhost:80/", "http://localhost:80/", "localhost", "http://localhost:80"},
      {"http://a.com:443/", "http://a.com:443/", "a.com:443", "http://a.com:443"},
      {"example.com", "https://example.com", "example.com", "https://example.com"},
      {"www.", "https://www.", "www.", "https://www."},
      {"ftp://a.com/x", "", "", ""},
      {"javascript:alert(1)", "", "", ""},
      {"ABOUT:BLANK", "", "", ""},
      {"", "", "", ""},
      {"file:///etc/passwd", "", "", ""},
  };
  for (const Case& c : cases) {
    auto p = sanitizePersistableURL(c.in);
    if (c.url[0] == '\0') {
      EXPECT_FALSE(p) << c.in;
      continue;
    }
    ASSERT_TRUE(p) << c.in;
    EXPECT_EQ(p->url, c.url) << c.in;
    EXPECT_EQ(p->host, c.host) << c.in;
    EXPECT_EQ(p->origin, c.origin) << c.in;
  }
  EXPECT_TRUE(isBlankTabURL(""));
  EXPECT_TRUE(isBlankTabURL("  About:Blank "));
  EXPECT_FALSE(isBlankTabURL("about:blank#x"));
  EXPECT_FALSE(isBlankTabURL("https://a.com"));
}

TEST(TitleTest, CleansTitles) {
  const std::string hundred(100, 'a');
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"  Example  ", "Example"},
      {"\x01\x02\t\n\x7f", "site.com"},
      {"   ", "site.com"},
      {"", "site.com"},
      {hundred, std::string(80, 'a')},
      {std::string(90, 'x') + "\x01", std::string(80, 'x')},
      {kHorse + " " + kHorse + "  Word", "Word"},
      {kHorse, "site.com"},
      {"a\xC2\x85" "b\xC2\x9F" "c", "abc"},  // C1 controls
      {"中文标题", "中文标题"},
      {std::string(79, 'a') + " " + "b", std::string(79, 'a')},  // cut at 80, then trimmed
  };
  for (const Case& c : cases) EXPECT_EQ(cleanSavedTitle(c.in, "site.com"), c.want) << c.in;
  // Characters, not bytes.
  std::string wide;
  for (int i = 0; i < 100; ++i) wide += "字";
  std::string eighty;
  for (int i = 0; i < 80; ++i) eighty += "字";
  EXPECT_EQ(cleanSavedTitle(wide, "x"), eighty);
}

TEST(TransientTest, KnowsPassingSignInPages) {
  struct Case {
    const char* url;
    std::string title;
    bool want;
  } cases[] = {
      // Path fragments.
      {"https://github.com/login/oauth/authorize?client_id=1", "GitHub", true},
      {"https://a.com/auth/callback", "A", true},
      {"https://a.com/api/oauth2/token", "A", true},
      {"https://a.com/ssoLogin", "A", true},
      {"https://a.com/x/authorize", "A", true},
      {"https://a.com/%6Fauth", "A", true},
      // Whole segments.
      {"https://a.com/OIDC/start", "A", true},
      {"https://a.com/saml", "A", true},
      {"https://a.com/samlx", "A", false},
      // Query pairs.
      {"https://a.com/x?redirect_uri=https%3A%2F%2Fb&client_id=1", "A", true},
      {"https://a.com/x?redirect_url=y&appid=2", "A", true},
      {"https://a.com/x?redirect_uri=y", "A", false},
      {"https://a.com/x?Client_Id=1&redirect_uri=y", "A", false},
      // Titles.
      {"https://a.com/", "正在跳转…", true},
      {"https://a.com/", kHorse + " Redirecting...", true},
      {"https://a.com/", "跳转中", true},
      {"https://a.com/", "Redirecting to your account", false},
      // Sign-in hosts.
      {"https://sso.corp.com/", "sso.corp.com", true},
      {"https://oauth-eu.a.com/", "", true},
      {"https://sso.corp.com/", "https://sso.corp.com/login", true},
      {"https://sso.corp.com/", "Corp Portal", false},
      {"https://ssox.corp.com/", "", false},
      // A code and a state without a title.
      {"https://a.com/done?code=abc&state=xyz", "", true},
      {"https://a.com/done?code=abc&state=xyz", "Done", false},
      {"https://a.com/done?code=abc", "", false},
      // Ordinary pages, and what does not parse.
      {"https://example.com/docs", "Docs", false},
      {"http://a b/%zz", "", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isTransientAuthPage(c.url, c.title), c.want) << c.url << " / " << c.title;
}

TEST(SavedTabsTest, KeepsEightDistinctPersistableTabs) {
  std::vector<SavedTab> in = {
      {.url = "https://a.com/", .title = "  A  "},
      {.url = "a.com/"},  // the same address once checked
      {.url = "ftp://x/"},
      {.url = "https://u:p@b.com/", .title = kHorse + " B"},
      {.url = "https://a.com/callback?code=secret&state=s", .title = "A"},
      {.url = "about:blank"},
  };
  for (int i = 0; i < 10; ++i) in.push_back({.url = "https://n" + std::to_string(i) + ".com/"});
  auto out = normalizeSavedTabs(in);
  ASSERT_EQ(out.size(), 8u);
  EXPECT_EQ(out[0].url, "https://a.com/");
  EXPECT_EQ(out[0].title, "A");
  EXPECT_EQ(out[0].host, "a.com");
  EXPECT_EQ(out[1].url, "https://b.com/");
  EXPECT_EQ(out[1].title, "B");
  EXPECT_EQ(out[2].url, "https://n0.com/");
  EXPECT_EQ(out[2].title, "n0.com");
  EXPECT_EQ(out[7].url, "https://n5.com/");
  EXPECT_TRUE(normalizeSavedTabs({}).empty());
}

TEST(FrequentSitesTest, MergesSitesAndOrdersThem) {
  std::vector<FrequentSite> in = {
      {.url = "https://a.com/old", .title = "Old A", .visits = 2, .lastVisitedAt = 100},
      {.url = "https://A.com/new", .title = "New A", .visits = 3, .lastVisitedAt = 200},
      {.url = "https://a.com/older", .title = "a.com", .visits = 0, .lastVisitedAt = 300},
      {.url = "https://www.a.com/", .title = "WWW A", .visits = 1, .lastVisitedAt = 50},
      {.url = "https://b.com/", .title = "B", .visits = -4, .lastVisitedAt = 900},
      {.url = "https://c.com/oauth/start", .title = "C", .visits = 9, .lastVisitedAt = 1},
      {.url = "javascript:void(0)", .title = "J", .visits = 9, .lastVisitedAt = 1},
  };
  auto out = normalizeFrequentSites(in);
  ASSERT_EQ(out.size(), 3u);
  // a.com: 2 + 3 + 1 visits; the newest visit's address and time, the last
  // title that was more than the site label.
  EXPECT_EQ(out[0].url, "https://a.com/older");
  EXPECT_EQ(out[0].visits, 6);
  EXPECT_EQ(out[0].lastVisitedAt, 300);
  EXPECT_EQ(out[0].title, "New A");
  EXPECT_EQ(out[0].host, "a.com");
  // One visit each: the later first. www.a.com is a site of its own (its
  // origin keeps "www."), with the same label.
  EXPECT_EQ(out[1].url, "https://b.com/");
  EXPECT_EQ(out[1].visits, 1);
  EXPECT_EQ(out[2].url, "https://www.a.com/");
  EXPECT_EQ(out[2].host, "a.com");
}

TEST(FrequentSitesTest, SortsByVisitsThenTimeThenAddressAndCuts) {
  std::vector<FrequentSite> sites;
  for (int i = 0; i < 8; ++i) sites.push_back({.url = "https://s" + std::to_string(i) + ".com/", .visits = 3, .lastVisitedAt = 10});
  // A newcomer: one visit, the newest time; cut at once.
  sites.push_back({.url = "https://new.com/", .visits = 1, .lastVisitedAt = 99});
  sortFrequentSites(sites);
  ASSERT_EQ(sites.size(), 8u);
  for (const auto& s : sites) EXPECT_NE(s.url, "https://new.com/");
  EXPECT_EQ(sites.front().url, "https://s0.com/");

  std::vector<FrequentSite> order = {
      {.url = "https://b/", .visits = 1, .lastVisitedAt = 5},
      {.url = "https://a/", .visits = 1, .lastVisitedAt = 5},
      {.url = "https://c/", .visits = 1, .lastVisitedAt = 6},
      {.url = "https://d/", .visits = 2, .lastVisitedAt = 1},
  };
  sortFrequentSites(order);
  std::vector<std::string> urls;
  for (const auto& s : order) urls.push_back(s.url);
  EXPECT_EQ(urls, (std::vector<std::string>{"https://d/", "https://c/", "https://a/", "https://b/"}));
}

}  // namespace
}  // namespace vesk::browser
