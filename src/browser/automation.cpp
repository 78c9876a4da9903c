#include "browser/automation.h"

#include <mutex>

#include "browser/manager.h"

namespace vesk::browser {

Error NotBuilt() { return Error(Code::kUnsupported, std::string(kNotBuiltText)); }
bool IsNotBuilt(const Error& e) { return e.code == Code::kUnsupported && e.message == kNotBuiltText; }

Result<browserapi::NavResult> Automation::NavigateTab(const Ctx&, std::string_view, std::string_view,
                                                      std::string_view) {
  return Fail(NotBuilt());
}
Result<jsx::Value> Automation::Eval(const Ctx&, std::string_view, std::string_view) { return Fail(NotBuilt()); }
Result<std::string> Automation::Screenshot(const Ctx&, std::string_view, bool) { return Fail(NotBuilt()); }
Result<browserapi::ActionPointResult> Automation::Type(const Ctx&, const TypeOptions&) { return Fail(NotBuilt()); }
Result<browserapi::ActionPointResult> Automation::Click(const Ctx&, const ClickOptions&) { return Fail(NotBuilt()); }
Status Automation::Press(const Ctx&, std::string_view, std::string_view) { return Fail(NotBuilt()); }
Result<browserapi::ActionPointResult> Automation::Scroll(const Ctx&, std::string_view, std::string_view, double) {
  return Fail(NotBuilt());
}
Result<browserapi::WaitResult> Automation::Wait(const Ctx&, const WaitOptions&) { return Fail(NotBuilt()); }
Result<browserapi::SnapshotResult> Automation::SnapshotWithOptions(const Ctx&, std::string_view, int,
                                                                   std::string_view) {
  return Fail(NotBuilt());
}
Result<std::vector<browserapi::TabInfo>> Automation::ListTabs(const Ctx&) { return Fail(NotBuilt()); }
Result<browserapi::TabInfo> Automation::SwitchTabByRef(const Ctx&, std::string_view) { return Fail(NotBuilt()); }
Result<browserapi::Status> Automation::CloseTabByRef(const Ctx&, std::string_view) { return Fail(NotBuilt()); }
Result<browserapi::DialogResult> Automation::DialogTab(const Ctx&, std::string_view, std::string_view,
                                                       std::string_view) {
  return Fail(NotBuilt());
}
Result<browserapi::ViewportState> Automation::ApplyViewport(const Ctx&, const ViewportOptions&) {
  return Fail(NotBuilt());
}
Result<browserapi::BatchResult> Automation::Batch(const Ctx&, std::string_view,
                                                  const std::vector<browserapi::BatchStep>&, bool, std::string_view) {
  return Fail(NotBuilt());
}
OpenOutcome Automation::OpenWithOptions(const Ctx&, const OpenOptions&) { return {.error = NotBuilt()}; }

Automation& Manager::Automate() {
  std::call_once(automationOnce_, [this] { automation_ = NewAutomation(*this); });
  return *automation_;
}

}  // namespace vesk::browser
