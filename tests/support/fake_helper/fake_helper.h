// The scripted native helper (fake_helper_main.cpp) and its test client,
// which talks to the fake's control socket beside the helper socket.
//
//   auto h = FakeHelper::Start(home).value();      // <home>/computer-helper.sock
//   h->Answer("auth.hello", {.errorCode = "host_upgrading", .errorMessage = "..."}, 2);
//   h->Notify("event.paused", R"({"reason":"有人碰了鼠标"})");
//   h->WaitRequests("env.probe", 1);
//
// The service's own launcher can start the same program (`Program`); a
// test then reaches the fake it started with `Attach`.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "jsx/jsx.h"

namespace vesk::osutil {
class ProcGroup;
}

namespace vesk::testsupport {

// How the fake answers one request.
struct HelperAnswer {
  std::string result;       // the reply's result as JSON; empty: the method's usual answer
  std::string errorCode;    // set: an error reply {code, message} instead
  std::string errorMessage;
  std::chrono::milliseconds delay{0};
  bool silent = false;  // no reply at all
  bool hangup = false;  // the connection ends after the reply
};

// One request as the fake received it.
struct HelperRequest {
  int conn = 0;  // the connection, numbered from 1 in the order they came
  int64_t id = 0;
  std::string method;
  jsx::Value params;  // absent when the request had none
  std::string token;
  bool tokenOK = false;  // the token equals computer.token
  int64_t atUs = 0;      // when it arrived, on the steady clock (microseconds)
};

// What the fake's streams send; zeros are the defaults.
struct StreamScript {
  int fps = 0;            // 0: the rate the attach asks for (30 when none)
  size_t synthBytes = 0;  // > 0: synthetic frames of this size, the frame number in the first 8 bytes
  int breakAfter = 0;     // > 0: a video stream breaks off after this many frames
  bool silence = false;   // audio streams send keep-alives instead of the tone, video streams nothing
};

class FakeHelper {
 public:
  // The fixture clip's frames as the fake's video streams send them.
  static std::vector<std::string> ClipFrames(bool hevc);

  // The fake's program, for a launcher under test.
  static std::string Program();
  // Starts the fake on `<home>/computer-helper.sock` (the home must exist,
  // 0700). `probe` merges into the probe record from the start.
  [[nodiscard]] static Result<std::unique_ptr<FakeHelper>> Start(const std::string& home,
                                                                 std::string_view probe = "{}");
  // Connects to a fake something else started on that home, waiting for it.
  [[nodiscard]] static Result<std::unique_ptr<FakeHelper>> Attach(const std::string& home,
                                                                  std::chrono::milliseconds within);
  // Ends a fake this started.
  ~FakeHelper();
  FakeHelper(const FakeHelper&) = delete;
  FakeHelper& operator=(const FakeHelper&) = delete;

  // Queues an answer for the next `times` requests of `method`; `times` 0
  // makes it the answer from then on (after the queued ones).
  [[nodiscard]] Status Answer(std::string_view method, const HelperAnswer& a, int times = 1);
  // Merges members into the record "auth.hello" and "env.probe" report
  // (version, helperMode, permissions, screenLocked, displays, ...).
  [[nodiscard]] Status Probe(std::string_view json);
  // Whether "host.yield" makes the fake answer {"yielded":true} and exit.
  [[nodiscard]] Status ExitOnYield(bool on);
  // Sends a notice on every open connection; how many got it.
  [[nodiscard]] Result<int> Notify(std::string_view method, std::string_view params = "");
  // Every request so far, in order.
  [[nodiscard]] Result<std::vector<HelperRequest>> Requests();
  size_t Count(std::string_view method);
  // Waits until `n` requests of `method` came.
  bool WaitRequests(std::string_view method, size_t n, std::chrono::milliseconds within = std::chrono::seconds(10));
  // Connections open now.
  [[nodiscard]] Result<int> Open();
  // Ends every open connection from the helper's side.
  [[nodiscard]] Status HangUp();
  // Streams opened from now on send this.
  [[nodiscard]] Status Stream(const StreamScript& s);
  // Every audio stream sends an end packet and closes.
  [[nodiscard]] Status AudioEnd();
  // Every open stream breaks off; how many.
  [[nodiscard]] Result<int> BreakStreams();
  // Stream connections open now.
  [[nodiscard]] Result<int> Streams();
  // "session.unlock" succeeds only with this password (empty: any).
  [[nodiscard]] Status UnlockPassword(std::string_view password);
  // Whether the fake's process still answers.
  bool Alive();

 private:
  FakeHelper() = default;
  [[nodiscard]] Result<jsx::Value> command(jsx::ObjectPtr cmd);
  [[nodiscard]] Status connect(std::chrono::milliseconds within);

  std::string home_;
  std::unique_ptr<osutil::ProcGroup> proc_;  // when this started it
  std::mutex mu_;
  int ctl_ = -1;  // guarded by mu_: the control connection
};

}  // namespace vesk::testsupport
