#include "support/fake_messages.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

namespace vesk::testsupport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

FakeBlock Text(std::string text) { return {.kind = FakeBlock::Kind::kText, .text = std::move(text)}; }
FakeBlock Thinking(std::string text) { return {.kind = FakeBlock::Kind::kThinking, .text = std::move(text)}; }
FakeBlock ToolUse(std::string name, std::string inputJSON, std::string id) {
  return {.kind = FakeBlock::Kind::kToolUse, .toolName = std::move(name), .toolId = std::move(id),
          .inputJSON = std::move(inputJSON)};
}

struct FakeMessagesAPI::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  int port = 0;
  std::thread acceptThread;
  std::atomic<bool> stopping{false};

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::deque<FakeReply> script;                       // guarded by mu
  FakeReply fallback{.blocks = {Text("好的。")}};      // guarded by mu
  std::function<bool(const jsx::Value&)> isConversation;  // guarded by mu
  std::function<void(std::string_view)> onTextDelta;       // guarded by mu
  std::vector<FakeRequest> requests;                  // guarded by mu
  uint64_t releaseGen = 0;                            // guarded by mu
  int nextId = 0;                                     // guarded by mu
  std::list<std::shared_ptr<tcp::socket>> sockets;    // guarded by mu
  std::vector<std::thread> workers;                   // guarded by mu

  void acceptLoop();
  void serve(std::shared_ptr<tcp::socket> sock);
  bool streamReply(tcp::socket& sock, const FakeReply& reply, const std::string& model, int seq);
};

