/*
 * Runs the client against a scripted agent: the test reads each line the client writes, compares
 * it byte for byte, and sends back a handwritten reply. Operations that wait for a reply run on a
 * `std::async` thread, since the test thread must be free to play the agent. Those that only send,
 * and `StartPrompt`, are called directly. Request ids count up from 1 on each connection, so
 * adding or moving a call shifts the ids that follow.
 */
#include "acp/client.h"

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "jsonrpc/testing.h"

namespace vesk::acp {
namespace {

using namespace std::chrono_literals;
using jsonrpc::testing::OpenPair;
using jsonrpc::testing::Peer;

// `peer` is the agent's end of the connection. `client` is declared last and so destroyed first,
// while the other end still exists.
struct Loopback {
  Peer peer;
  std::unique_ptr<Client> client;
};

// There is no process behind this client, so `Close` acts on the connection alone.
Loopback open(Handlers handlers = {}) {
  auto pair = OpenPair(std::move(handlers));
  return {std::move(pair.peer), Client::Over(std::move(pair.conn))};
}

TEST(ClientTest, HandshakeAndSessionCalls) {
  Loopback lb = open();
  auto init = std::async(std::launch::async, [&] {
    return lb.client->Initialize({}, "vesk", "0.14.3", /*elicitation=*/true);
  });
  EXPECT_EQ(
      lb.peer.Line(),
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":1,)"
      R"("clientInfo":{"name":"vesk","version":"0.14.3"},"clientCapabilities":{"elicitation":{"form":{}}}}})");
  lb.peer.SendLine(
      R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":1,"agentInfo":{"name":"a"},)"
      R"("agentCapabilities":{"loadSession":true}}})");
  // Only after the reply has been sent: waiting earlier would block for good, with nobody left to
  // answer.
  auto got = init.get();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->agentCapabilities.loadSession);

  auto created =
      std::async(std::launch::async, [&] { return lb.client->NewSession({}, "/w", nullptr); });
  // A null `meta` leaves no `_meta` key, while `mcpServers` is sent even when empty.
  EXPECT_EQ(
      lb.peer.Line(),
      R"({"jsonrpc":"2.0","id":2,"method":"session/new","params":{"cwd":"/w","mcpServers":[]}})");
  lb.peer.SendLine(R"({"jsonrpc":"2.0","id":2,"result":{"sessionId":"s1"}})");
  ASSERT_TRUE(created.get());

  auto loaded =
      std::async(std::launch::async, [&] { return lb.client->LoadSession({}, "s1", "/w"); });
  EXPECT_EQ(
      lb.peer.Line(),
      R"({"jsonrpc":"2.0","id":3,"method":"session/load","params":{"sessionId":"s1","cwd":"/w","mcpServers":[]}})");
  // The reply has no `jsonrpc` member and is accepted all the same. Its null result counts as
  // success and leaves the record at its defaults, hence the empty session id below.
  lb.peer.SendLine(R"({"id":3,"result":null})");
  auto l = loaded.get();
  ASSERT_TRUE(l);
  EXPECT_EQ(l->sessionId, "");

  auto resumed =
      std::async(std::launch::async, [&] { return lb.client->ResumeSession({}, "s1", "/w"); });
  EXPECT_EQ(
      lb.peer.Line(),
      R"({"jsonrpc":"2.0","id":4,"method":"session/resume","params":{"sessionId":"s1","cwd":"/w","mcpServers":[]}})");
  // A number where a string belongs fails this call alone; the next request on the same connection
  // still works. The error names the method and the field.
  lb.peer.SendLine(R"({"id":4,"result":{"sessionId":5}})");
  auto r = resumed.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "jsonrpc decode session/resume result: json: cannot unmarshal number into "
            "SessionStateResult.sessionId of "
            "type string");

  auto closed = std::async(std::launch::async, [&] { return lb.client->CloseSession({}, "s1"); });
  EXPECT_EQ(lb.peer.Line(),
            R"({"jsonrpc":"2.0","id":5,"method":"session/close","params":{"sessionId":"s1"}})");
  lb.peer.SendLine(R"({"id":5,"error":{"code":-32601,"message":"Method not found"}})");
  auto c = closed.get();
  ASSERT_FALSE(c);
  ASSERT_TRUE(c.error().rpc);
  EXPECT_EQ(c.error().rpc->code, -32601);
  // An answer from the agent with another code must not be taken for a missing login.
  EXPECT_FALSE(IsAuthRequired(c.error()));

  // Sent without an id and without waiting, so no second thread and no reply are needed.
  ASSERT_TRUE(lb.client->Cancel("s1"));
  EXPECT_EQ(lb.peer.Line(),
            R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"s1"}})");
}

