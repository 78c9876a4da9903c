/*
 * Runs a real client against a fake browser and checks the frames sent, the replies, the events
 * and the ways a connection ends. Tests script the fake's answer per method or push frames by
 * hand, while `Seen` collects what the callbacks receive on the reader thread. The client numbers
 * its commands from 1 and several tests rely on exact ids, so an extra call placed early in one of
 * them shifts the ids that follow.
 */
#include "cdp/client.h"

#include <cmath>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cdp/ws.h"
#include "support/fake_cdp.h"

namespace vesk::cdp {
namespace {

using namespace std::chrono_literals;
using testsupport::CDPAnswer;
using testsupport::FakeCDP;

// Bounds a wait, so a reply that never comes fails the test instead of hanging it.
agent::Ctx within(std::chrono::milliseconds d = 5s) { return agent::Ctx::Background().WithTimeout(d); }

// What the callbacks of one client saw.
struct Seen {
  // Guards both lists: the reader thread appends to them while the test thread reads.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Event> events;
  std::vector<Error> closes;

  Client::EventFn onEvent() {
    // Captures `this`, so the `Seen` must outlive the client that holds the callback.
    return [this](Client&, const Event& e) {
      std::lock_guard lock(mu);
      events.push_back(e);
      cv.notify_all();
    };
  }
  Client::CloseFn onClose() {
    return [this](Client&, const Error& e) {
      std::lock_guard lock(mu);
      closes.push_back(e);
      cv.notify_all();
    };
  }
  bool waitEvents(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 5s, [&] { return events.size() >= n; });
  }
  bool waitClosed() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 5s, [&] { return !closes.empty(); });
  }
};

class ClientTest : public testing::Test {
 protected:
  void SetUp() override {
    fake_ = FakeCDP::Start().value();
    auto c = Client::Dial(within(), fake_->WSURL(), seen_.onEvent(), seen_.onClose());
    ASSERT_TRUE(c) << c.error().message;
    client_ = *c;
    // Makes sure the fake has taken the connection before a test pushes frames or closes it.
    ASSERT_TRUE(fake_->WaitConnections(1));
  }

  // Members are destroyed in reverse order: `client_` goes first and joins its reader, and only
  // then do `seen_`, which the callbacks write to, and the fake go.
  std::unique_ptr<FakeCDP> fake_;
  Seen seen_;
  std::shared_ptr<Client> client_;
};

TEST_F(ClientTest, NumbersCommandsFromOneAndLeavesOutEmptyKeys) {
  fake_->Script("Browser.getVersion", {.result = R"({"product":"Fake"})"});
  auto r = client_->Call(within(), "", "Browser.getVersion");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, R"({"product":"Fake"})");

  std::promise<Status> asyncDone;
  auto id = client_->CallAsync("S1", "Runtime.evaluate", jsx::Obj({{"expression", "1+1"}}),
                               [&](int64_t, const Status& st) { asyncDone.set_value(st); });
  ASSERT_TRUE(id);
  // `Call` and `CallAsync` draw on the same counter, so the second command gets 2.
  EXPECT_EQ(*id, 2);
  EXPECT_TRUE(asyncDone.get_future().get());

  // An object without members is still a value, so its frame shows empty params, while the first
  // command has no such key at all.
  ASSERT_TRUE(client_->Call(within(), "S2", "Page.enable", jsx::NewObject()));
  // Compares raw text, which pins the order of the members as well as their values.
  EXPECT_THAT(fake_->Received(),
              testing::ElementsAre(R"({"id":1,"method":"Browser.getVersion"})",
                                   R"({"id":2,"sessionId":"S1","method":"Runtime.evaluate","params":{"expression":"1+1"}})",
                                   R"({"id":3,"sessionId":"S2","method":"Page.enable","params":{}})"));
}

