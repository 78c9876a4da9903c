/*
 * Plays a scripted Messages API to a client over loopback HTTP. Each request enters `Impl::serve`,
 * which decodes and records it, picks a scripted or the default reply under `mu`, and then answers
 * outside the lock: `streamReply` for a streaming message, one JSON body for the rest. Test
 * threads steer this through the public methods, which change the same guarded state, and the
 * condition variable wakes both tests waiting for requests and replies being held. Replies are
 * chosen when a request arrives, so a script has to be pushed before the request it is meant for.
 */
#include "support/fake_messages.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "support/loopback_http.h"

namespace vesk::testsupport {

FakeBlock Text(std::string text) { return {.kind = FakeBlock::Kind::kText, .text = std::move(text)}; }
FakeBlock Thinking(std::string text) { return {.kind = FakeBlock::Kind::kThinking, .text = std::move(text)}; }
FakeBlock ToolUse(std::string name, std::string inputJSON, std::string id) {
  return {.kind = FakeBlock::Kind::kToolUse, .toolName = std::move(name), .toolId = std::move(id),
          .inputJSON = std::move(inputJSON)};
}

// State shared by the test's threads and the server's handler calls. `http` is set once in `Start`
// and `stopping` is atomic; the rest is read and written under `mu`.
struct FakeMessagesAPI::Impl {
  std::unique_ptr<LoopbackHTTP> http;
  std::atomic<bool> stopping{false};

  mutable std::mutex mu;
  // Serves two different waits, new requests in `WaitConversation` and `releaseGen` or `stopping`
  // in a held reply, so signals use notify_all: waking a single waiter could pick the wrong kind.
  mutable std::condition_variable cv;
  std::deque<FakeReply> script;                       // guarded by mu
  FakeReply fallback{.blocks = {Text("好的。")}};      // guarded by mu
  std::function<bool(const jsx::Value&)> isConversation;  // guarded by mu
  std::function<void(std::string_view)> onTextDelta;       // guarded by mu
  std::vector<FakeRequest> requests;                  // guarded by mu
  // A count rather than a flag: a held reply remembers the value it started with and goes on once
  // it differs, so nothing has to be reset and later replies hold again.
  uint64_t releaseGen = 0;                            // guarded by mu
  int nextId = 0;                                     // guarded by mu

