/*
 * Runs an HTTP and WebSocket server on loopback whose answers come from handlers set by the test.
 * A connection enters at `serve`, which adds TLS when configured, and goes on to `exchange`, which
 * records each request it reads and then either answers it or upgrades the connection and hands it
 * to the stream script. Incoming binary messages are parsed into `ClientFrame`; the frame builders
 * make the bytes a script sends back. Handlers, recorded requests and the count of ended streams
 * are shared between the test and the connections under one mutex.
 */
#include "support/fake_speech.h"

#include <zlib.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <re2/re2.h>

#include <fmt/format.h>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "support/loopback_listener.h"

namespace vesk::testsupport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// Goes through unsigned char because a signed char such as 0xFB would sign-extend and overwrite
// the higher bytes. The bytes 00 00 01 02 give 258.
uint32_t be32(std::string_view b, size_t at) {
  auto u = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(b[at + i])); };
  return u(0) << 24 | u(1) << 16 | u(2) << 8 | u(3);
}

// Highest byte first: a sequence of -5 arrives as 0xFFFFFFFB and is written FF FF FF FB, which
// `be32` and a cast to int32_t turn back into -5.
void putBE32(std::string& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>(v >> s));
}

// Inflates a whole gzip member; "" with `ok` false when it does not.
std::string gunzip(std::string_view data, bool& ok) {
  z_stream z{};
  // Window bits of 15 plus 16 make zlib expect a gzip header and trailer, so a bare zlib or
  // deflate stream is an error.
  ok = inflateInit2(&z, 15 + 16) == Z_OK;
  std::string out;
  if (!ok) return out;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  char buf[65536];
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
    // All input is used and the output buffer was not filled, so nothing is pending and the member
    // is cut short. A full buffer means another round, as more output may be waiting. `rc` stays
    // Z_OK here, which the test below turns into a failure.
    if (rc == Z_OK && z.avail_in == 0 && z.avail_out != 0) break;
  }
  // Bytes left over after the end of the member count as a failure too.
  ok = rc == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  return out;
}

// Splits the header into its 4-bit fields and takes sequence, size and payload from behind it.
// With a first byte of 0x11 the version is 1 and the header one word, so the sequence is at 4, the
// size at 8 and the payload from 12. Problems are reported as negative types, which a 4-bit field
// cannot produce.
ClientFrame parseClientFrame(std::string_view m) {
  ClientFrame f;
  f.rawSize = m.size();
  if (m.size() < 12) {
    f.type = -2;  // too short to be a client frame
    return f;
  }
  const auto b = [&](size_t i) { return static_cast<unsigned char>(m[i]); };
  f.version = b(0) >> 4;
  f.headerWords = b(0) & 15;
  f.type = b(1) >> 4;
  f.flags = b(1) & 15;
  f.serialization = b(2) >> 4;
  f.compression = b(2) & 15;
  const size_t at = size_t(f.headerWords) * 4;
  // The sequence is read whatever the flags say, unlike in `ResultFrame`, which writes one only
  // when bit 0 is set. The size field is kept as sent and not compared with the payload, so a test
  // can check it.
  f.seq = static_cast<int32_t>(be32(m, at));
  f.size = be32(m, at + 4);
  std::string_view payload = m.substr(std::min(m.size(), at + 8));
  if (f.compression == 1) {
    bool ok = false;
    f.payload = gunzip(payload, ok);
    if (!ok) f.type = -3;  // a payload that does not inflate
  } else {
    f.payload = std::string(payload);
  }
  return f;
}

// Holds references only: the WebSocket and the request live in `exchange`, so a script must not
// keep the stream after it returns. Errors go into a local code and come back as an empty or false
// result instead of an exception.
template <class WS>
class Stream final : public SpeechStream {
 public:
  Stream(WS& ws, const SpeechRequest& up) : ws_(ws), up_(up) {}
  const SpeechRequest& Upgrade() const override { return up_; }
  std::optional<ClientFrame> Next() override {
    beast::flat_buffer buf;
    beast::error_code ec;
    ws_.read(buf, ec);
    // A close by the client, a lost connection and a message over the size limit all end up here.
    if (ec) return std::nullopt;
    std::string m = beast::buffers_to_string(buf.data());
    if (!ws_.got_binary()) {
      ClientFrame f;
      f.type = -1;
      f.payload = std::move(m);
      return f;
    }
    return parseClientFrame(m);
  }
  bool Send(std::string_view bytes) override {
    beast::error_code ec;
    // The message mode persists on the WebSocket, so both senders set it anew before writing.
    ws_.binary(true);
    ws_.write(asio::buffer(bytes.data(), bytes.size()), ec);
    return !ec;
  }
  bool SendText(std::string_view text) override {
    beast::error_code ec;
    ws_.text(true);
    ws_.write(asio::buffer(text.data(), text.size()), ec);
    return !ec;
  }
  void Close(uint16_t code) override {
    beast::error_code ec;
    ws_.close(websocket::close_reason(code), ec);
  }
  void Drop() override {
    beast::error_code ec;
    // Shuts down the TCP socket underneath, so the client sees neither a WebSocket close frame nor
    // a TLS close notification.
    beast::get_lowest_layer(ws_).shutdown(tcp::socket::shutdown_both, ec);
  }

