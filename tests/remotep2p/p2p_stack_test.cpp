// The real stack's answers: candidates from the host and from STUN.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "remotep2p/session.h"
#include "support/stun_responder.h"

namespace vesk::remotep2p {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Runs one fixed offer through AnswerObserved with different STUN lists and looks for the expected
// candidates in the answer. answerWith returns either the answer or an "error: " text, so the
// table can match plain strings. One responder serves the whole table, and its request count is
// checked after the last case.
constexpr std::string_view kOffer =
    "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n"
    "a=candidate:1 1 udp 2130706431 127.0.0.1 9 typ host\r\n"
    "a=candidate:2 1 udp 2130706431 10.1.2.3 9 typ host\r\n"
    "a=ice-ufrag:uf\r\na=ice-pwd:pppppppppppppppppppppp\r\na=fingerprint:sha-256 AA:BB\r\n"
    "a=setup:actpass\r\na=mid:0\r\na=sctp-port:5000\r\n";

std::string answerWith(std::vector<std::string> stun) {
  auto root = Scope::make();
  auto got = AnswerObserved(root, "d", "c", kOffer, {}, std::move(stun), {.loopbackOnly = true});
  // The message takes the place of the answer, so a failed expectation prints why there was none.
  if (!got) return "error: " + got.error().message;
  got->first->Close();
  return got->second;
}

TEST(PeerLinkStack, AnswerCandidates) {
  auto stun = testsupport::STUNResponder::Start("127.0.0.9", 40000);
  ASSERT_TRUE(stun.has_value()) << stun.error().message;
  std::string dead = "stun:127.0.0.1:" + std::to_string(testsupport::DeadUDPPort());
  struct Case {
    const char* name;
    std::vector<std::string> stun;
    bool reflexive;
  } cases[] = {
      {"no STUN", {}, false},
      {"responder", {(*stun)->URL()}, true},
      {"first usable entry", {"stun:127.0.0.1:0", (*stun)->URL()}, true},
      {"dead address", {dead}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string answer = answerWith(c.stun);
    EXPECT_THAT(answer, HasSubstr(" 127.0.0.1 ")) << answer;
    EXPECT_THAT(answer, HasSubstr(" typ host"));
    EXPECT_THAT(answer, HasSubstr("a=fingerprint:sha-256 "));
    EXPECT_THAT(answer, HasSubstr("a=setup:active"));
    if (c.reflexive) {
      // Address and port are those the responder was started with; raddr names the loopback host
      // candidate behind them.
      EXPECT_THAT(answer, HasSubstr(" 127.0.0.9 40000 typ srflx raddr 127.0.0.1 "));
    } else {
      EXPECT_THAT(answer, Not(HasSubstr("srflx")));
    }
  }
  // Two cases list the responder, so at least two requests must arrive; a repeated one only raises
  // the count.
  EXPECT_GE((*stun)->Requests(), 2) << "requests";
}

}  // namespace
}  // namespace vesk::remotep2p
