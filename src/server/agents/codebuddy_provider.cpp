// The CodeBuddy provider as the service builds it: its host is the service,
// its installer the service's own, its history the transcript file read in
// the "codebuddy" dialect, and idle sleep may close its processes and
// archive a session whose transcript is gone.
#include "codebuddy/provider.h"
#include "server/agents/agent_install.h"
#include "server/agents/builtin.h"
#include "server/agents/part.h"
#include "server/agents/sleep.h"
#include "server/state/history.h"
#include "server/state/overview.h"

namespace vesk::server {
namespace {

// Holds the host so that it is built before the provider and goes after it.
struct HostHolder {
  std::unique_ptr<acpruntime::Host> host;
};

class ServiceCodeBuddyProvider final : private HostHolder,
                                       public codebuddy::Provider,
                                       public DiskPathProvider,
                                       public agent::HistoryProvider,
                                       public AcpSleepProvider,
                                       public LostRecordProvider {
 public:
  explicit ServiceCodeBuddyProvider(AgentsPart& s)
      : HostHolder{NewProviderHost(s)},
        // The installers are built after the providers: looked up at each use.
        codebuddy::Provider(HostHolder::host.get(), [sp = &s] { return InstallerFor(*sp, "codebuddy"); }),
        AcpSleepProvider(&s, this, &Rt().Shared(),
                         [this](std::string_view id) { return codebuddy::Provider::RecordFile(id); }),
        disk_(transcript::Format("codebuddy"), [this](std::string_view id) { return codebuddy::Provider::RecordFile(id); }) {}

  std::string RecordFile(std::string_view session) override { return codebuddy::Provider::RecordFile(session); }
  bool IsRecordLost(const sessions::Item& item) override { return codebuddy::Provider::IsRecordLost(item); }

  std::string MentionBytes(const agent::Ctx& ctx, std::string_view session) override {
    return disk_.MentionBytes(ctx, session);
  }
  agent::ItemRef Origin(const agent::Ctx& ctx, std::string_view session, std::string_view child) override {
    return disk_.Origin(ctx, session, child);
  }
  Result<agent::ImageBytes> ReadImage(const agent::Ctx& ctx, std::string_view session, std::string_view itemID,
                                      int index) override {
    return disk_.ReadImage(ctx, session, itemID, index);
  }
  Result<agent::Follow> ReadNew(const agent::Ctx& ctx, std::string_view session, int64_t offset) override {
    return disk_.ReadNew(ctx, session, offset);
  }
  // A live session whose agent has not written its transcript yet is not
  // missing: it is just new.
  Result<transcript::Page> ReadPage(const agent::Ctx& ctx, std::string_view session, int64_t before,
                                    int limit) override {
    auto page = disk_.ReadPage(ctx, session, before, limit);
    if (page && page->Missing && HasLive(session)) page->Missing = false;
    return page;
  }
  std::vector<transcript::Item> RecentItems(const agent::Ctx& ctx, std::string_view session, int count) override {
    return disk_.RecentItems(ctx, session, count);
  }
  Result<SubPage> SubagentPage(const agent::Ctx&, std::string_view, std::string_view, int64_t, int64_t) override {
    return Fail(Code::kNotFound, "子代理不存在");
  }
  std::vector<transcript::Agent> Subagents(const agent::Ctx&, std::string_view) override { return {}; }
  Result<std::vector<transcript::Edit>> TurnEdits(const agent::Ctx& ctx, std::string_view session, std::string_view,
                                                  int64_t from, int64_t to) override {
    return disk_.TurnEdits(ctx, session, "", from, to);
  }

 private:
  DiskHistory disk_;
};

}  // namespace

std::shared_ptr<agent::Provider> NewCodeBuddyProvider(AgentsPart& s) {
  return std::make_shared<ServiceCodeBuddyProvider>(s);
}

}  // namespace vesk::server
