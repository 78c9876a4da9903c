// Remote input channels of a running service, driven by a loopback
// WebSocket client as a paired phone would, against a fake browser whose
// input claims come from a real video hub that the phone watches.
#include "server/input/input.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "computer/stream_hub.h"
#include "server/server_state.h"
#include "server/testing.h"

namespace vesk::server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using testing::Eventually;

class FakeBrowser final : public BrowserInput {
 public:
  InputClaim BeginStreamInput(std::string_view owner, std::string_view stream, std::string_view target,
                              uint64_t seq) override {
    return hub_.BeginStreamInput(owner, stream, seq, [target] { return target == "tab-1"; });
  }
  Result<std::optional<bool>> SendInputToTarget(const agent::Ctx&, std::string_view, const jsx::List& events) override {
    std::lock_guard lock(mu_);
    sent_.push_back(events);
    return std::optional<bool>(true);
  }
  // The "n" member of every event sent, batch by batch.
  std::vector<std::vector<int64_t>> Sent() {
    std::lock_guard lock(mu_);
    std::vector<std::vector<int64_t>> out;
    for (const jsx::List& b : sent_) {
      out.emplace_back();
      for (const jsx::Value& e : b) out.back().push_back(static_cast<int64_t>(jsx::Num(jsx::Get(e, "n"))));
    }
    return out;
  }

 private:
  computer::StreamHub hub_;
  // The phone's live view of the browser window.
  computer::StreamSubscription watching_ =
      hub_.SubscribeStream("direct", false, 0, "dev:phone001", "video-1", false);
  std::mutex mu_;
  std::vector<jsx::List> sent_;
};

// The computer's side of a viewer's input: a phone watching stream
// "screen-1"; the batches it was sent.
class FakeComputer final : public ComputerInput {
 public:
  InputClaim BeginStreamInput(std::string_view owner, std::string_view stream, std::string_view,
                              uint64_t seq) override {
    return hub_.BeginStreamInput(owner, stream, seq, [] { return true; });
  }
  Status SendRemoteInput(const agent::Ctx&, std::string_view, const jsx::List& events) override {
    std::lock_guard lock(mu_);
    sent_.push_back(events);
    return {};
  }
  std::string CursorShape() override { return ""; }
  bool ScreenLocked() override { return false; }
  size_t Sent() {
    std::lock_guard lock(mu_);
    return sent_.size();
  }

 private:
  computer::StreamHub hub_;
  computer::StreamSubscription watching_ =
      hub_.SubscribeStream("direct", false, 0, "dev:phone001", "screen-1", false);
  std::mutex mu_;
  std::vector<jsx::List> sent_;
};

// A viewer's channel: the handshake's status, then one batch at a time.
class Viewer {
 public:
  struct Opts {
    std::string target = "/api/browser/input-ws?sign=good";
    std::vector<std::string> origins;  // empty: the page's own
    std::string cookie;
  };
  Viewer(int port, Opts o) {
    tcp::socket& sock = ws_.next_layer();
    boost::system::error_code ec;
    sock.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
    if (ec) return;
    timeval tv{.tv_sec = 10, .tv_usec = 0};
    ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const std::string host = "127.0.0.1:" + std::to_string(port);
    if (o.origins.empty()) o.origins.push_back("http://" + host);
    ws_.set_option(websocket::stream_base::decorator([o](websocket::request_type& req) {
      for (const std::string& origin : o.origins) req.insert(beast::http::field::origin, origin);
      if (!o.cookie.empty()) req.set(beast::http::field::cookie, o.cookie);
    }));
    websocket::response_type res;
    testkit::ChildSignalBlocked quiet;
    ws_.handshake(res, host, o.target, ec);
    status_ = res.result_int();
    open_ = !ec;
  }
  int status() const { return status_; }
  bool open() const { return open_; }
  // The answer to one message, or nothing when the channel ended instead.
  std::optional<jsx::Value> Ask(const std::string& text) {
    boost::system::error_code ec;
    ws_.text(true);
    ws_.write(asio::buffer(text), ec);
    if (ec) return std::nullopt;
    beast::flat_buffer buf;
    testkit::ChildSignalBlocked quiet;
    ws_.read(buf, ec);
    if (ec) return std::nullopt;
    last_ = beast::buffers_to_string(buf.data());
    auto v = jsx::Decode(last_);
    return v ? std::optional<jsx::Value>(*v) : std::nullopt;
  }
  // The text of the last answer.
  const std::string& last() const { return last_; }