TEST_F(ClientTest, ReadsRepliesAsTheirShapeSays) {
  // Scripts a result next to the error; `deliver` looks at the error first, so the call must fail.
  fake_->Script("Target.closeTarget",
                {.kind = CDPAnswer::Kind::kError, .result = R"({"success":true})", .message = "No target with given id",
                 .data = "T9"});
  fake_->Script("Page.crash", {.kind = CDPAnswer::Kind::kError, .code = -32601, .message = "'Page.crash' wasn't found"});
  // Replies written by hand: ids are known, the client numbers from 1.
  fake_->Script("Runtime.noResult", {.kind = CDPAnswer::Kind::kRaw, .result = R"({"id":3})"});
  // The two scripted errors are called first and take ids 1 and 2, so the handwritten replies must
  // carry 3 and 4. The calls below have to keep that order.
  fake_->Script("Runtime.nullResult", {.kind = CDPAnswer::Kind::kRaw, .result = R"({"id":4,"result":null})"});

  ProtocolError pe;
  auto both = client_->Call(within(), "", "Target.closeTarget", {}, &pe);
  ASSERT_FALSE(both);
  // No code was scripted for this answer, so -32000 comes from the fake's default.
  EXPECT_EQ(both.error().message, "CDP 错误 -32000：No target with given id (T9)");
  EXPECT_EQ(pe.code, -32000);
  EXPECT_EQ(pe.message, "No target with given id");
  EXPECT_EQ(pe.data, "T9");

  auto missing = client_->Call(within(), "", "Page.crash");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "CDP 错误 -32601：'Page.crash' wasn't found");

  auto none = client_->Call(within(), "", "Runtime.noResult");
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_EQ(*none, "");
  auto null = client_->Call(within(), "", "Runtime.nullResult");
  ASSERT_TRUE(null) << null.error().message;
  // A null result and a missing one look the same to the caller.
  EXPECT_EQ(*null, "");

  std::promise<Status> asyncErr;
  // The same protocol error by the asynchronous path, where it arrives as the callback's status.
  ASSERT_TRUE(client_->CallAsync("", "Page.crash", {}, [&](int64_t, const Status& st) { asyncErr.set_value(st); }));
  Status st = asyncErr.get_future().get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "CDP 错误 -32601：'Page.crash' wasn't found");
}

TEST_F(ClientTest, DropsRepliesNobodyWaitsFor) {
  // The 300 ms delay outlasts both the 100 ms deadline and the cancel after 50 ms, so the two
  // calls give up first. It is shorter than the 400 ms sleep below, so the late replies are in
  // before the last call is made.
  fake_->Script("Page.slow", {.result = R"({"late":true})", .delay = 300ms});
  fake_->Script("Page.fast", {.result = R"({"fast":true})"});

  // Ended by its own deadline, before the reply came.
  auto gaveUp = client_->Call(within(100ms), "", "Page.slow");
  ASSERT_FALSE(gaveUp);
  EXPECT_EQ(gaveUp.error().code, Code::kTimeout);

  std::stop_source stop;
  std::thread cancel([&] {
    std::this_thread::sleep_for(50ms);
    stop.request_stop();
  });
  // Carries only a stop token, so it is the request from the other thread that ends the wait.
  auto canceled = client_->Call(agent::Ctx{.stop = stop.get_token()}, "", "Page.slow");
  cancel.join();
  ASSERT_FALSE(canceled);
  EXPECT_EQ(canceled.error().message, "已取消");

  std::atomic<int> called{0};
  auto id = client_->CallAsync("", "Page.slow", {}, [&](int64_t, const Status&) { ++called; });
  ASSERT_TRUE(id);
  EXPECT_TRUE(client_->CancelPending(*id));
  // The first cancel removed the entry, so a second one finds nothing.
  EXPECT_FALSE(client_->CancelPending(*id));
  // 0 is turned away before the table is searched, while 999 is an id that was not given out.
  EXPECT_FALSE(client_->CancelPending(0));
  EXPECT_FALSE(client_->CancelPending(999));

  // The late replies arrive while these wait; each call still gets its own.
  std::this_thread::sleep_for(400ms);
  auto fast = client_->Call(within(), "", "Page.fast");
  ASSERT_TRUE(fast) << fast.error().message;
  EXPECT_EQ(*fast, R"({"fast":true})");
  // The cancelled command's reply has had time to arrive, and it must not have reached the
  // callback.
  EXPECT_EQ(called.load(), 0);
}

TEST_F(ClientTest, DeliversEventsAndSkipsWhatIsNotAMessage) {
  // Four frames that must vanish: text that is not JSON, an id of 0 with no method, params with no
  // method, and an id in quotes, which `parseID` refuses.
  fake_->Push("not json at all");
  fake_->Push(R"({"id":0})");
  fake_->Push(R"({"params":{"x":1}})");
  fake_->Push(R"({"id":"7","result":{}})");
  fake_->Push(R"({"method":"Target.targetCreated","sessionId":"S","params":{"targetInfo":{"targetId":"T1"}}})");
  fake_->Push(R"({"method":"Page.loadEventFired"})");
  // The reader handles frames in order, so once both events are here the four bad frames have been
  // dealt with too.
  ASSERT_TRUE(seen_.waitEvents(2));
  std::lock_guard lock(seen_.mu);
  ASSERT_EQ(seen_.events.size(), 2u);
  EXPECT_EQ(seen_.events[0].sessionId, "S");
  EXPECT_EQ(seen_.events[0].method, "Target.targetCreated");
  EXPECT_EQ(seen_.events[0].params, R"({"targetInfo":{"targetId":"T1"}})");
  EXPECT_EQ(seen_.events[1].method, "Page.loadEventFired");
  EXPECT_EQ(seen_.events[1].params, "");
  EXPECT_TRUE(seen_.closes.empty());
  // A frame that cannot be decoded is skipped and must not end the connection.
  EXPECT_FALSE(client_->Done());
}

