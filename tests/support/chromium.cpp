#include "support/chromium.h"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "base/strings.h"
#include "osutil/procgroup.h"
#include "testkit/testkit.h"

namespace vesk::testsupport {

struct HeadlessChromium::Impl {
  testkit::TempDir profile;
  std::unique_ptr<osutil::ProcGroup> proc;
  int port = 0;
  std::string path;
};

HeadlessChromium::HeadlessChromium() : impl_(std::make_unique<Impl>()) {}

HeadlessChromium::~HeadlessChromium() {
  if (impl_->proc) (void)impl_->proc->Terminate(std::chrono::seconds(0));
  if (impl_->proc) impl_->proc->WaitFor(std::chrono::seconds(10));
}

Result<std::unique_ptr<HeadlessChromium>> HeadlessChromium::Start() {
  std::unique_ptr<HeadlessChromium> c(new HeadlessChromium());
  Impl& im = *c->impl_;
  osutil::Command cmd{.program = "/usr/bin/chromium",
                      .args = {"--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                               "--disable-component-update", "--disable-sync", "--remote-debugging-port=0",
                               "--user-data-dir=" + im.profile.path()}};
  if (::geteuid() == 0) cmd.args.push_back("--no-sandbox");
  cmd.args.push_back("about:blank");
  cmd.dieWithParent = true;
  im.proc = TRY(osutil::StartProcGroup(std::move(cmd)));

  const std::string file = im.profile.Path("DevToolsActivePort");
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until) {
    std::ifstream in(file);
    std::string portLine, pathLine;
    if (in && std::getline(in, portLine) && std::getline(in, pathLine)) {
      im.port = std::atoi(std::string(TrimSpace(portLine)).c_str());
      im.path = std::string(TrimSpace(pathLine));
      if (im.port > 0 && !im.path.empty()) return c;
    }
    if (im.proc->Exited()) return Fail(Code::kUnavailable, "chromium 启动后立即退出");
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return Fail(Code::kTimeout, "chromium 在 30 秒内没有写出 DevToolsActivePort");
}

int HeadlessChromium::Port() const { return impl_->port; }
std::string HeadlessChromium::ProfileDir() const { return impl_->profile.path(); }
std::string HeadlessChromium::WSURL() const { return fmt::format("ws://127.0.0.1:{}{}", impl_->port, impl_->path); }

bool HeadlessChromium::WaitExit(int seconds) {
  return impl_->proc->WaitFor(std::chrono::seconds(seconds)).has_value();
}

}  // namespace vesk::testsupport
