// A scripted browser DevTools port on loopback, built on the WebSocket's
// server side: `/json/version` in a chosen form, and a browser socket at
// `/devtools/browser/fake` that answers each method from a script and
// pushes events on request.
//
//   auto fake = FakeCDP::Start().value();
//   fake->Script("Target.getTargets", {.result = R"({"targetInfos":[]})"});
//   fake->Script("Page.slow", {.delay = 200ms});
//   fake->Push(R"({"method":"Target.targetCreated","params":{}})");
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vesk::testsupport {

// How the fake answers one method.
struct CDPAnswer {
  enum class Kind {
    kResult,   // {"id":…,"result":<result>}
    kError,    // {"id":…,"error":{code, message, data}}, plus "result" when `result` is set
    kSilence,  // no reply at all
    kRaw,      // `result` is sent as the whole frame (bad JSON, a reply with another id, ...)
  };
  Kind kind = Kind::kResult;
  std::string result = "{}";
  int code = -32000;
  std::string message;
  std::string data;
  std::chrono::milliseconds delay{0};
};

class FakeCDP {
 public:
  // What `/json/version` answers.
  enum class Version {
    kOK,        // 200 with "webSocketDebuggerUrl" (`WSURL`, or what `SetVersionWS` named)
    kNotFound,  // 404
    kRedirect,  // 302 to a good reply elsewhere
    kNoKey,     // 200 without "webSocketDebuggerUrl"
    kHuge,      // 200 with 300 KiB of valid JSON
  };

  [[nodiscard]] static Result<std::unique_ptr<FakeCDP>> Start();
  ~FakeCDP();
  FakeCDP(const FakeCDP&) = delete;
  FakeCDP& operator=(const FakeCDP&) = delete;

  int Port() const;
  std::string HTTPBase() const;  // "http://127.0.0.1:<port>"
  std::string WSURL() const;     // "ws://127.0.0.1:<port>/devtools/browser/fake"

  void SetVersion(Version v);
  void SetVersionWS(std::string ws);
  // Methods not scripted answer {"result":{}}.
  void Script(std::string method, CDPAnswer answer);

  // Sends `frame` as one text frame on every open browser socket.
  void Push(std::string_view frame);
  // Closes every open browser socket from the browser's side.
  void CloseAll();
  // Waits until `n` browser sockets have been opened in all.
  bool WaitConnections(int n, std::chrono::milliseconds within = std::chrono::seconds(5));
  // Browser sockets opened so far.
  int Opened();
  // The frames received so far, in order.
  std::vector<std::string> Received();
  // Waits until `n` frames have been received.
  bool WaitReceived(size_t n, std::chrono::milliseconds within = std::chrono::seconds(5));

  struct Impl;

 private:
  FakeCDP();
  std::unique_ptr<Impl> impl_;
};

}  // namespace vesk::testsupport
