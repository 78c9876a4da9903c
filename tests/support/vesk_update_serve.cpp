// `vesk serve` as an installed copy runs it, for the self-update's end-to-end
// tests (tests/update) and the web tests of the update settings: one more
// agent, the fake provider under the kind "fake" (a session turns busy when it
// is created with a prompt or sent a message, and idle on the key "esc"), and the updater rebuilt to
// trust the release keys in VESK_TEST_RELEASE_KEYS (standard base64,
// comma-separated) in place of the built-in ones. The restart hand-over and
// the data migration are wired as in `vesk`.
//
//   VESK_TEST_RELEASE_KEYS=<key> VESK_UPDATE_SITE=http://127.0.0.1:<port> <app>/bin/vesk serve
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "daemon/daemon.h"
#include "fake_provider.h"
#include "migrate/migrate.h"
#include "server/server_state.h"
#include "server/state/registry.h"
#include "server/update/updater.h"
#include "update/release.h"

namespace {

using namespace vesk;

// The fake provider keeping its sessions in the session list, as the real
// providers do, so that the session routes find them.
class ListedFake : public fakes::FakeProvider {
 public:
  ListedFake() : FakeProvider("fake", "Fake Agent") {}
  void Keep(sessions::List* list) { list_ = list; }

  agent::Outcome<agent::CreateRes> Create(const agent::Ctx& ctx, const agent::CreateReq& req) override {
    auto res = FakeProvider::Create(ctx, req);
    if (res && list_ && !res->Session.empty())
      (void)list_->Update([&](sessions::Entries& m) {
        m[res->Session] = sessions::Entry{.workspace = req.Workspace, .agent = "fake"};
        return true;
      });
    return res;
  }

 private:
  sessions::List* list_ = nullptr;  // set before the service runs
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> words(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (words.empty()) words.push_back("serve");
  auto fake = std::make_shared<ListedFake>();
  agent::Info info = fake->Info(agent::Ctx::Background());
  info.CanCreate = true;
  info.Caps.PromptOnCreate = true;
  fake->SetInfo(info);
  fake->SetCaps(info.Caps);
  const char* keys = std::getenv("VESK_TEST_RELEASE_KEYS");
  daemon::Neighbours n{
      .migrate = [](const migrate::LogFn& log) { migrate::Run(log); },
      .onRestart = [](server::Server& srv, std::function<void(std::string)> fn) { srv.OnRestart(std::move(fn)); },
      .beforeRun =
          [fake, keys](server::Server& srv) {
            fake->Keep(srv.state().list.get());
            (void)server::RegisterProvider(srv.state(), fake);
            update::Options o = server::UpdaterOptions(srv.state());
            o.Keys = update::KeysFrom(keys ? keys : "");
            server::SetUpdater(srv.state(), std::move(o));
          },
  };
  return daemon::Serve(config::Load(), daemon::Mode::kForeground, words, n);
}