 private:
  asio::io_context ioc_;
  websocket::stream<tcp::socket> ws_{ioc_};
  int status_ = 0;
  bool open_ = false;
  std::string last_;
};

// One POST on the loopback port as the paired phone (cookie and signature).
std::pair<int, jsx::Value> PostInput(int port, const std::string& body, const std::string& cookie,
                                     const std::string& sign = "good", std::string* raw = nullptr) {
  asio::io_context ioc;
  tcp::socket sock(ioc);
  boost::system::error_code ec;
  sock.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
  if (ec) return {0, {}};
  namespace http = beast::http;
  http::request<http::string_body> req(http::verb::post, "/api/browser/input", 11);
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  req.set(http::field::cookie, cookie);
  req.set(http::field::content_type, "application/json");
  req.set("X-Vesk-Sign", sign);
  req.body() = body;
  req.prepare_payload();
  http::write(sock, req, ec);
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(sock, buf, res, ec);
  if (ec) return {0, {}};
  if (raw) *raw = res.body();
  auto v = jsx::Decode(res.body());
  return {res.result_int(), v ? *v : jsx::Value()};
}

std::string Batch(uint64_t seq, std::vector<int> events, bool previousMove = false, std::string target = "tab-1",
                  std::string stream = "video-1") {
  jsx::List list;
  for (int n : events) list.push_back(jsx::Obj({{"type", "move"}, {"n", n}}));
  auto o = jsx::Obj({{"events", std::move(list)}, {"inputStream", stream}, {"inputSeq", static_cast<int64_t>(seq)},
                     {"previousMove", previousMove}});
  if (!target.empty()) o->Set("inputTarget", target);
  return jsx::Marshal(o).value_or("");
}

class InputTest : public testing::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    state().devices.check = [this](std::string_view login) -> std::optional<Device> {
      std::lock_guard lock(mu_);
      if (auto it = logins_.find(std::string(login)); it != logins_.end()) return it->second;
      return std::nullopt;
    };
    state().devices.verify = [](const Device&, std::string_view, std::string_view, std::string_view sig,
                                std::string_view) -> std::optional<DeviceRefusal> {
      if (sig == "good") return std::nullopt;
      return DeviceRefusal{.text = "设备签名无效"};
    };
    state().input->browser = [this](std::string_view) -> Result<std::shared_ptr<BrowserInput>> { return browser_; };
    state().input->browserScreenLocked = [this] { return locked_.load(); };
    // The browser road alone: the service's computer is left out.
    state().input->computer = nullptr;
    state().traffic.counter = [this](const Request& r, int kind) -> ByteCounter {
      std::string key = r.path + " " + std::to_string(kind);
      return [this, key](int64_t n) {
        std::lock_guard lock(mu_);
        traffic_[key] += n;
      };
    };
    Start();
  }
  void Pair(const std::string& login, Device d) {
    std::lock_guard lock(mu_);
    logins_[login] = std::move(d);
  }
  std::unique_ptr<Viewer> Open(Viewer::Opts o = {}) {
    if (o.cookie.empty()) o.cookie = LoginCookieName(state()) + "=tok";
    return std::make_unique<Viewer>(srv_->Port(), std::move(o));
  }

  std::mutex mu_;
  std::map<std::string, Device> logins_{{"tok", Device{.id = "phone001", .publicKey = "k1"}}};
  std::shared_ptr<FakeBrowser> browser_ = std::make_shared<FakeBrowser>();
  std::atomic<bool> locked_{false};
  std::map<std::string, int64_t> traffic_;  // bytes by path and feature kind
  int64_t Traffic(const std::string& key) {
    std::lock_guard lock(mu_);
    return traffic_.contains(key) ? traffic_[key] : 0;
  }
};

