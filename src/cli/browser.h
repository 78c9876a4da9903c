// `vesk browser`: the managed browser of the local service from the command
// line. The words and their printouts (browser_words.cpp), batches, page
// expressions, screenshots and the goal-run and viewport printouts
// (browser_batch.cpp), and the profile words (browser_profiles.cpp).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "browserapi/records.h"
#include "cli/client.h"
#include "cli/flags.h"
#include "jsx/jsx.h"

namespace vesk::cli {

using WordResult = Result<int>;

WordResult browserCmd(Words args);

// The profile help, ending with a line break.
std::string_view browserProfileHelp();

// The profile option taken out of the words (to a "--"), else
// `VESK_BROWSER_PROFILE`; the other words in order.
struct ProfileWords {
  std::string profile;
  std::vector<std::string> words;
};
[[nodiscard]] Result<ProfileWords> extractBrowserProfileFlag(Words words);
std::string browserStatusPathWithProfile(std::string_view profile);

// The word trimmed and lower-cased, an alias replaced by its name.
std::string canonicalBrowserSub(std::string_view word);
std::string suggestBrowserSub(std::string_view word);

bool isNonNegNumber(std::string_view s);
[[nodiscard]] Result<std::string> resolveClickTarget(std::string_view sub, const Flags& f);

// Adds `sessionId` (the calling session) when known.
void attachBrowserSession(jsx::Object& body);
// `sessionId` and `profile` (when not empty) added, POST /local/browser/act.
[[nodiscard]] Result<jsx::ObjectPtr> browserActWithProfile(jsx::ObjectPtr body, std::string_view profile);

WordResult browserBatchCmd(Words words, std::string_view profile);
WordResult browserEvalCmd(Words words, std::string_view profile);
WordResult browserShotCmd(Words words, std::string_view profile);
WordResult browserProfilesListCmd(Words words);
WordResult browserProfileCmd(Words words);

// --- batches ------------------------------------------------------------------------

[[nodiscard]] Result<std::vector<browserapi::BatchStep>> parseBatchInput(std::string_view text);
[[nodiscard]] Result<browserapi::BatchStep> parseBatchCommandLine(std::string_view line);
std::pair<std::string, std::string> splitFirstBatchWord(std::string_view text);
[[nodiscard]] Result<std::vector<std::string>> splitBatchLine(std::string_view text);
struct EvalTail {
  std::string tab, expr;
};
[[nodiscard]] Result<EvalTail> parseBatchEvalTail(std::string_view text);
[[nodiscard]] Result<Flags> parseEvalFlags(Words words);
bool looksLikeJSFlagToken(std::string_view afterDashes);
std::string summarizeBatchEvalResult(const jsx::Value& result);

// --- printouts --------------------------------------------------------------------

// The value as JSON: objects and lists indented, the rest compact.
void printEvalJSON(const jsx::Value& v);

struct ViewportPayload {
  jsx::ObjectPtr body;
  bool queryOnly = false;
};
[[nodiscard]] Result<ViewportPayload> buildViewportPayload(const Flags& f);
std::string formatViewportState(int width, int height, bool mobile, std::string_view mode, bool automatic, bool locked,
                                bool queryOnly, double dpr);
void printBrowserDoHuman(const browserapi::DoResult& r);

}  // namespace vesk::cli
