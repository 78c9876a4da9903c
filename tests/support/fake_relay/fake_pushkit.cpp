/*
 * Runs the push service script as a child process and talks to its control port. `Start` returns
 * only after the child has printed its ready line, so the ports can be used at once; `Requests`
 * and `Answer` are then separate control calls.
 */
#include "support/fake_relay/fake_pushkit.h"

#include <chrono>

#include "support/fake_relay/fake_relay.h"
#include "testkit/testkit.h"

namespace vesk::e2e {

Result<std::unique_ptr<FakePushKit>> FakePushKit::Start(const Options& o) {
  std::unique_ptr<FakePushKit> k(new FakePushKit);
  k->port_ = testkit::FreePort();
  k->controlPort_ = testkit::FreePort();
  osutil::Command cmd{.program = "/usr/bin/python3",
                      .args = {VESK_FAKE_PUSHKIT, "--port", std::to_string(k->port_), "--control-port",
                               std::to_string(k->controlPort_), "--cert", o.cert, "--key", o.key, "--account-key",
                               o.accountKey, "--project", o.project, "--key-id", o.keyId, "--sub-account",
                               o.subAccount},
                      .in = osutil::Stdio::kPipe,
                      .out = osutil::Stdio::kPipe,
                      .err = osutil::Stdio::kInherit,
                      .dieWithParent = true};
  k->proc_ = TRY(osutil::StartProcGroup(std::move(cmd)));
  k->stdin_ = k->proc_->TakeStdin();
  osutil::UniqueFd out = k->proc_->TakeStdout();
  // Only the line's arrival matters here; its content is dropped. On failure `k` is destroyed,
  // which ends the child.
  TRY(ReadReadyLine(out.Get(), std::chrono::seconds(20)));
  return k;
}

FakePushKit::~FakePushKit() {
  // Closing the child's input comes first, giving it two seconds to end by itself before it is
  // killed.
  stdin_ = osutil::UniqueFd();
  if (proc_ && !proc_->WaitFor(std::chrono::seconds(2))) (void)proc_->Kill();
}

std::string FakePushKit::URL() const { return "https://127.0.0.1:" + std::to_string(port_); }

Result<jsx::List> FakePushKit::Requests() {
  jsx::Value s = TRY(ControlCall(controlPort_, "GET", "/state"));
  const jsx::List* l = jsx::Get(s, "requests").AsList();
  return l ? *l : jsx::List{};
}

Status FakePushKit::Answer(int status, const jsx::Value& body, int times) {
  TRY(ControlCall(controlPort_, "POST", "/answer", jsx::Obj({{"status", status}, {"body", body}, {"times", times}})));
  return {};
}

}  // namespace vesk::e2e