TEST_F(InputTest, RefusedBeforeTheUpgrade) {
  const std::string port = std::to_string(srv_->Port());
  struct Case {
    std::string name;
    Viewer::Opts opts;
    int status;
  } cases[] = {
      {"another origin", {.origins = {"http://evil.example"}}, 403},
      {"the TLS form of the origin", {.origins = {"https://127.0.0.1:" + port}}, 403},
      {"two origins", {.origins = {"http://127.0.0.1:" + port, "http://127.0.0.1:" + port}}, 403},
      {"no origin at all", {.origins = {""}}, 403},
      {"an unpaired caller", {.cookie = LoginCookieName(state()) + "=stranger"}, 401},
      {"a bad signature", {.target = "/api/browser/input-ws?sign=bad"}, 403},
      {"the computer without a computer", {.target = "/api/computer/input-ws?sign=good"}, 403},
  };
  for (Case& c : cases) {
    auto v = Open(c.opts);
    EXPECT_FALSE(v->open()) << c.name;
    EXPECT_EQ(v->status(), c.status) << c.name;
  }
  // The admin socket is never a remote controller.
  auto admin = Call("GET", "/api/browser/input-ws");
  EXPECT_EQ(admin.status, 403);
  EXPECT_EQ(admin.error(), "无权发起远程输入");
  locked_ = true;
  EXPECT_EQ(Open()->status(), 403) << "a locked host screen";
  locked_ = false;
  EXPECT_TRUE(Open()->open());
}

TEST_F(InputTest, SequencesRepeatsAndTheFirstMove) {
  auto v = Open();
  ASSERT_TRUE(v->open()) << v->status();
  auto ack = v->Ask(Batch(7, {1, 2, 3}));
  ASSERT_TRUE(ack);
  EXPECT_EQ(jsx::Num(jsx::Get(*ack, "inputSeq")), 7);
  EXPECT_EQ(jsx::Get(*ack, "editable"), jsx::Value(true));
  // The same batch again (a reconnect resending it): answered, not acted on.
  ack = v->Ask(Batch(7, {1, 2, 3}));
  ASSERT_TRUE(ack);
  EXPECT_EQ(jsx::Num(jsx::Get(*ack, "inputSeq")), 7);
  EXPECT_TRUE(jsx::Get(*ack, "error").IsAbsent());
  EXPECT_TRUE(jsx::Get(*ack, "editable").IsAbsent());
  // Right after 7 the repeated move is dropped; after a lost batch it is not.
  ASSERT_TRUE(v->Ask(Batch(8, {4, 5, 6}, true)));
  ASSERT_TRUE(v->Ask(Batch(10, {7, 8, 9}, true)));
  ASSERT_TRUE(v->Ask(Batch(11, {10}, true)));  // one event stays
  EXPECT_EQ(browser_->Sent(), (std::vector<std::vector<int64_t>>{{1, 2, 3}, {5, 6}, {7, 8, 9}, {10}}));

  // A refused batch is answered and the channel stays.
  ack = v->Ask(Batch(12, {11}, false, "tab-1", "video-2"));
  ASSERT_TRUE(ack);
  EXPECT_EQ(jsx::Str(jsx::Get(*ack, "error")), "画面订阅已失效");
  ack = v->Ask(Batch(12, {12}));
  ASSERT_TRUE(ack);
  EXPECT_TRUE(jsx::Get(*ack, "error").IsAbsent());

  // A second viewer of the same device shares the stream's sequence.
  auto other = Open();
  ASSERT_TRUE(other->open());
  ASSERT_TRUE(other->Ask(Batch(12, {13})));
  EXPECT_EQ(browser_->Sent().size(), 5u);
}

