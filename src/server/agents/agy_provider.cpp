// The Antigravity provider as the service builds it: its host is the
// service; it names its sessions' transcripts for history reading, gives the
// conversation index its transcript source, lets idle sleep close its
// processes, puts its check information under "agy" in the check reply and
// confirms an import against its discovery; the overview says whether its
// program is here.
#include "agy/paths.h"
#include "agy/provider.h"
#include "server/agents/builtin.h"
#include "server/agents/check.h"
#include "server/agents/discover.h"
#include "server/agents/part.h"
#include "server/agents/sleep.h"
#include "server/search/search.h"

namespace vesk::server {
namespace {

// Holds the host so that it is built before the provider and goes after it
// (the provider's background tasks call it until they end).
struct HostHolder {
  std::unique_ptr<acpruntime::Host> host;
};

class ServiceAgyProvider final : private HostHolder,
                                 public agy::Provider,
                                 public DiskPathProvider,
                                 public TalkIndexSourceProvider,
                                 public AcpSleepProvider,
                                 public CheckLegacyProvider,
                                 public ImportPreparer,
                                 public OverviewMetaProvider {
 public:
  explicit ServiceAgyProvider(AgentsPart& s)
      : HostHolder{NewProviderHost(s)},
        agy::Provider(HostHolder::host.get()),
        AcpSleepProvider(&s, this, &Rt().Shared(),
                         [this](std::string_view id) { return agy::Provider::RecordFile(id); }) {}

  std::string RecordFile(std::string_view session) override { return agy::Provider::RecordFile(session); }
  std::shared_ptr<talkindex::FileSource> TalkIndexSource() override {
    return agy::Provider::TalkIndexSource();
  }
  Status PrepareImport(const agent::Ctx& ctx, const agent::DiscoveredSession& found) override {
    return agy::Provider::PrepareImport(ctx, found);
  }
  std::string CheckLegacyKey() override { return agy::Provider::CheckLegacyKey(); }
  jsx::Value CheckLegacyValue(const agent::Ctx& ctx) override { return agy::Provider::CheckLegacyValue(ctx); }
  void FillOverviewMeta(Overview& ov, const std::vector<agent::RowSnapshot>&) override { ov.agy = !agy::Bin().empty(); }
  std::vector<std::string> RecentFolders() override { return agy::Provider::RecentFolders(); }
};

}  // namespace

std::shared_ptr<agent::Provider> NewAgyProvider(AgentsPart& s) { return std::make_shared<ServiceAgyProvider>(s); }

}  // namespace vesk::server