namespace {

std::string sse(std::string_view event, const jsx::ObjectPtr& data) {
  return fmt::format("event: {}\ndata: {}\n\n", event, jsx::Marshal(data).value_or("{}"));
}

jsx::ObjectPtr usageObj(int out) {
  return jsx::Obj({{"input_tokens", 12}, {"cache_creation_input_tokens", 0}, {"cache_read_input_tokens", 0},
                   {"output_tokens", out}});
}

std::vector<std::string> split(const std::string& s, int n) {
  std::vector<std::string> out;
  if (n <= 1 || s.size() < 2) {
    out.push_back(s);
    return out;
  }
  // Split on UTF-8 boundaries only.
  size_t per = std::max<size_t>(1, s.size() / n);
  size_t i = 0;
  while (i < s.size()) {
    size_t j = std::min(s.size(), i + per);
    while (j < s.size() && (static_cast<unsigned char>(s[j]) & 0xC0) == 0x80) ++j;
    out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

bool offersTools(const jsx::Value& body) {
  const jsx::List* tools = jsx::Get(body, "tools").AsList();
  return tools && !tools->empty();
}

}  // namespace

void FakeMessagesAPI::Impl::acceptLoop() {
  for (;;) {
    auto sock = std::make_shared<tcp::socket>(io);
    boost::system::error_code ec;
    acceptor.accept(*sock, ec);
    if (ec || stopping) return;
    std::lock_guard lk(mu);
    sockets.push_back(sock);
    workers.emplace_back([this, sock] { serve(sock); });
  }
}

// Writes the whole of `data`; false when the client has gone.
static bool writeAll(tcp::socket& sock, std::string_view data) {
  boost::system::error_code ec;
  asio::write(sock, asio::buffer(data.data(), data.size()), ec);
  return !ec;
}

bool FakeMessagesAPI::Impl::streamReply(tcp::socket& sock, const FakeReply& reply, const std::string& model,
                                        int seq) {
  std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream; charset=utf-8\r\nCache-Control: no-cache\r\n"
      "request-id: req_fake\r\nConnection: close\r\n\r\n";
  std::string msgId = fmt::format("msg_fake_{}", seq);
  auto message = jsx::Obj({{"id", msgId},
                           {"type", "message"},
                           {"role", "assistant"},
                           {"model", model},
                           {"content", jsx::List{}},
                           {"stop_reason", nullptr},
                           {"stop_sequence", nullptr},
                           {"usage", usageObj(1)}});
  if (!writeAll(sock, head + sse("message_start", jsx::Obj({{"type", "message_start"}, {"message", message}}))))
    return false;

  std::function<void(std::string_view)> hook;
  uint64_t gen;
  {
    std::lock_guard lk(mu);
    hook = onTextDelta;
    gen = releaseGen;
  }
  bool first = true;
  // Pauses before a delta; a held reply waits for `Release` after the first.
  auto beforeDelta = [&]() -> bool {
    if (reply.gap.count() > 0) std::this_thread::sleep_for(reply.gap);
    if (reply.hold && !first) {
      std::unique_lock lk(mu);
      while (releaseGen == gen && !stopping) {
        cv.wait_for(lk, std::chrono::milliseconds(50));
        lk.unlock();
        // A client that went away ends the hold.
        boost::system::error_code ec;
        sock.non_blocking(true);
        char probe;
        size_t n = sock.receive(asio::buffer(&probe, 1), tcp::socket::message_peek, ec);
        sock.non_blocking(false);
        if ((!ec && n == 0) || (ec && ec != asio::error::would_block)) return false;
        lk.lock();
      }
    }
    first = false;
    return true;
  };

  bool anyTool = false;
  int index = 0;
  for (const FakeBlock& b : reply.blocks) {
    jsx::ObjectPtr start;
    switch (b.kind) {
      case FakeBlock::Kind::kText:
        start = jsx::Obj({{"type", "text"}, {"text", ""}});
        break;
      case FakeBlock::Kind::kThinking:
        start = jsx::Obj({{"type", "thinking"}, {"thinking", ""}, {"signature", ""}});
        break;
      case FakeBlock::Kind::kToolUse: {
        anyTool = true;
        std::string id = b.toolId;
        if (id.empty()) {
          std::lock_guard lk(mu);
          id = fmt::format("toolu_fake{:04}", ++nextId);
        }
        start = jsx::Obj({{"type", "tool_use"}, {"id", id}, {"name", b.toolName}, {"input", jsx::NewObject()}});
        break;
      }
    }
    if (!writeAll(sock, sse("content_block_start", jsx::Obj({{"type", "content_block_start"},
                                                            {"index", index},
                                                            {"content_block", start}}))))
      return false;
    std::vector<std::string> pieces =
        split(b.kind == FakeBlock::Kind::kToolUse ? b.inputJSON : b.text, reply.chunks);
    for (const std::string& piece : pieces) {
      if (!beforeDelta()) return false;
      jsx::ObjectPtr delta;
      switch (b.kind) {
        case FakeBlock::Kind::kText:
          delta = jsx::Obj({{"type", "text_delta"}, {"text", piece}});
          break;
        case FakeBlock::Kind::kThinking:
          delta = jsx::Obj({{"type", "thinking_delta"}, {"thinking", piece}});
          break;
        case FakeBlock::Kind::kToolUse:
          delta = jsx::Obj({{"type", "input_json_delta"}, {"partial_json", piece}});
          break;
      }
      if (!writeAll(sock, sse("content_block_delta",
                              jsx::Obj({{"type", "content_block_delta"}, {"index", index}, {"delta", delta}}))))
        return false;
      if (b.kind == FakeBlock::Kind::kText && hook) hook(piece);
    }
    if (b.kind == FakeBlock::Kind::kThinking) {
      auto sig = jsx::Obj({{"type", "signature_delta"}, {"signature", "ZmFrZS1zaWduYXR1cmU="}});
      if (!writeAll(sock, sse("content_block_delta",
                              jsx::Obj({{"type", "content_block_delta"}, {"index", index}, {"delta", sig}}))))
        return false;
    }
    if (!writeAll(sock, sse("content_block_stop", jsx::Obj({{"type", "content_block_stop"}, {"index", index}}))))
      return false;
    ++index;
  }
  std::string stop = !reply.stopReason.empty() ? reply.stopReason : (anyTool ? "tool_use" : "end_turn");
  auto md = jsx::Obj({{"type", "message_delta"},
                      {"delta", jsx::Obj({{"stop_reason", stop}, {"stop_sequence", nullptr}})},
                      {"usage", jsx::Obj({{"output_tokens", 8}})}});
  return writeAll(sock, sse("message_delta", md) + sse("message_stop", jsx::Obj({{"type", "message_stop"}})));
}

void FakeMessagesAPI::Impl::serve(std::shared_ptr<tcp::socket> sock) {
  beast::flat_buffer buf;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(256u << 20);
    boost::system::error_code ec;
    http::read(*sock, buf, parser, ec);
    if (ec) break;
    auto& req = parser.get();
    FakeRequest rec{.method = std::string(req.method_string()),
                    .path = std::string(req.target()),
                    .body = req.body()};
    if (auto v = jsx::Decode(rec.body)) rec.json = std::move(*v);
    std::string path = rec.path.substr(0, rec.path.find('?'));

    bool isMessages = req.method() == http::verb::post && path == "/v1/messages";
    FakeReply reply;
    int seq = 0;
    {
      std::lock_guard lk(mu);
      if (isMessages) {
        rec.conversation = isConversation ? isConversation(rec.json) : offersTools(rec.json);
        if (rec.conversation && !script.empty()) {
          reply = std::move(script.front());
          script.pop_front();
        } else {
          reply = fallback;
        }
      }
      seq = static_cast<int>(requests.size()) + 1;
      requests.push_back(rec);
    }
    cv.notify_all();

    if (isMessages && reply.errorStatus == 0 && jsx::Truthy(jsx::Get(rec.json, "stream"))) {
      streamReply(*sock, reply, jsx::Str(jsx::Get(rec.json, "model")), seq);
      break;  // Connection: close ends the event stream
    }

    http::response<http::string_body> res{http::status::ok, req.version()};
    res.set(http::field::content_type, "application/json");
    res.set("request-id", "req_fake");
    res.keep_alive(req.keep_alive());
    if (isMessages && reply.errorStatus != 0) {
      res.result(static_cast<http::status>(reply.errorStatus));
      res.body() = jsx::Marshal(jsx::Obj({{"type", "error"},
                                          {"error", jsx::Obj({{"type", reply.errorType},
                                                              {"message", "fake model API error"}})}}))
                       .value_or("{}");
    } else if (isMessages) {
      // A whole message for a request that does not stream.
      jsx::List content;
      for (const FakeBlock& b : reply.blocks) {
        if (b.kind == FakeBlock::Kind::kText) content.push_back(jsx::Obj({{"type", "text"}, {"text", b.text}}));
      }
      res.body() = jsx::Marshal(jsx::Obj({{"id", fmt::format("msg_fake_{}", seq)},
                                          {"type", "message"},
                                          {"role", "assistant"},
                                          {"model", jsx::Str(jsx::Get(rec.json, "model"))},
                                          {"content", std::move(content)},
                                          {"stop_reason", "end_turn"},
                                          {"stop_sequence", nullptr},
                                          {"usage", usageObj(8)}}))
                       .value_or("{}");
    } else if (path == "/v1/messages/count_tokens") {
      res.body() = R"({"input_tokens":12})";
    } else if (path.starts_with("/v1/models")) {
      res.body() = R"({"data":[],"has_more":false,"first_id":null,"last_id":null})";
    } else {
      // Anything else the program looks up at start (settings, features,
      // account details): an empty answer, never a hang.
      res.body() = "{}";
    }
    res.prepare_payload();
    http::write(*sock, res, ec);
    if (ec || !res.keep_alive()) break;
  }
  boost::system::error_code ec;
  sock->shutdown(tcp::socket::shutdown_both, ec);
  sock->close(ec);
  std::lock_guard lk(mu);
  sockets.remove(sock);
}

FakeMessagesAPI::FakeMessagesAPI() : impl_(std::make_unique<Impl>()) {}

Result<std::unique_ptr<FakeMessagesAPI>> FakeMessagesAPI::Start() {
  std::unique_ptr<FakeMessagesAPI> api(new FakeMessagesAPI());
  Impl& im = *api->impl_;
  boost::system::error_code ec;
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  im.acceptor.open(ep.protocol(), ec);
  if (!ec) im.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) im.acceptor.bind(ep, ec);
  if (!ec) im.acceptor.listen(64, ec);
  if (ec) return Fail(Code::kIO, "fake messages API: " + ec.message());
  im.port = im.acceptor.local_endpoint().port();
  im.acceptThread = std::thread([&im] { im.acceptLoop(); });
  return api;
}

