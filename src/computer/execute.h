// The pure parts of running an agent's desktop action (`Manager::Execute`):
// which words take the write lease and which helper method serves them, the
// helper's high-risk answer, the overlay's step labels and a batch step as
// a single action's request.
#pragma once

#include <string>
#include <string_view>

#include "computerapi/actions.h"
#include "jsx/jsx.h"

namespace vesk::computer {

// The nine words that drive the desktop: key, type, click, hover, drag,
// scroll, open, focus and batch.
bool isInputAction(std::string_view word);
// The helper method of a single step's word; empty for a word that has none.
std::string_view helperMethodFor(std::string_view word);

// A member as text; any other type counts as empty.
std::string textMember(const jsx::Object& o, std::string_view key);
// A member that is the boolean true.
bool boolMember(const jsx::Object& o, std::string_view key);

// The helper's refusal of an unconfirmed high-risk action:
// "app|window title|element label|reason", the reason optionally followed by
// "|window=<id>". Blank parts fall back to the request's `app` and `target`.
struct highRiskMessage {
  std::string appName;
  std::string windowTitle;
  std::string elementLabel;
  std::string reason;
  std::string windowID;  // decimal, 1 to 4294967295; empty when none
};
highRiskMessage parseHighRiskHostMessage(std::string_view message, std::string_view app, std::string_view target);

// The overlay's step text for an action ("点击 @e3", "打开 微信", ...).
std::string actionSummaryLabel(std::string_view action, const jsx::Object& req);

// A batch step as the request of a single step, filled from the batch's
// app and window where the step names none.
jsx::ObjectPtr batchStepToMap(std::string_view batchApp, std::string_view batchWindow, std::string_view sessionID,
                              const computerapi::BatchStep& step);

}  // namespace vesk::computer
