// The Codex provider as the service builds it: its host is the service, and
// it serves the session list's summary lines from histories in memory.
#include "codex/provider.h"
#include "server/search/preview.h"
#include "server/agents/builtin.h"

namespace vesk::server {
namespace {

// Holds the host so that it is built before the provider and goes after it
// (the provider's background tasks call it until they end).
struct HostHolder {
  std::unique_ptr<acpruntime::Host> host;
};

class ServiceCodexProvider final : private HostHolder, public codex::Provider, public CachedPreviewProvider {
 public:
  explicit ServiceCodexProvider(AgentsPart& s)
      : HostHolder{NewProviderHost(s)}, codex::Provider(HostHolder::host.get()) {}
  std::vector<transcript::Item> CachedPreviewItems(std::string_view session) override {
    return codex::Provider::CachedPreviewItems(session);
  }
};

}  // namespace

std::shared_ptr<agent::Provider> NewCodexProvider(AgentsPart& s) {
  return std::make_shared<ServiceCodexProvider>(s);
}

}  // namespace vesk::server
