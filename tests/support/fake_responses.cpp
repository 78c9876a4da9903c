/*
 * Answers model requests over loopback HTTP from a queue of scripted replies and keeps a record of
 * what was asked. `serve` handles a request: under `mu` it records it and takes a reply, then with
 * the lock released it renders the whole event stream as one string and writes it. A held reply is
 * written in two parts, with a wait on `cv` between them until `Release` raises a counter. The
 * test's thread and the server's handlers meet only in `Impl`, whose lock guards the queue, the
 * record and the counters. The functions at the end prepare a Codex home that points here and read
 * command results out of a request.
 */
#include "support/fake_responses.h"

#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>

#include <fmt/format.h>

#include "support/loopback_http.h"

namespace vesk::testsupport {

ResponsesItem ResponsesText(std::string text) {
  return {.text = std::move(text), .callName = {}, .argsJSON = {}};
}
// `stream` tells the two kinds of item apart by `callName` alone, so an empty name here would go
// out as an empty message.
ResponsesItem ResponsesCall(std::string name, std::string argsJSON) {
  return {.text = {}, .callName = std::move(name), .argsJSON = std::move(argsJSON)};
}

struct FakeResponsesAPI::Impl {
  std::unique_ptr<LoopbackHTTP> http;

  mutable std::mutex mu;
  std::deque<ResponsesReply> script;                           // guarded by mu
  ResponsesReply fallback{.items = {ResponsesText("好的。")}};  // guarded by mu
  std::vector<ResponsesRequest> requests;                      // guarded by mu
  // Streamed requests so far, error replies included; the value numbers the ids of a reply.
  int served = 0;                                              // guarded by mu
  // Handlers parked between the two parts of a held reply; `WaitHeld` watches this.
  int holding = 0;                                             // guarded by mu
  // A count and not a flag: one `Release` frees all the replies held at that moment, and a later
  // hold waits for the next one.
  uint64_t releases = 0;                                       // guarded by mu
  // Used in both directions, by held handlers and by `WaitHeld`, hence `notify_all` wherever it is
  // signalled.
  std::condition_variable cv;