  void serve(const HTTPRequest& req, HTTPExchange& ex);
  bool streamReply(HTTPExchange& ex, const FakeReply& reply, const std::string& model, int seq);
};

namespace {

// Frames one server-sent event; the blank line at the end is what makes the client dispatch it.
std::string sse(std::string_view event, const jsx::ObjectPtr& data) {
  return fmt::format("event: {}\ndata: {}\n\n", event, jsx::Marshal(data).value_or("{}"));
}

jsx::ObjectPtr usageObj(int out) {
  return jsx::Obj({{"input_tokens", 12}, {"cache_creation_input_tokens", 0}, {"cache_read_input_tokens", 0},
                   {"output_tokens", out}});
}

// A turn of the conversation offers tools. Claude Code 2.0 also sends a
// "Warmup" prompt with tools for each of its models at start; that is not a
// turn.
bool offersTools(const jsx::Value& body) {
  // A missing or empty tool list marks a side request. Past that, only a body with exactly one
  // message can be the warm-up, so a longer conversation counts as a turn even if its text is
  // "Warmup".
  const jsx::List* tools = jsx::Get(body, "tools").AsList();
  if (!tools || tools->empty()) return false;
  const jsx::List* msgs = jsx::Get(body, "messages").AsList();
  if (!msgs || msgs->size() != 1) return true;
  const jsx::Value& content = jsx::Get((*msgs)[0], "content");
  // Message content comes either as a list of blocks or as a bare string; this handles a one-block
  // list and the last return handles the string.
  if (const jsx::List* blocks = content.AsList(); blocks && blocks->size() == 1)
    return jsx::Str(jsx::Get((*blocks)[0], "text")) != "Warmup";
  return jsx::Str(content) != "Warmup";
}

}  // namespace

// Sends the reply event by event in protocol order and returns false as soon as a write fails or a
// held client is gone, leaving the stream cut short. It runs without `mu`, taking it only briefly,
// so other requests and the test's calls proceed during a slow reply.
bool FakeMessagesAPI::Impl::streamReply(HTTPExchange& ex, const FakeReply& reply, const std::string& model,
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
  if (!ex.Write(head + sse("message_start", jsx::Obj({{"type", "message_start"}, {"message", message}}))))
    return false;

  // The hook is copied so that it can be called without `mu`; it may therefore call `Release` or
  // `Push` itself. A hook set later does not affect this reply.
  std::function<void(std::string_view)> hook;
  uint64_t gen;
  {
    std::lock_guard lk(mu);
    hook = onTextDelta;
    // Taken before any delta is sent, so a `Release` made from the text hook on the first delta
    // already counts and the hold ends at once.
    gen = releaseGen;
  }
  // Covers the whole reply, not each block: with two one-chunk blocks the first block goes out and
  // the hold falls before the second block's delta.
  bool first = true;
  // Pauses before a delta; a held reply waits for `Release` after the first.
  auto beforeDelta = [&]() -> bool {
    if (reply.gap.count() > 0) std::this_thread::sleep_for(reply.gap);
    if (reply.hold && !first) {
      std::unique_lock lk(mu);
      // After one release `gen` stays behind `releaseGen`, so the remaining deltas pass without
      // waiting. `stopping` also ends the wait, and the rest is then streamed.
      while (releaseGen == gen && !stopping) {
        // The wait is short because a client closing its connection does not signal `cv`; the loop
        // has to look for itself. The lock is dropped for that look so the socket check does not
        // block other threads.
        cv.wait_for(lk, std::chrono::milliseconds(50));
        lk.unlock();
        // A client that went away ends the hold.
        if (ex.ClientGone()) return false;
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
        // Blocks open empty, and the deltas below carry the whole content.
        start = jsx::Obj({{"type", "text"}, {"text", ""}});
        break;
      case FakeBlock::Kind::kThinking:
        start = jsx::Obj({{"type", "thinking"}, {"thinking", ""}, {"signature", ""}});
        break;
      case FakeBlock::Kind::kToolUse: {
        anyTool = true;
        std::string id = b.toolId;
        // Numbers run across all replies of this server, so generated ids stay distinct: the first
        // is toolu_fake0001, the next toolu_fake0002.
        if (id.empty()) {
          std::lock_guard lk(mu);
          id = fmt::format("toolu_fake{:04}", ++nextId);
        }
        start = jsx::Obj({{"type", "tool_use"}, {"id", id}, {"name", b.toolName}, {"input", jsx::NewObject()}});
        break;
      }
    }
    if (!ex.Write(sse("content_block_start", jsx::Obj({{"type", "content_block_start"},
                                                            {"index", index},
                                                            {"content_block", start}}))))
      return false;
    // Tool arguments are cut as plain text, so a single `partial_json` piece need not parse; the
    // client has to join them first.
    std::vector<std::string> pieces =
        SplitUTF8(b.kind == FakeBlock::Kind::kToolUse ? b.inputJSON : b.text, reply.chunks);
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
      if (!ex.Write(sse("content_block_delta",
                              jsx::Obj({{"type", "content_block_delta"}, {"index", index}, {"delta", delta}}))))
        return false;
      // Runs after the write succeeded and on this thread, so a slow hook delays the next delta.
      if (b.kind == FakeBlock::Kind::kText && hook) hook(piece);
    }
    if (b.kind == FakeBlock::Kind::kThinking) {
      // A thinking block gets its signature as a last delta of its own. It skips `beforeDelta`, so
      // neither the gap nor a hold delays it.
      auto sig = jsx::Obj({{"type", "signature_delta"}, {"signature", "ZmFrZS1zaWduYXR1cmU="}});
      if (!ex.Write(sse("content_block_delta",
                              jsx::Obj({{"type", "content_block_delta"}, {"index", index}, {"delta", sig}}))))
        return false;
    }
    if (!ex.Write(sse("content_block_stop", jsx::Obj({{"type", "content_block_stop"}, {"index", index}}))))
      return false;
    ++index;
  }
  // An explicit reason wins. Otherwise one tool use anywhere decides: a text block followed by a
  // tool use ends with "tool_use".
  std::string stop = !reply.stopReason.empty() ? reply.stopReason : (anyTool ? "tool_use" : "end_turn");
  auto md = jsx::Obj({{"type", "message_delta"},
                      {"delta", jsx::Obj({{"stop_reason", stop}, {"stop_sequence", nullptr}})},
                      {"usage", jsx::Obj({{"output_tokens", 8}})}});
  return ex.Write(sse("message_delta", md) + sse("message_stop", jsx::Obj({{"type", "message_stop"}})));
}

void FakeMessagesAPI::Impl::serve(const HTTPRequest& req, HTTPExchange& ex) {
  FakeRequest rec{.method = req.method, .path = req.target, .body = req.body};
  // A body that does not decode leaves `json` absent; the request is still recorded with its raw
  // body.
  if (auto v = jsx::Decode(rec.body)) rec.json = std::move(*v);
  const std::string& path = req.path;

  bool isMessages = req.method == "POST" && path == "/v1/messages";
  FakeReply reply;
  int seq = 0;
  {
    // Choosing the reply and recording the request share one lock, so concurrent requests take
    // script entries in the order in which they appear in `requests`.
    std::lock_guard lk(mu);
    if (isMessages) {
      // The custom test runs with `mu` held, so it must not call back into this object: the mutex
      // is not recursive and the call would deadlock.
      rec.conversation = isConversation ? isConversation(rec.json) : offersTools(rec.json);
      if (rec.conversation && !script.empty()) {
        reply = std::move(script.front());
        script.pop_front();
      } else {
        // Copied, not moved, because the default answers any number of requests.
        reply = fallback;
      }
    }
    // Counts every request, side requests included, so message ids can skip numbers between two
    // conversation turns.
    seq = static_cast<int>(requests.size()) + 1;
    requests.push_back(rec);
  }
  // Sent before the reply is written, so `WaitConversation` can return while the answer is still
  // held or streaming.
  cv.notify_all();

  // An error status takes precedence over streaming, since it must go out as a plain HTTP response
  // with its own status line.
  if (isMessages && reply.errorStatus == 0 && jsx::Truthy(jsx::Get(rec.json, "stream"))) {
    streamReply(ex, reply, jsx::Str(jsx::Get(rec.json, "model")), seq);
    return;  // Connection: close ends the event stream
  }

  int status = 200;
  std::string body;
  if (isMessages && reply.errorStatus != 0) {
    if (reply.gap.count() > 0) std::this_thread::sleep_for(reply.gap);  // an error that takes its time
    status = reply.errorStatus;
    body = jsx::Marshal(jsx::Obj({{"type", "error"},
                                  {"error", jsx::Obj({{"type", reply.errorType},
                                                      {"message", "fake model API error"}})}}))
               .value_or("{}");
  } else if (isMessages) {
    // A whole message for a request that does not stream.
    jsx::List content;
    // Only text blocks are carried over here; thinking, tool uses, `gap`, `hold` and `stopReason`
    // have no effect on a reply that does not stream.
    for (const FakeBlock& b : reply.blocks) {
      if (b.kind == FakeBlock::Kind::kText) content.push_back(jsx::Obj({{"type", "text"}, {"text", b.text}}));
    }
    body = jsx::Marshal(jsx::Obj({{"id", fmt::format("msg_fake_{}", seq)},
                                  {"type", "message"},
                                  {"role", "assistant"},
                                  {"model", jsx::Str(jsx::Get(rec.json, "model"))},
                                  {"content", std::move(content)},
                                  {"stop_reason", "end_turn"},
                                  {"stop_sequence", nullptr},
                                  {"usage", usageObj(8)}}))
               .value_or("{}");
  } else if (path == "/v1/messages/count_tokens") {
    body = R"({"input_tokens":12})";
  } else if (path.starts_with("/v1/models")) {
    body = R"({"data":[],"has_more":false,"first_id":null,"last_id":null})";
  } else {
    // Anything else the program looks up at start (settings, features,
    // account details): an empty answer, never a hang.
    body = "{}";
  }
  ex.Reply(status, "application/json", body, {{"request-id", "req_fake"}});
}

FakeMessagesAPI::FakeMessagesAPI() : impl_(std::make_unique<Impl>()) {}

Result<std::unique_ptr<FakeMessagesAPI>> FakeMessagesAPI::Start() {
  // The constructor is private, which rules out make_unique.
  std::unique_ptr<FakeMessagesAPI> api(new FakeMessagesAPI());
  Impl& im = *api->impl_;
  // The handler keeps a reference to `Impl`, which lives on the heap and stays put when the owning
  // pointer is moved to the caller.
  im.http = TRY(LoopbackHTTP::Start([&im](const HTTPRequest& req, HTTPExchange& ex) { im.serve(req, ex); }));
  return api;
}

// Held replies are told to stop before the server is destroyed. The explicit reset matters because
// `http` is the first member of `Impl` and would otherwise be destroyed last, after the mutex and
// script its handler uses.
FakeMessagesAPI::~FakeMessagesAPI() {
  impl_->stopping = true;
  impl_->cv.notify_all();
  impl_->http.reset();
}

std::string FakeMessagesAPI::BaseURL() const { return impl_->http->BaseURL(); }
int FakeMessagesAPI::Port() const { return impl_->http->Port(); }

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

// Frees replies already under way. A release with none running is not saved up: a reply that
// starts afterwards reads the new count and holds.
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

// Counts all conversation requests since the start, not since the call: with two already recorded,
// n = 2 returns true at once.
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

// Looks at the last message whatever its role, and returns an empty string when there is no
// message or its content is a bare string.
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
    // A result's content is either a list of parts, whose texts are joined without a separator, or
    // a plain string.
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
