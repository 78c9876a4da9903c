#include "browser/automation.h"

namespace vesk::browser {

// Nothing is built yet: every operation answers `NotBuilt()`.
std::unique_ptr<Automation> NewAutomation(Manager& /*m*/) { return std::make_unique<Automation>(); }

}  // namespace vesk::browser
