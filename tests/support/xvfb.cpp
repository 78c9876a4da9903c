/*
 * Runs an X server in its own process group and learns its display number through a pipe on its
 * standard output. `Start` stores the group in the object before waiting for the number, so a
 * timeout or early exit ends the server through the destructor.
 */
#include "support/xvfb.h"

#include <poll.h>
#include <unistd.h>

#include <chrono>

#include "base/strings.h"
#include "osutil/procgroup.h"

namespace vesk::testsupport {

struct Xvfb::Impl {
  std::unique_ptr<osutil::ProcGroup> proc;
  std::string display;
};

Xvfb::Xvfb() : impl_(std::make_unique<Impl>()) {}

Xvfb::~Xvfb() {
  // Null when the process could not be started: `TRY` returned before the assignment.
  if (!impl_->proc) return;
  (void)impl_->proc->Terminate(std::chrono::seconds(0));
  impl_->proc->WaitFor(std::chrono::seconds(10));
}

Result<std::unique_ptr<Xvfb>> Xvfb::Start(std::string_view screen) {
  std::unique_ptr<Xvfb> x(new Xvfb());
  // -displayfd: the server takes a free display and writes its number.
  osutil::Command cmd{.program = "Xvfb",
                      .args = {"-displayfd", "1", "-screen", "0", std::string(screen), "-nolisten", "tcp"},
                      .out = osutil::Stdio::kPipe};
  cmd.dieWithParent = true;
  x->impl_->proc = TRY(osutil::StartProcGroup(std::move(cmd)));
  osutil::UniqueFd out = x->impl_->proc->TakeStdout();
  std::string text;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The number may arrive in pieces, so only the newline completes it: "9", then "9\n" gives
  // ":99".
  while (text.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Fail(Code::kTimeout, "Xvfb 在 10 秒内没有给出显示编号");
    pollfd p{.fd = out.Get(), .events = POLLIN};
    // A timeout or interrupted poll goes round again; the deadline check above ends the loop.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[64];
    const ssize_t n = ::read(out.Get(), buf, sizeof buf);
    if (n <= 0) return Fail(Code::kUnavailable, "Xvfb 启动后立即退出");
    text.append(buf, static_cast<size_t>(n));
  }
  x->impl_->display = ":" + std::string(TrimSpace(text));
  return x;
}

std::string Xvfb::Display() const { return impl_->display; }

}  // namespace vesk::testsupport