 private:
  WS& ws_;
  const SpeechRequest& up_;
};

}  // namespace

// A missing header and one with an empty value both give an empty string.
std::string SpeechRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (beast::iequals(key, name)) return value;
  return {};
}

std::string GzipBytes(std::string_view data) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // `deflateBound` gives the worst-case size for these settings, so the single Z_FINISH call below
  // has room for everything; it has to follow `deflateInit2`. The unused rest is cut off
  // afterwards.
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return out;
}

std::string ResultFrame(std::string_view json, int flags, int32_t seq, bool gzip) {
  const std::string payload = gzip ? GzipBytes(json) : std::string(json);
  // 0x11 is version 1 with a header of one word; the third byte is serialization 1 and compression
  // 1 or 0. Flags 3 with sequence -5 and gzip give 11 93 11 00, FF FF FF FB, then the payload
  // size. The brace list keeps the final zero byte, which a C string would lose.
  std::string f{0x11, static_cast<char>(0x90 | flags), static_cast<char>(0x10 | (gzip ? 1 : 0)), 0};
  if (flags & 1) putBE32(f, static_cast<uint32_t>(seq));
  putBE32(f, static_cast<uint32_t>(payload.size()));
  return f + payload;
}

std::string ErrorFrame(uint32_t code, std::string_view text, bool gzip) {
  const std::string payload = gzip ? GzipBytes(text) : std::string(text);
  // The code takes the place of a sequence and is always written, as the flags are 0. The size
  // counts the payload as sent, after any compression.
  std::string f{0x11, static_cast<char>(0xF0), static_cast<char>(0x10 | (gzip ? 1 : 0)), 0};
  putBE32(f, code);
  putBE32(f, static_cast<uint32_t>(payload.size()));
  return f + payload;
}

struct FakeSpeech::Impl {
  Options opts;
  bool tls = false;
  std::optional<ssl::context> sslCtx;

  mutable std::mutex mu;
  HTTPHandler onHTTP;                   // guarded by mu
  UpgradeHandler onUpgrade;             // guarded by mu
  StreamHandler onStream;               // guarded by mu
  std::vector<SpeechRequest> requests;  // guarded by mu
  int streamsEnded = 0;                 // guarded by mu
  mutable std::condition_variable changed;
  std::unique_ptr<LoopbackListener> listener;  // last: it goes first

  // Runs for one connection until it ends. A failed handshake leaves no trace in `requests`.
  void serve(tcp::socket& sock) {
    if (tls) {
      beast::ssl_stream<tcp::socket&> s(sock, *sslCtx);
      beast::error_code ec;
      s.handshake(ssl::stream_base::server, ec);
      if (!ec) exchange(s);
    } else {
      exchange(sock);
    }
  }

  template <class S>
  void exchange(S& s) {
    // Outlives the single request because a read may take in bytes of the next one on a kept-alive
    // connection. The parser, in contrast, serves one message and is made anew each round.
    beast::flat_buffer buf;
    for (;;) {
      http::request_parser<http::string_body> parser;
      // Bodies up to 64 MiB pass, far above Beast's default limit for requests, so long audio can
      // be uploaded.
      parser.body_limit(64u << 20);
      beast::error_code ec;
      http::read(s, buf, parser, ec);
      if (ec) return;
      http::request<http::string_body> req = parser.release();
      SpeechRequest r{.method = std::string(req.method_string()), .target = std::string(req.target())};
      // Without a '?' `find` gives npos and the path is the whole target; "/a?x=1" gives "/a".
      r.path = r.target.substr(0, r.target.find('?'));
      for (const auto& field : req) r.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      r.body = req.body();
      HTTPHandler h;
      UpgradeHandler u;
      StreamHandler st;
      {
        // The request is recorded before its handler runs, so `Requests` already shows it there.
        // The handlers are copied and called after the lock is released: they may block for long
        // or call back into the server, which would deadlock on `mu`.
        std::lock_guard lk(mu);
        requests.push_back(r);
        h = onHTTP;
        u = onUpgrade;
        st = onStream;
      }
      if (websocket::is_upgrade(req)) {
        SpeechReply answer = u ? u(r) : SpeechReply{.status = 101};
        if (answer.status != 101) {
          reply(s, req, answer, false);
          return;
        }
        websocket::stream<S&> ws(s);
        ws.read_message_max(16u << 20);
        // Takes the request already parsed above; waiting for another one would hang the
        // handshake.
        ws.accept(req, ec);
        if (ec) return;
        Stream<websocket::stream<S&>> stream(ws, r);
        if (st) {
          st(stream);
        } else {
          while (stream.Next()) {
          }
        }
        // Counts streams whose script has returned; refused upgrades and failed accepts do not
        // count. Changing the count under `mu` keeps `WaitStreamsEnded` from missing the wake-up.
        std::lock_guard lk(mu);
        ++streamsEnded;
        changed.notify_all();
        return;
      }
      SpeechReply answer = h ? h(r) : SpeechReply{.status = 404, .body = "{}"};
      if (!reply(s, req, answer, req.keep_alive())) return;
    }
  }