TEST_F(ClientTest, EndsWithThePeersCloseAndFailsEveryPendingCommand) {
  fake_->Script("Page.never", {.kind = CDPAnswer::Kind::kSilence});
  std::vector<std::future<Result<std::string>>> calls;
  for (int i = 0; i < 3; ++i) {
    calls.push_back(std::async(std::launch::async, [&] { return client_->Call(within(), "", "Page.never"); }));
  }
  // Sized once and then left alone, because the callbacks below hold references to its elements.
  std::vector<std::promise<Status>> asyncs(2);
  for (auto& p : asyncs) {
    ASSERT_TRUE(client_->CallAsync("", "Page.never", {}, [&p](int64_t, const Status& st) { p.set_value(st); }));
  }
  // Waits for all 3 + 2 commands to reach the fake. If it closed sooner, a late command could be
  // refused at the start instead of failing while pending.
  ASSERT_TRUE(fake_->WaitReceived(5));
  fake_->CloseAll();

  for (auto& f : calls) {
    auto r = f.get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(IsEndOfStream(r.error())) << r.error().message;
  }
  for (auto& p : asyncs) {
    Status st = p.get_future().get();
    ASSERT_FALSE(st);
    EXPECT_TRUE(IsEndOfStream(st.error())) << st.error().message;
  }
  // The close callback comes after the pending commands have failed, so the futures above do not
  // prove that it has run.
  ASSERT_TRUE(seen_.waitClosed());
  EXPECT_TRUE(client_->WaitDone(within()));
  {
    std::lock_guard lock(seen_.mu);
    ASSERT_EQ(seen_.closes.size(), 1u);
    EXPECT_TRUE(IsEndOfStream(seen_.closes[0]));
  }
  // After the end, the reader's error, with nothing sent.
  const size_t sent = fake_->Received().size();
  auto after = client_->Call(within(), "", "Browser.getVersion");
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message, "连接已被对方关闭");
  auto afterAsync = client_->CallAsync("", "Browser.getVersion", {}, {});
  ASSERT_FALSE(afterAsync);
  EXPECT_EQ(afterAsync.error().message, "连接已被对方关闭");
  // The end of the connection emptied the table, so even an id that was once pending is gone.
  EXPECT_FALSE(client_->CancelPending(1));
  // Both commands were refused before anything was written.
  EXPECT_EQ(fake_->Received().size(), sent);
}

TEST_F(ClientTest, ClosesOnceFromAnyNumberOfCallers) {
  fake_->Script("Page.never", {.kind = CDPAnswer::Kind::kSilence});
  auto waiting = std::async(std::launch::async, [&] { return client_->Call(within(), "", "Page.never"); });
  // The call has to be pending before the closes start, or it would be refused at once and not
  // woken.
  ASSERT_TRUE(fake_->WaitReceived(1));
  // Two closes race: one of them shuts the socket, and both wait until the reader has ended.
  auto a = std::async(std::launch::async, [&] { return client_->Close(); });
  auto b = std::async(std::launch::async, [&] { return client_->Close(); });
  EXPECT_TRUE(a.get());
  EXPECT_TRUE(b.get());
  EXPECT_TRUE(client_->Done());
  auto r = waiting.get();
  ASSERT_FALSE(r);
  // A close from this side yields the fixed text, unlike the peer's close in the test above.
  EXPECT_EQ(r.error().message, "CDP 连接已关闭");
  // Another close returns at once, since `done` stays set.
  EXPECT_TRUE(client_->Close());
  auto after = client_->Call(within(), "", "Browser.getVersion");
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message, "CDP 连接已关闭");
  ASSERT_TRUE(seen_.waitClosed());
  std::lock_guard lock(seen_.mu);
  // However many callers close, the reader leaves its loop once and so reports once.
  EXPECT_EQ(seen_.closes.size(), 1u);
}

