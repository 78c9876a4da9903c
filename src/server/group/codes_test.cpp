// The pairing code book with a clock of its own: kinds replacing each other,
// the invite limit, expiry, wrong tries and the forms a code arrives in.
#include "server/group/codes.h"

#include <gtest/gtest.h>

#include "devices/devices.h"
#include "group/relay.h"
#include "testkit/testkit.h"

namespace vesk::server {
namespace {

class CodeBookTest : public ::testing::Test {
 protected:
  CodeBookTest() {
    book_.SetNow([this] { return now_; });
  }
  CodeUse use(std::string_view code) { return book_.Use(jsx::Value(std::string(code))); }

  int64_t now_ = 1'700'000'000'000;
  CodeBook book_;
};

TEST_F(CodeBookTest, KindsAndLifetimes) {
  struct Case {
    std::string_view kind;
    std::string_view stored;
    int64_t lifeMs;
  } cases[] = {{"local", "local", 60'000}, {"screen", "screen", 180'000}, {"copy", "copy", 600'000},
               {"invite", "invite", 300'000}, {"", "local", 60'000}, {"join", "join", 600'000},
               {"pair", "local", 60'000}};
  for (const Case& c : cases) {
    PairCode code = book_.New(c.kind, c.kind == "invite" ? "ab12cd34" : "");
    EXPECT_EQ(code.kind, c.stored) << c.kind;
    EXPECT_EQ(code.expires - now_, c.lifeMs) << c.kind;
    EXPECT_EQ(code.code.size(), 22u);
    EXPECT_EQ(code.code.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
  }
  EXPECT_NE(book_.New("local").code, book_.New("local").code);
}

TEST_F(CodeBookTest, ANewCodeReplacesOnlyItsOwnKind) {
  PairCode local = book_.New("local"), screen1 = book_.New("screen"), copy = book_.New("copy");
  PairCode invite = book_.New("invite", "ab12cd34");
  PairCode screen2 = book_.New("screen");
  EXPECT_EQ(use(screen1.code).status, 403);
  for (const PairCode& c : {local, copy, invite, screen2}) {
    CodeUse u = use(c.code);
    EXPECT_EQ(u.status, 0) << c.kind;
    EXPECT_EQ(u.code.kind, c.kind);
    EXPECT_EQ(u.code.by, c.kind == "invite" ? "ab12cd34" : "");
  }
}

TEST_F(CodeBookTest, AtMostEightInvites) {
  std::vector<PairCode> invites;
  for (int i = 0; i < 9; ++i) invites.push_back(book_.New("invite", "ab12cd34"));
  book_.New("local");  // other kinds do not push invites out
  EXPECT_EQ(book_.Pending().size(), 9u);
  EXPECT_EQ(use(invites[0].code).status, 403);
  for (int i = 1; i < 9; ++i) EXPECT_EQ(use(invites[i].code).status, 0) << i;
}

TEST_F(CodeBookTest, Expiry) {
  PairCode local = book_.New("local");
  now_ += 60'000;  // a code whose expiry is exactly now still counts
  PairCode copy = book_.New("copy");
  EXPECT_EQ(book_.Pending().size(), 2u);
  EXPECT_EQ(use(local.code).status, 0);
  PairCode again = book_.New("local");
  now_ += 61'000;
  // Only the copy code is left: the expired one is a wrong code among it.
  EXPECT_EQ(use(again.code).message, kErrCodeWrong);
  EXPECT_EQ(use(copy.code).status, 0);

  // Nothing pending: 410 every time, never the fifth-try answer.
  PairCode late = book_.New("local");
  now_ += 61'000;
  for (int i = 0; i < 6; ++i) {
    CodeUse u = use(late.code);
    EXPECT_EQ(u.status, 410);
    EXPECT_EQ(u.message, kErrCodeExpired);
  }
}

TEST_F(CodeBookTest, WrongTries) {
  PairCode local = book_.New("local"), copy = book_.New("copy");
  for (int i = 0; i < 4; ++i) EXPECT_EQ(use("x").message, kErrCodeWrong) << i;
  EXPECT_EQ(use(local.code).status, 0);  // the right one, and the count starts again
  for (int i = 0; i < 4; ++i) EXPECT_EQ(use("x").message, kErrCodeWrong) << i;
  CodeUse fifth = use("x");
  EXPECT_EQ(fifth.status, 403);
  EXPECT_EQ(fifth.message, kErrCodeTooMany);
  EXPECT_TRUE(book_.Pending().empty());
  EXPECT_EQ(use(copy.code).status, 410);

  // Making a code starts the count again too.
  book_.New("screen");
  for (int i = 0; i < 4; ++i) use("x");
  PairCode next = book_.New("local");
  EXPECT_EQ(use("x").message, kErrCodeWrong);
  EXPECT_EQ(use(next.code).status, 0);
}

TEST_F(CodeBookTest, SpentCodes) {
  PairCode local = book_.New("local"), copy = book_.New("copy");
  EXPECT_EQ(use(local.code).status, 0);
  EXPECT_EQ(use(local.code).message, kErrCodeWrong);  // others still pending
  EXPECT_EQ(use(copy.code).status, 0);
  EXPECT_EQ(use(copy.code).status, 410);  // it was the last
}

TEST_F(CodeBookTest, FormsOfTheCode) {
  auto pairing = [](const std::string& code) {
    return group::PairInfo{.host = "abcdefghij.relay.example", .code = code, .pin = std::string(43, 'p'), .name = "电脑",
                           .exp = 1}.String();
  };
  struct Case {
    const char* name;
    std::function<std::string(const std::string&)> form;
    int status;
  } cases[] = {
      {"spaces around", [](const std::string& c) { return "  " + c + "\n"; }, 0},
      {"a pairing string", [&](const std::string& c) { return pairing(c); }, 0},
      {"a pairing string broken over lines",
       [&](const std::string& c) {
         std::string p = pairing(c);
         return " " + p.substr(0, 10) + "\n " + p.substr(10, 20) + " \r\n" + p.substr(30) + " ";
       },
       0},
      {"a pairing string that does not parse", [](const std::string& c) { return "vesk-pair:" + c; }, 403},
      {"a cut code", [](const std::string& c) { return c.substr(1); }, 403},
  };
  for (const Case& c : cases) {
    PairCode code = book_.New("copy");
    EXPECT_EQ(use(c.form(code.code)).status, c.status) << c.name;
  }
  // Numbers and other loose values are read as their text.
  EXPECT_EQ(book_.Use(jsx::Value(12345.0)).status, 403);
}

TEST_F(CodeBookTest, AcceptedKinds) {
  PairCode local = book_.New("local");
  auto onlyInvites = [](std::string_view kind) { return kind == "invite"; };
  CodeUse u = book_.Use(jsx::Value(local.code), onlyInvites);
  EXPECT_EQ(u.message, kErrCodeWrong);
  EXPECT_EQ(use(local.code).status, 0) << "the refused use did not spend it";
}

TEST(CodeLifetime, FollowsTheTestTick) {
  testkit::TempDir tmp;
  testkit::ScopedEnv home("VESK_HOME", tmp.Path("home"));
  testkit::ScopedEnv tick("VESK_TEST_TICK", "10");
  EXPECT_EQ(CodeBook::Lifetime("local").count(), 600);
  EXPECT_EQ(CodeBook::Lifetime("copy").count(), 6'000);
  CodeBook book;
  PairCode code = book.New("local");
  EXPECT_NEAR(static_cast<double>(code.expires - devices::Now()), 600, 100);
}

}  // namespace
}  // namespace vesk::server
