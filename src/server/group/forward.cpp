#include "server/group/forward.h"

#include <re2/re2.h>

#include <atomic>
#include <cstring>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/strings.h"
#include "config/config.h"
#include "server/core/pipeline.h"
#include "server/group/part.h"

namespace vesk::server {
namespace {

using namespace std::chrono_literals;
using directnet::Clock;

constexpr size_t kHeldBody = 262'144;
constexpr int64_t kDirectUploadLimit = 52'428'800;
constexpr int64_t kRelayUploadLimit = 26'214'400;
constexpr int64_t kUploadSlack = 65'536;
constexpr size_t kCopyRoom = 262'144;  // bytes of the answer queued for the caller before the copy waits

constexpr std::string_view kNotConnected = "电脑未连接";
constexpr std::string_view kTimedOut = "目标电脑响应超时，请检查网络或 Vesk 服务状态后重试";

bool IsInputChannel(std::string_view path) {
  return path == "/api/computer/input-ws" || path == "/api/browser/input-ws";
}

Result<std::string> ReadUpTo(BodyReader& rd, size_t n) {
  std::string out;
  char buf[32 * 1024];
  while (out.size() < n) {
    size_t got = TRY(rd.Read(buf, std::min(sizeof buf, n - out.size())));
    if (got == 0) break;
    out.append(buf, got);
  }
  return out;
}

int64_t DeclaredLength(const Request& r) {
  if (AsciiEqualFold(r.Header("Transfer-Encoding"), "chunked")) return -1;
  std::string cl = r.Header("Content-Length");
  if (cl.empty()) return -1;
  char* end = nullptr;
  long long v = std::strtoll(cl.c_str(), &end, 10);
  return end && *end == '\0' && v >= 0 ? v : -1;
}

// One forwarded exchange, shared by the request's worker and the thread
// that copies the answer.
struct Transfer {
  std::mutex mu;
  std::condition_variable cv;
  bool headed = false;     // guarded by mu; the target's head is in
  bool attached = false;   // guarded by mu; `stream` is set (or never will be)
  bool done = false;       // guarded by mu; the exchange is over
  bool bodyEnded = false;  // guarded by mu; the caller's streamed body is no longer read
  long status = 0;
  std::vector<directnet::Header> headers;  // guarded by mu
  std::shared_ptr<Stream> stream;  // guarded by mu until `attached`
  std::optional<Error> err;        // guarded by mu
  std::string tooLarge;            // guarded by mu; the refusal of a body cut at its limit
  std::stop_source stop;

  void Set(auto fn) {
    {
      std::lock_guard lock(mu);
      fn();
    }
    cv.notify_all();
  }
};

std::string tooLarge(int64_t limit) { return fmt::format("文件超过 {} MB，无法上传", (limit + (1 << 20) - 1) >> 20); }

// The caller's body after the part already read, passed on as it comes; an
// upload's bytes are counted on the way, since a body without a length
// (chunked) declares none, and the transfer ends past the limit.
class StreamedBody final : public directnet::Body {
 public:
  StreamedBody(std::string first, std::shared_ptr<BodyReader> rest, std::shared_ptr<Transfer> t)
      : first_(std::move(first)), rest_(std::move(rest)), t_(std::move(t)) {}
  // An upload's limit in bytes (framing allowed for); none before it is set.
  void SetLimit(int64_t limit) { limit_ = limit; }
  Result<size_t> Read(char* buf, size_t n) override {
    if (pos_ < first_.size()) {
      size_t k = std::min(n, first_.size() - pos_);
      std::memcpy(buf, first_.data() + pos_, k);
      pos_ += k;
      return counted(k);
    }
    if (!rest_) return size_t{0};
    auto got = rest_->Read(buf, n);
    if (!got || *got == 0) Close();
    if (!got) return got;
    return counted(*got);
  }
  void Close() override {
    t_->Set([&] { t_->bodyEnded = true; });
  }