TEST_F(InputTest, BadBatchesAndWithdrawnControlEndTheChannel) {
  struct Case {
    std::string name, message;
  } cases[] = {
      {"no target", Batch(1, {1}, false, "")},
      {"no sequence", Batch(0, {1})},
      {"not a batch", "[1,2]"},
      {"a sequence that is not a number", R"({"inputStream":"video-1","inputSeq":"3","inputTarget":"tab-1"})"},
      {"too long", Batch(1, std::vector<int>(3000, 1))},
  };
  for (const Case& c : cases) {
    auto v = Open();
    ASSERT_TRUE(v->open()) << c.name;
    EXPECT_FALSE(v->Ask(c.message)) << c.name;
  }
  EXPECT_TRUE(browser_->Sent().empty());

  // A device re-keyed after the channel opened loses control.
  auto v = Open();
  ASSERT_TRUE(v->open());
  ASSERT_TRUE(v->Ask(Batch(1, {1})));
  Pair("tok", Device{.id = "phone001", .publicKey = "k2"});
  EXPECT_FALSE(v->Ask(Batch(2, {2})));
  EXPECT_EQ(browser_->Sent().size(), 1u);

  // Locking the screen ends an open channel.
  Pair("tok", Device{.id = "phone001", .publicKey = "k2"});
  auto w = Open();
  ASSERT_TRUE(w->open());
  ASSERT_TRUE(w->Ask(Batch(3, {3})));
  locked_ = true;
  EXPECT_FALSE(w->Ask(Batch(4, {4})));
}

