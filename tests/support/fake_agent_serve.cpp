// `vesk serve` with one more agent: the fake provider under the kind "fake",
// so that browser tests can hand a conversation between it and the real
// Claude Code program.
//
//   vesk_fake_agent_serve serve
#include <memory>

#include "config/config.h"
#include "daemon/daemon.h"
#include "fake_provider.h"
#include "server/state/registry.h"
#include "server/server_state.h"

int main() {
  using namespace vesk;
  auto fake = std::make_shared<fakes::FakeProvider>("fake", "Fake Agent");
  agent::Info info = fake->Info(agent::Ctx::Background());
  info.Caps.Attach = true;
  info.Caps.PromptOnCreate = true;
  info.CanCreate = true;
  fake->SetInfo(info);
  fake->SetCaps(info.Caps);
  // Its sessions show a model, so the composer's model button (the way to a
  // hand-off) is there as for a real agent's.
  fake->SetDefaultModel("fake-1");
  daemon::Neighbours n{.beforeRun = [fake](server::Server& s) { (void)server::RegisterProvider(s.state(), fake); }};
  return daemon::Serve(config::Load(), daemon::Mode::kForeground, {"serve"}, n);
}