  void serve(const HTTPRequest& req, HTTPExchange& ex);
};

namespace {

// The event name is taken from the data's own "type", so the two cannot disagree. The blank line
// at the end closes the event, and `serve` looks for it when it cuts a held reply.
std::string event(const jsx::ObjectPtr& data) {
  std::string type = jsx::Str(jsx::Get(jsx::Value(data), "type"));
  return fmt::format("event: {}\ndata: {}\n\n", type, jsx::Marshal(data).value_or("{}"));
}

// Fixed numbers that add up: 120 in and 8 out make 128.
jsx::ObjectPtr usage() {
  return jsx::Obj({{"input_tokens", 120},
                   {"input_tokens_details", jsx::Obj({{"cached_tokens", 0}})},
                   {"output_tokens", 8},
                   {"output_tokens_details", jsx::Obj({{"reasoning_tokens", 0}})},
                   {"total_tokens", 128}});
}

// With `done` false the content stays an empty list and `text` is ignored; the text then arrives
// as deltas.
jsx::ObjectPtr messageItem(const std::string& id, const std::string& text, bool done) {
  jsx::List content;
  if (done)
    content.emplace_back(
        jsx::Obj({{"type", "output_text"}, {"text", text}, {"annotations", jsx::List{}}}));
  return jsx::Obj({{"type", "message"},
                   {"id", id},
                   {"role", "assistant"},
                   {"status", done ? "completed" : "in_progress"},
                   {"content", std::move(content)}});
}

// The events of one reply: each item added, its text in deltas, done; then
// the response completed with its usage.
std::string stream(const ResponsesReply& reply, int n) {
  const std::string respID = fmt::format("resp_{}", n);
  std::string out = event(jsx::Obj(
      {{"type", "response.created"},
       {"response", jsx::Obj({{"id", respID}, {"object", "response"}, {"status", "in_progress"}})}}));
  int index = 0;
  for (const ResponsesItem& it : reply.items) {
    // Ids carry the request number and the item's position, so they differ between replies: the
    // second item of the third streamed request is item_3_1, and if it is a call its call_id is
    // call_3_1.
    const std::string id = fmt::format("item_{}_{}", n, index);
    if (!it.callName.empty()) {
      auto call = jsx::Obj({{"type", "function_call"},
                            {"id", id},
                            {"call_id", fmt::format("call_{}_{}", n, index)},
                            {"name", it.callName},
                            {"arguments", it.argsJSON},
                            {"status", "completed"}});
      // The arguments are not split into deltas: "added" and "done" both carry the same finished
      // call.
      out += event(jsx::Obj(
          {{"type", "response.output_item.added"}, {"output_index", index}, {"item", call}}));
      out += event(jsx::Obj(
          {{"type", "response.output_item.done"}, {"output_index", index}, {"item", call}}));
    } else {
      out += event(jsx::Obj({{"type", "response.output_item.added"},
                             {"output_index", index},
                             {"item", messageItem(id, "", false)}}));
      for (std::string& piece : SplitUTF8(it.text, reply.chunks))
        out += event(jsx::Obj({{"type", "response.output_text.delta"},
                               {"item_id", id},
                               {"output_index", index},
                               {"content_index", 0},
                               {"delta", piece}}));
      out += event(jsx::Obj({{"type", "response.output_item.done"},
                             {"output_index", index},
                             {"item", messageItem(id, it.text, true)}}));
    }
    ++index;
  }
  out += event(jsx::Obj(
      {{"type", "response.completed"},
       {"response", jsx::Obj({{"id", respID},
                              {"object", "response"},
                              {"status", "completed"},
                              {"usage", usage()}})}}));
  return out;
}

}  // namespace

void FakeResponsesAPI::Impl::serve(const HTTPRequest& req, HTTPExchange& ex) {
  ResponsesRequest rec{.method = req.method, .path = req.target, .body = req.body};
  // A body that is not JSON is no error here: `json` keeps its default and the raw text stays in
  // `body`.
  if (auto v = jsx::Decode(rec.body)) rec.json = std::move(*v);
  rec.streamed = req.method == "POST" && req.path.ends_with("/responses");
  ResponsesReply reply;
  int n = 0;
  {
    std::lock_guard lk(mu);
    if (rec.streamed) {
      if (script.empty()) {
        // Copied, since the same fallback may answer many requests; a scripted reply is moved out
        // and used once.
        reply = fallback;
      } else {
        reply = std::move(script.front());
        script.pop_front();
      }
      n = ++served;
    }
    // Recorded before anything is answered, so a client that has its reply can count on the
    // request being in `Requests()`.
    requests.push_back(rec);
  }
  // Lookups took nothing from the script above, so they cannot shift which reply a model request
  // gets.
  if (!rec.streamed) {
    // Anything else Codex looks up (its model list, say): an empty answer.
    ex.Reply(200, "application/json", req.path.ends_with("/models") ? R"({"data":[]})" : "{}");
    return;
  }
  // An error comes before the stream is built, so `items`, `chunks` and `hold` have no effect with
  // it.
  if (reply.errorStatus != 0) {
    auto err = jsx::Obj({{"error", jsx::Obj({{"message", reply.errorMessage},
                                             {"type", "invalid_request_error"},
                                             {"code", jsx::Value(nullptr)}})}});
    ex.Reply(reply.errorStatus, "application/json", jsx::Marshal(err).value_or("{}"));
    return;
  }
  std::string body = stream(reply, n);
  std::string rest;
  if (reply.hold) {
    // Cut after the first text delta (or the first event).
    size_t at = body.find("event: response.output_text.delta");
    // A reply of function calls alone has no text delta; the cut then falls behind the first
    // event, response.created.
    if (at == std::string::npos) at = 0;
    size_t end = body.find("\n\n", at);
    // The blank line belongs to the first part, otherwise the client would not yet see that event
    // as complete.
    end = end == std::string::npos ? body.size() : end + 2;
    rest = body.substr(end);
    body.resize(end);
  }
  // No Content-Length is sent, so the end of the connection marks the end of the body.
  if (!ex.Write(
          "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
          "Connection: close\r\n\r\n" +
          body) ||
      !reply.hold)
    return;
  {
    std::unique_lock lk(mu);
    // Read when the hold begins, so earlier releases do not count: with `releases` at 2, this
    // reply waits for 3.
    const uint64_t gen = releases;
    // Raised after the first part was written, so a `WaitHeld` that returns true means that part
    // has gone out.
    ++holding;
    cv.notify_all();
    // Polled so a client that leaves (an interrupted turn) ends the wait.
    while (releases == gen && !ex.ClientGone() && !http->Stopping())
      cv.wait_for(lk, std::chrono::milliseconds(50));
    --holding;
    // The wait ended because the client left or the server is stopping; the rest is dropped.
    if (releases == gen) return;
  }
  ex.Write(rest);
}

FakeResponsesAPI::FakeResponsesAPI() : impl_(std::make_unique<Impl>()) {}

Result<std::unique_ptr<FakeResponsesAPI>> FakeResponsesAPI::Start() {
  std::unique_ptr<FakeResponsesAPI> api(new FakeResponsesAPI());
  Impl& im = *api->impl_;
  // The handler keeps a reference to the `Impl`, which lives on the heap and so stays in place
  // when `api` is returned.
  im.http = TRY(
      LoopbackHTTP::Start([&im](const HTTPRequest& req, HTTPExchange& ex) { im.serve(req, ex); }));
  return api;
}

// `http` is the first member and would by default be destroyed last, after the mutex and condition
// variable that `serve` uses. Resetting it here turns that order round.
FakeResponsesAPI::~FakeResponsesAPI() { impl_->http.reset(); }

std::string FakeResponsesAPI::BaseURL() const { return impl_->http->BaseURL() + "/v1"; }

void FakeResponsesAPI::Push(ResponsesReply reply) {
  std::lock_guard lk(impl_->mu);
  impl_->script.push_back(std::move(reply));
}

void FakeResponsesAPI::SetDefault(ResponsesReply reply) {
  std::lock_guard lk(impl_->mu);
  impl_->fallback = std::move(reply);
}

bool FakeResponsesAPI::WaitHeld(std::chrono::milliseconds limit) {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, limit, [&] { return impl_->holding > 0; });
}