FakeMessagesAPI::~FakeMessagesAPI() {
  Impl& im = *impl_;
  im.stopping = true;
  im.cv.notify_all();
  boost::system::error_code ec;
  im.acceptor.close(ec);
  {
    // Wake a blocking accept by connecting once.
    tcp::socket poke(im.io);
    poke.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), im.port), ec);
  }
  if (im.acceptThread.joinable()) im.acceptThread.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lk(im.mu);
    for (auto& s : im.sockets) s->shutdown(tcp::socket::shutdown_both, ec);
    workers.swap(im.workers);
  }
  for (auto& t : workers) t.join();
}

std::string FakeMessagesAPI::BaseURL() const { return fmt::format("http://127.0.0.1:{}", impl_->port); }
int FakeMessagesAPI::Port() const { return impl_->port; }

void FakeMessagesAPI::Push(FakeReply reply) {
  std::lock_guard lk(impl_->mu);
  impl_->script.push_back(std::move(reply));
}

void FakeMessagesAPI::SetDefault(FakeReply reply) {
  std::lock_guard lk(impl_->mu);
  impl_->fallback = std::move(reply);
}

void FakeMessagesAPI::SetConversationTest(std::function<bool(const jsx::Value&)> test) {
  std::lock_guard lk(impl_->mu);
  impl_->isConversation = std::move(test);
}