 private:
  Result<size_t> counted(size_t k) {
    read_ += static_cast<int64_t>(k);
    const int64_t limit = limit_;
    if (limit <= 0 || read_ <= limit + kUploadSlack) return k;
    const std::string refusal = tooLarge(limit);
    t_->Set([&] {
      t_->tooLarge = refusal;
      t_->bodyEnded = true;
    });
    return Fail(Code::kTooLarge, refusal);
  }

  std::string first_;
  size_t pos_ = 0;
  std::shared_ptr<BodyReader> rest_;
  std::shared_ptr<Transfer> t_;
  int64_t read_ = 0;                  // on the transfer's thread
  std::atomic<int64_t> limit_ = 0;    // set before an attempt starts
};

}  // namespace

// The incoming body for one attempt: the attempt's end leaves it open, so
// that a direct attempt that never connected hands it on to the relay.
class KeepOpen final : public directnet::Body {
 public:
  explicit KeepOpen(std::shared_ptr<directnet::Body> inner) : inner_(std::move(inner)) {}
  Result<size_t> Read(char* buf, size_t n) override { return inner_->Read(buf, n); }

 private:
  std::shared_ptr<directnet::Body> inner_;
};

// ---- the transfer threads ------------------------------------------------------

struct ForwardTransfers::Impl {
  std::mutex mu;
  std::condition_variable idle;
  int running = 0;  // guarded by mu
  std::stop_source stop;