// With nothing held this only moves the counter on; it does not let a future hold through.
void FakeResponsesAPI::Release() {
  std::lock_guard lk(impl_->mu);
  ++impl_->releases;
  impl_->cv.notify_all();
}

std::vector<ResponsesRequest> FakeResponsesAPI::Requests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->requests;
}

std::vector<ResponsesRequest> FakeResponsesAPI::Conversation() const {
  std::lock_guard lk(impl_->mu);
  std::vector<ResponsesRequest> out;
  for (const auto& r : impl_->requests)
    if (r.streamed) out.push_back(r);
  return out;
}

// Gives "" when `input` is missing or not a list. Outputs "a" and "b" give "a\nb"; an output that
// is not a string is added as its JSON text.
std::string FunctionCallOutputs(const jsx::Value& body) {
  const jsx::List* input = jsx::Get(body, "input").AsList();
  if (!input) return {};
  std::string out;
  for (const jsx::Value& item : *input) {
    if (jsx::Str(jsx::Get(item, "type")) != "function_call_output") continue;
    const jsx::Value& o = jsx::Get(item, "output");
    if (!out.empty()) out += "\n";
    out += o.AsString() ? *o.AsString() : jsx::Marshal(o).value_or("");
  }
  return out;
}

// `baseURL` goes into a quoted TOML string as it is, so it must hold no quote or backslash.
// Retries are set to 0 so that one scripted error meets one request and does not use up the
// replies behind it.
Status WriteCodexConfig(const std::string& home, std::string_view baseURL) {
  std::ofstream f(home + "/config.toml", std::ios::binary | std::ios::trunc);
  if (!f) return std::unexpected(Error("cannot write " + home + "/config.toml"));
  f << "model = \"gpt-fake\"\n"
       "model_provider = \"fake\"\n"
    << "[model_providers.fake]\n"
       "name = \"fake\"\n"
    << "base_url = \"" << baseURL << "\"\n"
    << "wire_api = \"responses\"\n"
       "env_key = \""
    << kFakeCodexKeyEnv << "\"\n"
    << "request_max_retries = 0\n"
       "stream_max_retries = 0\n"
       "[features]\n"
       "plugins = false\n";
  // Closing flushes the buffer, so a write that fails late still shows in the check below.
  f.close();
  if (!f) return std::unexpected(Error("cannot write " + home + "/config.toml"));
  return {};
}

// `home` must be the folder given to `WriteCodexConfig`. The key only has to be present: `serve`
// does not look at it.
std::map<std::string, std::string> CodexEnv(const std::string& home) {
  return {{"CODEX_HOME", home}, {std::string(kFakeCodexKeyEnv), "fake-key"}};
}

}  // namespace vesk::testsupport