void FakeMessagesAPI::Release() {
  {
    std::lock_guard lk(impl_->mu);
    ++impl_->releaseGen;
  }
  impl_->cv.notify_all();
}

void FakeMessagesAPI::OnTextDelta(std::function<void(std::string_view)> fn) {
  std::lock_guard lk(impl_->mu);
  impl_->onTextDelta = std::move(fn);
}

std::vector<FakeRequest> FakeMessagesAPI::Requests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->requests;
}

std::vector<FakeRequest> FakeMessagesAPI::Conversation() const {
  std::lock_guard lk(impl_->mu);
  std::vector<FakeRequest> out;
  for (const auto& r : impl_->requests)
    if (r.conversation) out.push_back(r);
  return out;
}

bool FakeMessagesAPI::WaitConversation(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, timeout, [&] {
    size_t c = 0;
    for (const auto& r : impl_->requests) c += r.conversation ? 1 : 0;
    return c >= n;
  });
}

size_t FakeMessagesAPI::ScriptLeft() const {
  std::lock_guard lk(impl_->mu);
  return impl_->script.size();
}

std::string LastToolResults(const jsx::Value& body) {
  const jsx::List* msgs = jsx::Get(body, "messages").AsList();
  if (!msgs || msgs->empty()) return {};
  const jsx::Value& last = msgs->back();
  const jsx::List* content = jsx::Get(last, "content").AsList();
  if (!content) return {};
  std::string out;
  for (const jsx::Value& block : *content) {
    if (jsx::Str(jsx::Get(block, "type")) != "tool_result") continue;
    const jsx::Value& c = jsx::Get(block, "content");
    std::string text;
    if (const jsx::List* parts = c.AsList()) {
      for (const jsx::Value& p : *parts) text += jsx::Str(jsx::Get(p, "text"));
    } else {
      text = jsx::Str(c);
    }
    if (!out.empty()) out += "\n";
    out += text;
  }
  return out;
}

}  // namespace vesk::testsupport