TEST_F(InputTest, PostedBatches) {
  const std::string cookie = LoginCookieName(state()) + "=tok";
  const std::string plain = R"({"events":[{"kind":"mouseMoved","n":1},{"kind":"keyDown","n":2}]})";
  struct Case {
    std::string name, body;
    int status;
    std::string error;  // empty: {"ok": true}
  } cases[] = {
      {"a batch", plain, 200, ""},
      {"an empty body is an empty batch", "", 200, ""},
      {"not a batch", "[1]", 400, "输入指令格式无效"},
      {"an event that is not one", R"({"events":[{"kind":3}]})", 400, "输入指令格式无效"},
      {"a stream batch before any stream", R"({"events":[],"inputStream":"v9","inputSeq":1,"inputTarget":"t"})", 409,
       "画面订阅已失效"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [status, reply] = PostInput(srv_->Port(), c.body, cookie);
    EXPECT_EQ(status, c.status);
    if (c.error.empty()) {
      EXPECT_EQ(jsx::Get(reply, "ok"), jsx::Value(true));
      EXPECT_EQ(jsx::Get(reply, "editable"), jsx::Value(true));
    } else {
      EXPECT_EQ(jsx::Str(jsx::Get(reply, "error")), c.error);
    }
  }
  EXPECT_EQ(browser_->Sent(), (std::vector<std::vector<int64_t>>{{1, 2}, {}}));
  locked_ = true;
  auto [status, reply] = PostInput(srv_->Port(), plain, cookie);
  EXPECT_EQ(status, 409);
  EXPECT_EQ(jsx::Str(jsx::Get(reply, "error")), "画面已停止");
  locked_ = false;
  // The admin socket is no paired device.
  auto admin = Call("POST", "/api/browser/input", plain);
  EXPECT_EQ(admin.status, 409);
  EXPECT_EQ(admin.error(), "仅限已配对设备");
  EXPECT_EQ(browser_->Sent().size(), 2u);
}

// Both roads count what a person's input costs, both ways, as view and
// control bytes of the path (which tells the browser from the computer).
TEST_F(InputTest, InputTrafficIsCounted) {
  auto v = Open();
  ASSERT_TRUE(v->open()) << v->status();
  const std::string a = Batch(1, {1, 2}), b = Batch(2, {3});
  ASSERT_TRUE(v->Ask(a));
  const int64_t first = static_cast<int64_t>(a.size() + v->last().size());
  ASSERT_TRUE(v->Ask(b));
  const int64_t want = first + static_cast<int64_t>(b.size() + v->last().size());
  EXPECT_TRUE(Eventually([&] { return Traffic("/api/browser/input-ws 0") == want; }))
      << Traffic("/api/browser/input-ws 0") << " of " << want;

  const std::string body = R"({"events":[{"kind":"mouseMoved","n":1}]})";
  std::string reply;
  auto [status, got] = PostInput(srv_->Port(), body, LoginCookieName(state()) + "=tok", "good", &reply);
  ASSERT_EQ(status, 200);
  const int64_t posted = static_cast<int64_t>(body.size() + reply.size());
  EXPECT_TRUE(Eventually([&] { return Traffic("/api/browser/input 0") == posted; }))
      << Traffic("/api/browser/input 0") << " of " << posted;
}

// The largest message read is 16,384 bytes; one byte more ends the channel.
TEST_F(InputTest, MessageLimit) {
  auto padded = [](size_t size) {
    std::string b = Batch(1, {1});
    b.insert(1, R"("pad":"",)");
    b.insert(8, std::string(size - b.size(), 'x'));
    return b;
  };
  ASSERT_EQ(padded(16384).size(), 16384u);
  auto v = Open();
  ASSERT_TRUE(v->open());
  EXPECT_TRUE(v->Ask(padded(16384)));
  EXPECT_FALSE(v->Ask(padded(16385)));
}

TEST_F(InputTest, OnlyPairedDevicesDispatch) {
  const std::string batch = Batch(1, {1});
  auto asAdmin = FastInput(agent::Ctx::Background(), state(), InputCaller{.admin = true}, true, batch);
  ASSERT_TRUE(asAdmin);
  EXPECT_EQ(jsx::Str(jsx::Get(*jsx::Decode(*asAdmin), "error")), "仅限已配对设备");
  auto asPeer = FastInput(agent::Ctx::Background(), state(),
                          InputCaller{.dev = Device{.id = "phone001", .publicKey = "k1"}, .peerHost = true}, true,
                          batch);
  ASSERT_TRUE(asPeer);
  EXPECT_EQ(jsx::Str(jsx::Get(*jsx::Decode(*asPeer), "error")), "仅限已配对设备");
  // Without a computer the computer road has no answer at all.
  EXPECT_FALSE(FastInput(agent::Ctx::Background(), state(), InputCaller{}, false, batch));
  EXPECT_TRUE(browser_->Sent().empty());
}

// A channel's batch for the computer passes the same display check as a
// posted one: an event aimed at another display than the stream shows is
// refused whole, as the person sees another screen than the one it would
// land on.
TEST_F(InputTest, ComputerInputForAnotherDisplayIsRefused) {
  auto computer = std::make_shared<FakeComputer>();
  state().input->computer = computer;
  const InputCaller phone{.dev = Device{.id = "phone001", .publicKey = "k1"}, .login = "tok"};
  auto ask = [&](uint64_t seq, std::string_view display) {
    std::string event = display.empty() ? R"({"kind":"move","x":1,"y":2})"
                                        : fmt::format(R"({{"kind":"move","x":1,"y":2,"displayId":"{}"}})", display);
    auto ack = FastInput(agent::Ctx::Background(), state(), phone, false,
                         fmt::format(R"({{"events":[{{"kind":"move","x":0,"y":0}},{}],"inputStream":"screen-1",)"
                                     R"("inputSeq":{},"inputTarget":"1"}})",
                                     event, seq));
    EXPECT_TRUE(ack);
    return ack ? jsx::Str(jsx::Get(*jsx::Decode(*ack), "error")) : std::string("no answer");
  };
  EXPECT_EQ(ask(1, "2"), "显示器已切换");
  EXPECT_EQ(computer->Sent(), 0u);
  EXPECT_EQ(ask(2, "1"), "");
  EXPECT_EQ(ask(3, ""), "");
  EXPECT_EQ(computer->Sent(), 2u);
  state().input->computer = nullptr;
}

}  // namespace
}  // namespace vesk::server