TEST(ClientTest, SettersReturnAfterTheUpdatesBeforeTheirReply) {
  // Declared before the connection, and so destroyed after it, because the handler refers to it.
  std::atomic<int> applied{0};
  Loopback lb = open({.onNotify = [&](std::string, jsonrpc::RawJSON) {
    // The delay makes the order visible: a setter that returned on the reply alone would find the
    // counter still at 0.
    std::this_thread::sleep_for(50ms);
    applied++;
  }});
  auto model = std::async(std::launch::async, [&] { return lb.client->SetModel({}, "s", "pro"); });
  EXPECT_EQ(
      lb.peer.Line(),
      R"({"jsonrpc":"2.0","id":1,"method":"session/set_model","params":{"sessionId":"s","modelId":"pro"}})");
  // The update and the reply go out in one write, so the reply is already there while the handler
  // still sleeps.
  lb.peer.Send(
      R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s","update":{"sessionUpdate":"current_model_update","currentModelId":"pro"}}})"
      "\n{\"id\":1,\"result\":{}}\n");
  ASSERT_TRUE(model.get());
  EXPECT_EQ(applied.load(), 1);

  auto option = std::async(std::launch::async,
                           [&] { return lb.client->SetConfigOption({}, "s", "mode", "plan"); });
  EXPECT_EQ(
      lb.peer.Line(),
      R"({"jsonrpc":"2.0","id":2,"method":"session/set_config_option","params":{"sessionId":"s","configId":"mode","value":"plan"}})");
  lb.peer.Send(
      "{\"method\":\"session/update\",\"params\":{}}\n{\"method\":\"session/"
      "update\",\"params\":{}}\n"
      R"({"id":2,"result":{"configOptions":[{"id":"mode","currentValue":"plan"}]}})"
      "\n");
  auto opts = option.get();
  ASSERT_TRUE(opts);
  ASSERT_EQ(opts->size(), 1u);
  EXPECT_EQ((*opts)[0].currentValue, "plan");
  // One update from the model call plus the two sent ahead of this reply.
  EXPECT_EQ(applied.load(), 3);
}

TEST(ClientTest, PromptTurnsEndWithTheirResultOrTheLoginError) {
  Loopback lb = open();
  // Returns before any reply exists, so it can run on the test thread; only the wait further down
  // needs the answer.
  auto wait = lb.client->StartPrompt({}, "s", {{.type = "text", .text = "hi"}});
  ASSERT_TRUE(wait);
  EXPECT_EQ(
      lb.peer.Line(),
      R"({"jsonrpc":"2.0","id":1,"method":"session/prompt","params":{"sessionId":"s","prompt":[{"type":"text","text":"hi"}]}})");
  lb.peer.SendLine(
      R"({"id":1,"result":{"stopReason":"end_turn","usage":{"inputTokens":5,"totalTokens":7}}})");
  auto result = (*wait)();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->stopReason, "end_turn");
  ASSERT_TRUE(result->usage);
  EXPECT_EQ(result->usage->totalTokens, 7);

  auto second = lb.client->StartPrompt({}, "s", {});
  ASSERT_TRUE(second);
  // Takes the request off the stream; its text was checked for the first prompt.
  lb.peer.Line();
  lb.peer.SendLine(R"({"id":2,"error":{"code":-32000,"message":"Authentication required"}})");
  auto failed = (*second)();
  ASSERT_FALSE(failed);
  // The login error comes out of the wait, not out of `StartPrompt`, which had already succeeded
  // by sending the request.
  EXPECT_TRUE(IsAuthRequired(failed.error()));
  EXPECT_EQ(failed.error().message(), "jsonrpc error -32000: Authentication required");

  auto third = lb.client->StartPrompt({}, "s", {});
  ASSERT_TRUE(third);
  // The third prompt is never answered. Closing the connection must end its wait with the closed
  // error instead of leaving it blocked.
  ASSERT_TRUE(lb.client->Close(0ns));
  auto dead = (*third)();
  ASSERT_FALSE(dead);
  EXPECT_TRUE(jsonrpc::IsConnClosed(dead.error()));
  EXPECT_TRUE(lb.client->Done().Fired());
  EXPECT_EQ(ErrConnClosed().message, "jsonrpc connection closed");
}

// The agent never asked anything here: replies are written from the id alone, with no check for an
// open request.
TEST(ClientTest, AnswersToTheAgentsRequests) {
  Loopback lb = open();
  ASSERT_TRUE(lb.client->ReplyPermission("0", "proceed_once"));
  EXPECT_EQ(
      lb.peer.Line(),
      R"({"jsonrpc":"2.0","id":0,"result":{"outcome":{"outcome":"selected","optionId":"proceed_once"}}})");
  // The id carries its own JSON quotes and is sent back as a string, where the bare 0 above became
  // a number. The empty option id drops the `optionId` key.
  ASSERT_TRUE(lb.client->ReplyPermission(R"("p")", ""));
  EXPECT_EQ(lb.peer.Line(),
            R"({"jsonrpc":"2.0","id":"p","result":{"outcome":{"outcome":"selected"}}})");
  ASSERT_TRUE(lb.client->CancelPermission("1"));
  EXPECT_EQ(lb.peer.Line(),
            R"({"jsonrpc":"2.0","id":1,"result":{"outcome":{"outcome":"cancelled"}}})");
  ASSERT_TRUE(lb.client->ReplyElicitation("2", "accept", jsx::Obj({{"color", "r"}})));
  EXPECT_EQ(lb.peer.Line(),
            R"({"jsonrpc":"2.0","id":2,"result":{"action":"accept","content":{"color":"r"}}})");
  // Null content drops the `content` key instead of sending a null.
  ASSERT_TRUE(lb.client->ReplyElicitation("3", "decline", nullptr));
  EXPECT_EQ(lb.peer.Line(), R"({"jsonrpc":"2.0","id":3,"result":{"action":"decline"}})");
}

}  // namespace
}  // namespace vesk::acp
