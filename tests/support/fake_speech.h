// Scripted speech recognisers on loopback, speaking the services' wire
// contract: the cloud one-shot ("flash") API and an organisation's
// transcription and status calls over HTTP, and the streaming recognition
// of both over a WebSocket in the binary frame protocol. Plain, or over TLS
// with a certificate the test made. Built on Beast, apart from the code
// under test; its frame reading is its own too.
//
//   auto fake = FakeSpeech::Start().value();
//   fake->OnHTTP([](const SpeechRequest& r) { return SpeechReply{.body = R"({"text":"你好"})"}; });
//   fake->OnStream([](SpeechStream& s) {
//     while (auto f = s.Next()) if (f->last()) break;
//     s.Send(ResultFrame(R"({"result":{"text":"好"}})", 3, -5));
//   });
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace vesk::testsupport {

using SpeechHeaders = std::vector<std::pair<std::string, std::string>>;

struct SpeechRequest {
  std::string method, target, path, body;
  SpeechHeaders headers;  // in order, as sent
  std::string Header(std::string_view name) const;  // the first of that name (any case)
};

struct SpeechReply {
  int status = 200;
  SpeechHeaders headers;
  std::string body;
  std::string contentType = "application/json";
};

// One frame a client sent, read by the fake itself.
struct ClientFrame {
  int version = 0, headerWords = 0, type = 0, flags = 0, serialization = 0, compression = 0;
  int32_t seq = 0;
  uint32_t size = 0;     // the size field
  std::string payload;   // inflated when compression is 1
  size_t rawSize = 0;    // the whole message
  bool last() const { return flags == 3 || seq < 0; }
};

// One accepted streaming connection, as the script sees it (on the
// connection's own thread).
class SpeechStream {
 public:
  virtual ~SpeechStream() = default;
  // The upgrade request.
  virtual const SpeechRequest& Upgrade() const = 0;
  // The next binary message as a frame; none once the client closed or
  // the connection ended. A text message is reported as a frame of type -1.
  virtual std::optional<ClientFrame> Next() = 0;
  // One binary message as it stands.
  virtual bool Send(std::string_view bytes) = 0;
  virtual bool SendText(std::string_view text) = 0;
  // A close frame with `code`, then the client's answer is awaited.
  virtual void Close(uint16_t code = 1000) = 0;
  // The connection ended without a close frame.
  virtual void Drop() = 0;
};

// A server frame of type 9: `flags` (bit 0: a sequence follows), the JSON
// payload, gzip'ed when asked.
std::string ResultFrame(std::string_view json, int flags, int32_t seq = 0, bool gzip = true);
// A server frame of type 15: the error code, then the payload.
std::string ErrorFrame(uint32_t code, std::string_view payload, bool gzip = false);
std::string GzipBytes(std::string_view data);

class FakeSpeech {
 public:
  struct Options {
    // TLS with this certificate chain and key (PEM files) when both are set.
    std::string certFile, keyFile;
  };
  using HTTPHandler = std::function<SpeechReply(const SpeechRequest&)>;
  // The answer to an upgrade request: 101 accepts it and hands the
  // connection to the stream script; any other status refuses it so.
  using UpgradeHandler = std::function<SpeechReply(const SpeechRequest&)>;
  using StreamHandler = std::function<void(SpeechStream&)>;

  [[nodiscard]] static Result<std::unique_ptr<FakeSpeech>> Start(Options options = {});
  // Stops listening, ends every connection and waits for their threads.
  ~FakeSpeech();
  FakeSpeech(const FakeSpeech&) = delete;
  FakeSpeech& operator=(const FakeSpeech&) = delete;

  // Default: 404 for every plain request, 101 for every upgrade, a stream
  // script that reads until the client goes.
  void OnHTTP(HTTPHandler h);
  void OnUpgrade(UpgradeHandler h);
  void OnStream(StreamHandler h);

  int Port() const;
  // "http://127.0.0.1:<port>" ("https" under TLS); "ws…" likewise.
  std::string HTTPBase() const;
  std::string WSBase() const;

  // Every request (plain and upgrades) in the order they came.
  std::vector<SpeechRequest> Requests() const;
  // Waits until `n` stream scripts have returned; false after `limit`.
  bool WaitStreamsEnded(int n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  struct Impl;

 private:
  FakeSpeech() = default;
  std::unique_ptr<Impl> impl_;
};

// Whether `s` is a version 4 UUID in lower-case 8-4-4-4-12 form.
bool IsUUIDv4(const std::string& s);

// The texts a test got back from the code under test, each looked through
// for the secrets the test handed out.
class SecretScan {
 public:
  explicit SecretScan(std::vector<std::string> secrets) : secrets_(std::move(secrets)) {}
  void Note(std::string_view text);
  // The texts that showed one.
  std::vector<std::string> Leaks() const;

 private:
  const std::vector<std::string> secrets_;
  mutable std::mutex mu_;
  std::vector<std::string> leaks_;  // guarded by mu_
};

// A self-signed certificate for 127.0.0.1 and localhost made by `openssl`
// in `dir`: cert.pem and key.pem. Fails when openssl does.
[[nodiscard]] Result<std::pair<std::string, std::string>> MakeLoopbackCert(const std::string& dir);

}  // namespace vesk::testsupport
