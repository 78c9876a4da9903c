/*
 * Converts the fast model's records to JSON and back from one constexpr table per record, which
 * the macro lines at the end turn into `ToJSON` and `FromJSON`. The order of a table is the order
 * of the written keys, and reading looks the same keys up by name. Nested lists take the same
 * route: the settings view encodes its agents, and each agent its models and efforts, through
 * their own `ToJSON`. Values pass through as they are; limits on steps or seconds are not applied
 * here.
 */
#include "computerapi/fast_model.h"

#include "computerapi/codec.h"

namespace vesk::computerapi {
namespace {

using codec::Always;
using codec::OmitEmpty;

// `maxSteps` is written even when 0, while a `timeoutSec` of 0 drops its key and reads back as 0.
constexpr auto kFastModelConfig = std::tuple{
    Always("enabled", &FastModelConfig::Enabled),      OmitEmpty("agent", &FastModelConfig::Agent),
    OmitEmpty("model", &FastModelConfig::Model),       OmitEmpty("effort", &FastModelConfig::Effort),
    OmitEmpty("fast", &FastModelConfig::Fast),         Always("maxSteps", &FastModelConfig::MaxSteps),
    OmitEmpty("timeoutSec", &FastModelConfig::TimeoutSec),
};

constexpr auto kFastModelOption = std::tuple{
    Always("value", &FastModelOption::Value),      Always("label", &FastModelOption::Label),
    OmitEmpty("provider", &FastModelOption::Provider), OmitEmpty("cost", &FastModelOption::Cost),
    OmitEmpty("hidden", &FastModelOption::Hidden), OmitEmpty("efforts", &FastModelOption::Efforts),
    OmitEmpty("fast", &FastModelOption::Fast),
};

// An empty `models` or `efforts` list drops its key and reads back as an empty list, so the round
// trip keeps the record equal.
constexpr auto kFastModelAgentInfo = std::tuple{
    Always("kind", &FastModelAgentInfo::Kind),
    Always("name", &FastModelAgentInfo::Name),
    Always("installed", &FastModelAgentInfo::Installed),
    Always("loggedIn", &FastModelAgentInfo::LoggedIn),
    OmitEmpty("disabled", &FastModelAgentInfo::Disabled),
    Always("available", &FastModelAgentInfo::Available),
    OmitEmpty("status", &FastModelAgentInfo::Status),
    OmitEmpty("models", &FastModelAgentInfo::Models),
    OmitEmpty("efforts", &FastModelAgentInfo::Efforts),
};

// Unlike in the stored choice, `timeoutSec` is written here even when it is 0.
constexpr auto kFastModelPublic = std::tuple{
    Always("enabled", &FastModelPublic::Enabled),
    OmitEmpty("agent", &FastModelPublic::Agent),
    OmitEmpty("model", &FastModelPublic::Model),
    OmitEmpty("effort", &FastModelPublic::Effort),
    OmitEmpty("fast", &FastModelPublic::Fast),
    Always("maxSteps", &FastModelPublic::MaxSteps),
    Always("timeoutSec", &FastModelPublic::TimeoutSec),
    OmitEmpty("effectiveAgent", &FastModelPublic::EffectiveAgent),
    OmitEmpty("effectiveModel", &FastModelPublic::EffectiveModel),
    OmitEmpty("effectiveEffort", &FastModelPublic::EffectiveEffort),
    OmitEmpty("effectiveFast", &FastModelPublic::EffectiveFast),
    Always("ready", &FastModelPublic::Ready),
    OmitEmpty("reason", &FastModelPublic::Reason),
    OmitEmpty("agents", &FastModelPublic::Agents),
};

constexpr auto kFastModelSummary = std::tuple{
    Always("enabled", &FastModelSummary::Enabled), OmitEmpty("agent", &FastModelSummary::Agent),
    OmitEmpty("model", &FastModelSummary::Model),  OmitEmpty("label", &FastModelSummary::Label),
    OmitEmpty("effort", &FastModelSummary::Effort), OmitEmpty("fast", &FastModelSummary::Fast),
};

// `ok` and `latencyMs` stay in the output when false or 0, so a failed test still states both.
constexpr auto kFastModelTestResult = std::tuple{
    Always("ok", &FastModelTestResult::OK),           Always("agent", &FastModelTestResult::Agent),
    OmitEmpty("model", &FastModelTestResult::Model),  OmitEmpty("effort", &FastModelTestResult::Effort),
    OmitEmpty("fast", &FastModelTestResult::Fast),    Always("latencyMs", &FastModelTestResult::LatencyMs),
    OmitEmpty("reply", &FastModelTestResult::Reply),
};

}  // namespace

// These stand outside the unnamed namespace because they define the functions the header declares;
// the tables they name must come first.
VESK_COMPUTERAPI_JSON(FastModelConfig, kFastModelConfig)
VESK_COMPUTERAPI_JSON(FastModelOption, kFastModelOption)
VESK_COMPUTERAPI_JSON(FastModelAgentInfo, kFastModelAgentInfo)
VESK_COMPUTERAPI_JSON(FastModelPublic, kFastModelPublic)
VESK_COMPUTERAPI_JSON(FastModelSummary, kFastModelSummary)
VESK_COMPUTERAPI_JSON(FastModelTestResult, kFastModelTestResult)

}  // namespace vesk::computerapi
