/*
 * Plays the model's API over loopback HTTP: each request is recorded, then answered by its method
 * and the end of its path. A streamed request takes the front of the script queue, or a copy of
 * the fallback once the queue is empty, and gets its whole event stream in one write. Other
 * requests get fixed answers and leave the script untouched. The handler and the test's calls
 * share the queue, the fallback and the request log under one mutex.
 */
#include "support/fake_gemini.h"

#include <deque>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "support/loopback_http.h"

namespace vesk::testsupport {

GeminiPart GeminiText(std::string text) {
  return {.text = std::move(text), .callName = {}, .argsJSON = {}};
}
GeminiPart GeminiCall(std::string name, std::string argsJSON) {
  return {.text = {}, .callName = std::move(name), .argsJSON = std::move(argsJSON)};
}

struct FakeGeminiAPI::Impl {
  std::unique_ptr<LoopbackHTTP> http;

  mutable std::mutex mu;
  std::deque<GeminiReply> script;                         // guarded by mu
  GeminiReply fallback{.parts = {GeminiText("好的。")}};  // guarded by mu
  std::vector<GeminiRequest> requests;                    // guarded by mu

  void serve(const HTTPRequest& req, HTTPExchange& ex);
};

namespace {

jsx::ObjectPtr usage() {
  // The total is the sum of the other two, 12 + 8 = 20; keep it so when changing either.
  return jsx::Obj({{"promptTokenCount", 12}, {"candidatesTokenCount", 8}, {"totalTokenCount", 20}});
}

jsx::ObjectPtr candidate(jsx::List parts, bool last) {
  auto c = jsx::Obj(
      {{"content", jsx::Obj({{"role", "model"}, {"parts", std::move(parts)}})}, {"index", 0}});
  if (last) c->Set("finishReason", "STOP");
  return c;
}

std::string chunk(jsx::List parts, bool last) {
  auto o = jsx::Obj({{"candidates", jsx::List{candidate(std::move(parts), last)}}});
  if (last) o->Set("usageMetadata", usage());
  o->Set("modelVersion", "fake-gemini");
  // The second CRLF makes the blank line that ends a server-sent event.
  return "data: " + jsx::Marshal(o).value_or("{}") + "\r\n\r\n";
}

// The stream of one reply: text pieces first, each function call in a chunk
// of its own, the last chunk with the finish reason and the usage.
std::string stream(const GeminiReply& reply) {
  std::vector<jsx::List> chunks;
  for (const GeminiPart& p : reply.parts) {
    if (!p.callName.empty()) {
      // Arguments that do not parse become an empty object, so the call is still sent.
      jsx::Value args = jsx::Decode(p.argsJSON).value_or(jsx::Value(jsx::NewObject()));
      chunks.push_back(
          {jsx::Obj({{"functionCall", jsx::Obj({{"name", p.callName}, {"args", args}})}})});
      continue;
    }
    for (std::string& piece : SplitUTF8(p.text, reply.chunks))
      chunks.push_back({jsx::Obj({{"text", piece}})});
  }
  // A reply without parts still needs one chunk, because the finish reason and the usage travel on
  // the last one.
  if (chunks.empty()) chunks.push_back({jsx::Obj({{"text", ""}})});
  std::string out;
  // Only the final index is marked last: a one-piece text followed by a call makes two chunks, and
  // the call at i = 1 carries STOP.
  for (size_t i = 0; i < chunks.size(); ++i)
    out += chunk(std::move(chunks[i]), i + 1 == chunks.size());
  return out;
}

// The CLI asks its side questions (which model to route to, who speaks
// next) for JSON of a given schema; one object answers all of them: a
// simple task, and the user's turn.
std::string sideAnswer() {
  auto answer = jsx::Obj({{"complexity_reasoning", "A simple request."},
                          {"complexity_score", 10},
                          {"reasoning", "A simple request."},
                          {"model_choice", "flash"},
                          {"next_speaker", "user"}});
  // The answer is marshalled twice, first into a string that becomes the part's text, then as part
  // of the body, so the client has to decode that text again.
  auto body = jsx::Obj(
      {{"candidates",
        jsx::List{candidate({jsx::Obj({{"text", jsx::Marshal(answer).value_or("{}")}})}, true)}},
       {"usageMetadata", usage()}});
  return jsx::Marshal(body).value_or("{}");
}

}  // namespace

void FakeGeminiAPI::Impl::serve(const HTTPRequest& req, HTTPExchange& ex) {
  GeminiRequest rec{.path = req.target, .body = req.body, .json = {}, .streamed = false};
  // A body that is not JSON leaves `json` absent, and the request is recorded all the same.
  if (auto v = jsx::Decode(rec.body)) rec.json = std::move(*v);
  const bool post = req.method == "POST";
  // The match is on req.path, while the record keeps req.target, whose query (`?alt=sse`) would
  // defeat ends_with.
  rec.streamed = post && req.path.ends_with(":streamGenerateContent");
  GeminiReply reply;
  {
    // Taking the reply and recording the request share one lock, so the n-th entry of
    // Conversation() is the one that got the n-th reply, even with requests arriving together.
    std::lock_guard lk(mu);
    if (rec.streamed) {
      if (script.empty()) {
        reply = fallback;
      } else {
        reply = std::move(script.front());
        script.pop_front();
      }
    }
    // Recorded ahead of the delay, so a test can see a request whose reply is still pending. It is
    // a copy, as `rec` is read again below.
    requests.push_back(rec);
  }

  if (rec.streamed && reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
  if (rec.streamed && reply.errorStatus != 0) {
    // For example 503 gives INTERNAL and 400 gives INVALID_ARGUMENT.
    std::string status = reply.errorStatus == 429   ? "RESOURCE_EXHAUSTED"
                         : reply.errorStatus >= 500 ? "INTERNAL"
                                                    : "INVALID_ARGUMENT";
    auto err = jsx::Obj({{"error", jsx::Obj({{"code", reply.errorStatus},
                                             {"message", "fake Gemini API error"},
                                             {"status", status}})}});
    ex.Reply(reply.errorStatus, "application/json", jsx::Marshal(err).value_or("{}"));
  } else if (rec.streamed) {
    // With no Content-Length and `Connection: close`, the body ends where the connection does.
    ex.Write(
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
        "Connection: close\r\n\r\n" +
        stream(reply));
  } else if (post && req.path.ends_with(":generateContent")) {
    ex.Reply(200, "application/json", sideAnswer());
  } else if (post && req.path.ends_with(":countTokens")) {
    ex.Reply(200, "application/json", R"({"totalTokens":12})");
  } else {
    // Anything else the CLI looks up: an empty answer, never a hang.
    ex.Reply(200, "application/json", "{}");
  }
}

FakeGeminiAPI::FakeGeminiAPI() : impl_(std::make_unique<Impl>()) {}

Result<std::unique_ptr<FakeGeminiAPI>> FakeGeminiAPI::Start() {
  std::unique_ptr<FakeGeminiAPI> api(new FakeGeminiAPI());
  Impl& im = *api->impl_;
  im.http = TRY(
      LoopbackHTTP::Start([&im](const HTTPRequest& req, HTTPExchange& ex) { im.serve(req, ex); }));
  return api;
}

// `http` is declared first in Impl and would be destroyed last, after the mutex and queues its
// handlers use, so the server is stopped here explicitly.
FakeGeminiAPI::~FakeGeminiAPI() { impl_->http.reset(); }

std::string FakeGeminiAPI::BaseURL() const { return impl_->http->BaseURL(); }

void FakeGeminiAPI::Push(GeminiReply reply) {
  std::lock_guard lk(impl_->mu);
  impl_->script.push_back(std::move(reply));
}

void FakeGeminiAPI::SetDefault(GeminiReply reply) {
  std::lock_guard lk(impl_->mu);
  impl_->fallback = std::move(reply);
}

std::vector<GeminiRequest> FakeGeminiAPI::Requests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->requests;
}

std::vector<GeminiRequest> FakeGeminiAPI::Conversation() const {
  std::lock_guard lk(impl_->mu);
  std::vector<GeminiRequest> out;
  for (const auto& r : impl_->requests) {
    if (r.streamed) out.push_back(r);
  }
  return out;
}

// Looks only at the last entry of `contents`, since the earlier ones are history. Gives one line
// of JSON per response, so two responses are joined by a single newline, and an empty string when
// there is none or the body has another shape.
std::string LastFunctionResponses(const jsx::Value& body) {
  const jsx::List* contents = jsx::Get(body, "contents").AsList();
  if (!contents || contents->empty()) return {};
  const jsx::List* parts = jsx::Get(contents->back(), "parts").AsList();
  if (!parts) return {};
  std::string out;
  for (const jsx::Value& p : *parts) {
    const jsx::Value& fr = jsx::Get(p, "functionResponse");
    if (fr.IsAbsent()) continue;
    if (!out.empty()) out += "\n";
    out += jsx::Marshal(jsx::Get(fr, "response")).value_or("");
  }
  return out;
}

}  // namespace vesk::testsupport