  void Start(std::function<void()> fn) {
    {
      std::lock_guard lock(mu);
      ++running;
    }
    std::thread([this, fn = std::move(fn)] {
      fn();
      std::lock_guard lock(mu);
      if (--running == 0) idle.notify_all();
    }).detach();
  }
};

ForwardTransfers::ForwardTransfers() : impl_(std::make_unique<Impl>()) {}

std::stop_token ForwardTransfers::Stopping() const { return impl_->stop.get_token(); }

ForwardTransfers::~ForwardTransfers() {
  impl_->stop.request_stop();
  std::unique_lock lock(impl_->mu);
  impl_->idle.wait(lock, [&] { return impl_->running == 0; });
}

// ---- classes and headers ------------------------------------------------------

bool IsStreamRequest(const Request& r, std::string_view pathWithQuery) {
  if (AsciiLower(r.Header("Accept")).find("text/event-stream") != std::string::npos) return true;
  std::string_view p = pathWithQuery.substr(0, pathWithQuery.find('?'));
  for (std::string_view s : {"/api/events", "/api/browser/stream", "/api/browser/audio-stream", "/api/computer/stream",
                             "/api/computer/video-stream", "/api/computer/audio-stream"})
    if (p == s) return true;
  return p.ends_with("/events");
}

bool IsLongForwardRequest(std::string_view method, std::string_view path) {
  if (method == "GET") return path == "/api/check" || path.starts_with("/file/");
  if (method != "POST") return false;
  static constexpr std::string_view kLong[] = {
      "/api/trust",           "/api/launch",           "/api/update",           "/api/sessions",
      "/api/reconnect",       "/api/voice/test",       "/api/cli/upgrade",      "/api/power/unlock",
      "/api/update/check",    "/api/agents/toggle",    "/api/handoff/accept",   "/api/handoff/switch",
      "/api/voice/org/sync",  "/api/browser/connect",  "/api/fernhop/download", "/api/voice/transcribe",
      "/api/relay-admin/mutate", "/api/power/helper/install", "/api/power/helper/uninstall"};
  for (std::string_view p : kLong)
    if (path == p) return true;
  if (path.starts_with("/api/check/")) {
    std::string_view kind = path.substr(11);
    if (!kind.empty() && std::all_of(kind.begin(), kind.end(), [](char c) {
          return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        }))
      return true;
  }
  auto action = SessionActionOf(path);
  return action && (*action == "open" || *action == "send" || *action == "model" || *action == "trust" ||
                    *action == "upload");
}

std::vector<std::pair<std::string, std::string>> ForwardRequestHeaders(const Request& r, std::string_view targetId) {
  std::vector<std::pair<std::string, std::string>> out;
  // Only the target's own login goes on: every other host's login cookie
  // would otherwise reach (and stay with) a host it was never meant for.
  if (!targetId.empty()) {
    const std::string name = "vesk-" + std::string(targetId);
    if (std::string login = Cookie(r, name); !login.empty()) out.emplace_back("Cookie", name + "=" + login);
  }
  for (std::string_view h : {"Content-Type", "X-Vesk-Sign", "Accept", "Last-Event-Id", "X-Vesk-Filename",
                             "Content-Disposition", "Range", "If-Range"}) {
    if (std::string v = r.Header(h); !v.empty()) out.emplace_back(std::string(h), std::move(v));
  }
  std::string inm;
  for (const std::string& v : r.HeaderValues("If-None-Match")) {
    if (v.empty()) continue;
    inm += (inm.empty() ? "" : ", ") + v;
  }
  if (!inm.empty()) out.emplace_back("If-None-Match", std::move(inm));
  return out;
}

Headers ForwardReplyHeaders(const std::vector<std::pair<std::string, std::string>>& target) {
  static const RE2 kSecure("(?i);\\s*Secure");
  Headers out;
  for (const auto& [name, value] : target) {
    if (AsciiEqualFold(name, "Connection") || AsciiEqualFold(name, "Keep-Alive") ||
        AsciiEqualFold(name, "Transfer-Encoding"))
      continue;
    std::string v = value;
    if (AsciiEqualFold(name, "Set-Cookie")) RE2::GlobalReplace(&v, kSecure, "");
    out.emplace_back(CanonicalHeader(name), std::move(v));
  }
  return out;
}

// ---- forwarding -------------------------------------------------------------------

void Forward(GroupPart& s, Request& r, Reply& x, int slot, std::string_view path) {
  group::Group* g = s.hostGroup.get();
  if (!g || !g->Base(slot)) return x.Fail(502, kNotConnected);
  std::string targetId;
  for (const group::Listed& h : g->Hosts())
    if (h.slot == slot && !h.me) targetId = h.id;
  std::string pathQ(path);
  if (!r.rawQuery.empty()) pathQ += "?" + r.rawQuery;

  if (AsciiEqualFold(jsx::Trim(r.Header("Upgrade")), "websocket")) {
    if (IsInputChannel(path) &&
        (r.entry == Entry::kAdmin || (r.entry == Entry::kLocal && !InputOriginAllowed(r))))
      return x.Fail(403, "请求来源无效");
    std::vector<std::pair<std::string, std::string>> cookie;
    for (auto& h : ForwardRequestHeaders(r, targetId))
      if (h.first == "Cookie") cookie.push_back(std::move(h));
    return ForwardWS(s, r, x, slot, pathQ, cookie);
  }

  // The class: a stream has no deadline; uploads and long requests wait
  // longer and take the long client.
  const bool stream = IsStreamRequest(r, pathQ);
  const bool upload = !stream && IsUploadRequest(r.method, path);
  const bool longReq = !stream && (upload || IsLongForwardRequest(r.method, path));
  std::chrono::milliseconds deadline =
      std::chrono::duration_cast<std::chrono::milliseconds>(config::Tick(stream ? 0ms : upload ? 180s : longReq ? 60s : 20s));
  const group::PeerClient& client = longReq ? s.relayLong : s.relay;

  auto t = std::make_shared<Transfer>();
  directnet::Context ctx{.stop = t->stop.get_token()};
  if (deadline.count() > 0) ctx.deadline = Clock::now() + deadline;

  // The body: held in memory up to 256 KiB, else streamed as it comes. An
  // upload learns first whether it can go direct, which allows twice the
  // relay's size.
  const bool admin = r.entry == Entry::kAdmin;
  const int64_t declared = DeclaredLength(r);
  std::string held;
  std::shared_ptr<StreamedBody> streamed;
  std::optional<group::StreamTransport> resolved;
  if (r.bodyReader) {
    if (admin) {
      auto got = ReadUpTo(*r.bodyReader, kHeldBody + 1);
      if (!got) return x.Fail(400, "请求内容无法读取");
      if (got->size() > kHeldBody) return x.Fail(413, "内容过长");
      held = std::move(*got);
    } else if (upload) {
      auto st = g->ResolveStreamTransport(ctx, slot, client);
      if (!st) return x.Fail(502, kNotConnected);
      const int64_t limit = st->direct ? kDirectUploadLimit : kRelayUploadLimit;
      if (declared > limit + kUploadSlack) return x.Fail(413, tooLarge(limit));
      if (declared > static_cast<int64_t>(kHeldBody)) {
        streamed = std::make_shared<StreamedBody>(std::string(), r.bodyReader, t);
        resolved = std::move(*st);
      } else {
        auto got = ReadUpTo(*r.bodyReader, kHeldBody + 1);
        if (!got) return x.Fail(400, "请求内容无法读取");
        if (got->size() > kHeldBody) {
          streamed = std::make_shared<StreamedBody>(std::move(*got), r.bodyReader, t);
          resolved = std::move(*st);
        } else {
          held = std::move(*got);
        }
      }
      if (streamed) streamed->SetLimit(limit);
    } else if (r.method != "GET" && r.method != "HEAD") {
      auto got = ReadUpTo(*r.bodyReader, kHeldBody + 1);
      if (!got) return x.Fail(400, "请求内容无法读取");
      if (got->size() > kHeldBody) streamed = std::make_shared<StreamedBody>(std::move(*got), r.bodyReader, t);
      else held = std::move(*got);
    }
  }

  // The other host takes the request as this host's own: what an agent may
  // not do here, it may not do there.
  const bool creates = path == "/api/sessions";
  const bool continues =
      path == "/api/handoff/switch" || path == "/api/handoff/accept" || path == "/api/sessions/import";
  const std::optional<std::string_view> action = SessionActionOf(path);
  const bool decides =
      path == "/api/trust" || (action && (*action == "key" || *action == "answer" || *action == "choose"));
  if (admin && r.method == "POST" && (creates || continues || decides) && FromAgent(r)) {
    auto v = jsx::Decode(held.empty() ? std::string_view("{}") : std::string_view(held));
    if (const jsx::Object* o = v ? v->AsObject() : nullptr) {
      if (AllowsForThePerson(path, *o)) return x.Fail(403, kErrAgentAllow);
      // What it would create there asks for permissions.
      if (creates || continues) {
        jsx::ObjectPtr asks = o->Clone();
        if (creates) asks->Set("skipPermissions", "0");
        else asks->Set("askPermissions", true);
        auto text = jsx::Marshal(jsx::Value(asks));
        if (!text) return x.Fail(400, "请求内容无法解析");
        held = std::move(*text);
      }
    }
  }

  // What each attempt is made of; the attempts run on the transfer's thread.
  struct Spec {
    std::string method, pathQ;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string held;
    std::shared_ptr<directnet::Body> streamed;
    int64_t declared = -1;
  };
  auto spec = std::make_shared<Spec>();
  spec->method = r.method;
  spec->pathQ = pathQ;
  spec->headers = ForwardRequestHeaders(r, targetId);
  // libcurl adds a form type to a POST without one.
  if (std::none_of(spec->headers.begin(), spec->headers.end(), [](const auto& h) { return h.first == "Content-Type"; }))
    spec->headers.emplace_back("Content-Type", "");
  spec->held = held;
  spec->streamed = streamed;
  spec->declared = declared;
  auto make = [spec, t](const std::string& base) -> Result<directnet::Request> {
    directnet::Request req{.method = spec->method, .url = base + spec->pathQ};
    for (auto& [n, v] : spec->headers) req.headers.push_back({n, v});
    if (spec->streamed) {
      req.body = std::make_shared<KeepOpen>(spec->streamed);
      req.bodySize = spec->declared;
    } else if (!spec->held.empty() || (spec->method != "GET" && spec->method != "HEAD")) {
      req.body = directnet::StringBody(spec->held);
      req.bodySize = static_cast<int64_t>(spec->held.size());
    }
    req.onHead = [t](long status, const std::vector<directnet::Header>& h) -> Status {
      std::unique_lock lock(t->mu);
      t->headed = true;
      t->status = status;
      t->headers = h;
      t->cv.notify_all();
      t->cv.wait(lock, [&] { return t->attached; });
      if (!t->stream) return Fail(Code::kCanceled, "对方已断开");
      return {};
    };
    req.onData = [t](std::string_view chunk) -> Status {
      // After `attached` the stream is only read.
      if (!t->stream->WaitRoom(kCopyRoom) || !t->stream->Write(std::string(chunk)))
        return Fail(Code::kCanceled, "对方已断开");
      return {};
    };
    return req;
  };

  // The exchange runs on its own thread, which copies the answer after the
  // worker has gone back to the pool.
  std::optional<std::stop_callback<std::function<void()>>> onGone;
  if (r.gone.stop_possible()) onGone.emplace(r.gone, std::function<void()>([t] { t->stop.request_stop(); }));
  const std::string rawQuery = r.rawQuery;
  const std::string escPath(path);
  const std::string method = r.method;
  std::stop_token serviceStop = s.forwards.impl().stop.get_token();
  s.forwards.impl().Start([g, t, ctx, slot, admin, make, &client, escPath, rawQuery, held, method, serviceStop,
                           streamed, resolved, upload, declared] {
    std::stop_callback onServiceStop(serviceStop, [t] { t->stop.request_stop(); });
    // A streamed body goes once, over a stream transport; only an attempt
    // that never got a connection (no byte read) may pass it to the relay.
    auto sendStreamed = [&]() -> Result<directnet::Response> {
      group::StreamTransport st;
      if (resolved) st = *resolved;
      else if (auto got = g->ResolveStreamTransport(ctx, slot, client)) st = std::move(*got);
      else return Fail(Code::kUnavailable, std::string(kNotConnected));
      auto connected = std::make_shared<std::atomic<bool>>(false);
      directnet::Request req = TRY(make(st.base));
      req.onConnection = [connected] { *connected = true; };
      auto res = st.client.Do(std::move(req));
      if (res || !st.direct || ctx.Done() || *connected) return res;
      if (upload && declared > kRelayUploadLimit + kUploadSlack) return Fail(Code::kTooLarge, tooLarge(kRelayUploadLimit));
      // Nothing was read yet: the relay's limit holds from here on.
      if (upload) streamed->SetLimit(kRelayUploadLimit);
      directnet::Request again = TRY(make(st.base));
      return client.Do(std::move(again));
    };
    auto res = admin      ? g->DoHostRequest(ctx, slot, client, method, escPath, rawQuery, held, make)
               : streamed ? sendStreamed()
                          : g->DoToSlot(ctx, slot, client, make);
    if (streamed) streamed->Close();
    std::shared_ptr<Stream> out;
    t->Set([&] {
      t->done = true;
      if (!res) t->err = res.error();
      t->attached = true;
      out = t->stream;
    });
    if (out) out->Close();
  });

  std::unique_lock lock(t->mu);
  t->cv.wait(lock, [&] { return t->headed || t->done; });
  if (!t->headed) {
    Error e = t->err.value_or(Error{Code::kIO, "没有回复"});
    const std::string cut = t->tooLarge;
    lock.unlock();
    const bool timedOut = ctx.deadline != Clock::time_point::max() && Clock::now() >= ctx.deadline;
    if (!cut.empty()) return x.Fail(413, cut);
    if (e.code == Code::kTooLarge) return x.Fail(413, e.message);
    if (timedOut || group::IsTimeoutError(e)) return x.Fail(504, kTimedOut);
    return x.Fail(502, kNotConnected);
  }
  std::vector<std::pair<std::string, std::string>> target;
  for (const auto& h : t->headers) target.emplace_back(h.name, h.value);
  const long status = t->status;
  lock.unlock();
  std::shared_ptr<Stream> st = x.StartRelayed(static_cast<int>(status), ForwardReplyHeaders(target));
  if (st) st->OnClose([t] { t->stop.request_stop(); });
  t->Set([&] {
    t->stream = st;
    t->attached = true;
  });
  // The caller's body is read through this request, which must stay until
  // the transfer no longer reads it.
  if (streamed) {
    lock.lock();
    t->cv.wait(lock, [&] { return t->bodyEnded || t->done; });
  }
}

}  // namespace vesk::server
