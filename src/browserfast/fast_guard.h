// The fixed rules by which a goal run stops and hands over to the user,
// whatever the model writes: captchas and human checks, passwords and
// verification codes, multi-factor and sign-in pages, payment, deletion and
// authorisation. Keyword lists matched as plain substrings of lower-cased
// text.
#pragma once

#include <string>
#include <string_view>

#include "browserapi/records.h"
#include "browserfast/fast_actions.h"

namespace vesk::browserfast {

struct SafetyVerdict {
  bool refuse = false;
  std::string message;  // the run's summary and the human's task
};

// Looks at a snapshot before the model is asked and after every action turn.
SafetyVerdict CheckPageSafety(const browserapi::SnapshotResult& snap);

// Looks at one executable action before it runs. An element number names
// the snapshot's element; a point names the smallest element whose box holds
// it (a point on no element is allowed); a selector is checked as text.
SafetyVerdict CheckActionSafety(const BrowserFastAction& action, const browserapi::SnapshotResult& snap);

// Not empty, at most 16 characters, and holds "删除", "清空" or "注销".
bool isStandaloneDeleteLabel(std::string_view label);

}  // namespace vesk::browserfast