  // Returns whether the connection can take another request. `set` replaces a field, so a
  // Content-Type among the reply's headers wins over `contentType`, and of a repeated name the
  // last value stays.
  template <class S>
  bool reply(S& s, const http::request<http::string_body>& req, const SpeechReply& a, bool keepAlive) {
    http::response<http::string_body> res{static_cast<http::status>(a.status), req.version()};
    res.set(http::field::content_type, a.contentType);
    for (const auto& [name, value] : a.headers) res.set(name, value);
    res.keep_alive(keepAlive);
    res.body() = a.body;
    // Derives Content-Length from the body, so it has to come after the body is set.
    res.prepare_payload();
    beast::error_code ec;
    http::write(s, res, ec);
    return !ec && keepAlive;
  }
};

Result<std::unique_ptr<FakeSpeech>> FakeSpeech::Start(Options options) {
  std::unique_ptr<FakeSpeech> server(new FakeSpeech());
  server->impl_ = std::make_unique<Impl>();
  Impl& im = *server->impl_;
  im.opts = std::move(options);
  im.tls = !im.opts.certFile.empty() && !im.opts.keyFile.empty();
  if (im.tls) {
    boost::system::error_code ec;
    im.sslCtx.emplace(ssl::context::tls_server);
    im.sslCtx->use_certificate_chain_file(im.opts.certFile, ec);
    if (!ec) im.sslCtx->use_private_key_file(im.opts.keyFile, ssl::context::pem, ec);
    if (ec) return Fail(Code::kIO, "fake speech TLS: " + ec.message());
  }
  // The listener starts last, since a connection may be served at once and needs the TLS context.
  // The captured reference stays valid because `Impl` is on the heap and does not move with the
  // returned pointer.
  auto listener = LoopbackListener::Start([&im](tcp::socket& sock) { im.serve(sock); });
  if (!listener) return Fail(Code::kIO, "fake speech: " + listener.error().message);
  im.listener = std::move(*listener);
  return server;
}

// Connections still use `Impl`, so the listener ends while the rest of it is intact.
FakeSpeech::~FakeSpeech() { impl_->listener.reset(); }

void FakeSpeech::OnHTTP(HTTPHandler h) {
  std::lock_guard lk(impl_->mu);
  impl_->onHTTP = std::move(h);
}
void FakeSpeech::OnUpgrade(UpgradeHandler h) {
  std::lock_guard lk(impl_->mu);
  impl_->onUpgrade = std::move(h);
}
void FakeSpeech::OnStream(StreamHandler h) {
  std::lock_guard lk(impl_->mu);
  impl_->onStream = std::move(h);
}

int FakeSpeech::Port() const { return impl_->listener->Port(); }
std::string FakeSpeech::HTTPBase() const {
  return fmt::format("{}://127.0.0.1:{}", impl_->tls ? "https" : "http", Port());
}
std::string FakeSpeech::WSBase() const {
  return fmt::format("{}://127.0.0.1:{}", impl_->tls ? "wss" : "ws", Port());
}

std::vector<SpeechRequest> FakeSpeech::Requests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->requests;
}

bool FakeSpeech::WaitStreamsEnded(int n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(impl_->mu);
  // The count runs from the start of the server, so `n` is a total and not the number of further
  // streams. If it is already reached, this returns at once.
  return impl_->changed.wait_for(lk, limit, [&] { return impl_->streamsEnded >= n; });
}

bool IsUUIDv4(const std::string& s) {
  static const RE2 re("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  return RE2::FullMatch(s, re);
}

void SecretScan::Note(std::string_view text) {
  // `secrets_` is const and needs no lock; only the list of leaks does. A text with several
  // secrets is kept once per call.
  for (const std::string& secret : secrets_) {
    if (text.find(secret) != std::string_view::npos) {
      std::lock_guard lock(mu_);
      leaks_.emplace_back(text);
      return;
    }
  }
}

std::vector<std::string> SecretScan::Leaks() const {
  std::lock_guard lock(mu_);
  return leaks_;
}

Result<std::pair<std::string, std::string>> MakeLoopbackCert(const std::string& dir) {
  const std::string cert = dir + "/cert.pem", key = dir + "/key.pem";
  // The key is left unencrypted so that it loads without a password. Output is discarded, so a
  // failure carries only the raw status of `std::system`, on Linux 256 for an exit code of 1.
  const std::string cmd = fmt::format(
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=127.0.0.1 "
      "-addext subjectAltName=IP:127.0.0.1,DNS:localhost -keyout '{}' -out '{}' >/dev/null 2>&1",
      key, cert);
  const int rc = std::system(cmd.c_str());
  if (rc != 0) return Fail(Code::kIO, fmt::format("openssl req failed ({})", rc));
  return std::pair{cert, key};
}

}  // namespace vesk::testsupport