TEST_F(ClientTest, RefusesParamsThatCannotBeEncoded) {
  // NaN has no JSON form, so encoding fails after the id was taken but before anything is written.
  auto r = client_->Call(within(), "", "Runtime.evaluate", jsx::Obj({{"x", std::nan("")}}));
  ASSERT_FALSE(r);
  auto id = client_->CallAsync("", "Runtime.evaluate", jsx::Obj({{"x", std::nan("")}}), {});
  ASSERT_FALSE(id);
  EXPECT_TRUE(fake_->Received().empty());
  // The failed commands still took their ids.
  ASSERT_TRUE(client_->Call(within(), "", "Browser.getVersion"));
  // Ids 1 and 2 went to the two failed commands, which leaves 3 for the first frame sent.
  EXPECT_THAT(fake_->Received(), testing::ElementsAre(R"({"id":3,"method":"Browser.getVersion"})"));
}

// Callbacks may close or drop their own client.
TEST(ClientCallbackTest, ClosesAndLetsGoFromItsOwnCallbacks) {
  auto fake = FakeCDP::Start().value();
  std::promise<void> closed;
  // The event callback closes the client on the reader thread, where waiting for the reader to end
  // would hang.
  auto c = Client::Dial(
      within(), fake->WSURL(), [](Client& self, const Event&) { (void)self.Close(); },
      [&](Client&, const Error&) { closed.set_value(); });
  ASSERT_TRUE(c);
  ASSERT_TRUE(fake->WaitConnections(1));
  fake->Push(R"({"method":"Inspector.detached"})");
  EXPECT_EQ(closed.get_future().wait_for(5s), std::future_status::ready);
  // Certain by now, because `done` is set before the close callback runs.
  EXPECT_TRUE((*c)->Done());

  // The last owner lets go inside an event callback.
  std::shared_ptr<Client> holder;
  std::promise<void> dropped;
  auto d = Client::Dial(within(), fake->WSURL(), [&](Client&, const Event&) {
    // Drops the test's only pointer. The reader holds one of its own during the callback, so the
    // client is destroyed after the callback returns, on the reader thread.
    holder.reset();
    dropped.set_value();
  }, {});
  ASSERT_TRUE(d);
  // Moved and not copied, so that no second owner stays behind in `d`. It must be in place before
  // the push, as the callback resets it from another thread.
  holder = std::move(*d);
  // The count includes the first client's connection to the same fake, hence 2.
  ASSERT_TRUE(fake->WaitConnections(2));
  fake->Push(R"({"method":"Inspector.detached"})");
  EXPECT_EQ(dropped.get_future().wait_for(5s), std::future_status::ready);
}

TEST(ClientDialTest, ReturnsTheWebSocketsError) {
  auto c = Client::Dial(within(), "ws://10.0.0.5:9222/devtools/browser/x", {}, {});
  ASSERT_FALSE(c);
  // `Dial` passes the error on as it came, and no client or reader thread is created.
  EXPECT_EQ(c.error().message, "出于安全限制，仅允许连接本机回环地址（拒绝 10.0.0.5）");
}

TEST(RecordsTest, DecodesThePayloadRecords) {
  TargetInfo t;
  ASSERT_TRUE(FromJSON(jsx::Decode(R"({"targetId":"T","type":"page","title":"x","url":"about:blank",)"
                                   R"("attached":true,"browserContextId":"B"})")
                           .value(),
                       t));
  EXPECT_EQ(t.targetId, "T");
  EXPECT_TRUE(t.attached);
  // `browserContextId` is not a field of the record, so it is gone after the round trip, and the
  // empty `openerId` is left out.
  EXPECT_EQ(jsx::Marshal(ToJSON(t)).value(),
            R"({"targetId":"T","type":"page","title":"x","url":"about:blank","attached":true})");
  t.openerId = "O";
  // Once set, `openerId` is written last, following the order of the field table.
  EXPECT_THAT(jsx::Marshal(ToJSON(t)).value(), testing::EndsWith(R"("attached":true,"openerId":"O"})"));

  NavigationEntry n;
  ASSERT_TRUE(FromJSON(jsx::Decode(R"({"id":4,"url":"u","title":"t","transitionType":"link"})").value(), n));
  EXPECT_EQ(n.id, 4);
  // Text in place of a number is an error and is not converted.
  EXPECT_FALSE(FromJSON(jsx::Decode(R"({"id":"4"})").value(), n));

  DialogOpeningEvent d;
  ASSERT_TRUE(FromJSON(jsx::Decode(R"({"url":"u","message":"m","type":"prompt","defaultPrompt":"p",)"
                                   R"("hasBrowserHandler":true})")
                           .value(),
                       d));
  EXPECT_EQ(d.type, "prompt");
  EXPECT_EQ(d.defaultPrompt, "p");
  EXPECT_TRUE(d.hasBrowserHandler);
}

}  // namespace
}  // namespace vesk::cdp
