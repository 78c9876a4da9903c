// `vesk computer`: desktop control of the service's computer from the
// command line. The words (computer_words.cpp), the printouts of their
// records (computer_print.cpp) and the batch-script grammar
// (computer_batch.cpp). The service does the work; the client checks the
// words, sends one request and prints.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cli/client.h"
#include "cli/flags.h"
#include "computerapi/actions.h"
#include "computerapi/status.h"
#include "jsx/jsx.h"

namespace vesk::cli {

using WordResult = Result<int>;

WordResult computerCmd(Words args);
WordResult computerClipboardCmd(Words args);

// Adds `sessionId` (the calling session) when known.
void attachComputerSession(jsx::Object& body);
// POST /local/computer/act with the session added.
[[nodiscard]] Result<jsx::ObjectPtr> computerAct(jsx::ObjectPtr body);

// The record in the reply's `result` when that is its only member, else in
// the whole reply; members of the wrong type stay empty.
template <class T>
T unwrapComputerResult(const jsx::ObjectPtr& reply) {
  if (!reply) return T{};
  if (reply->size() == 1 && reply->Has("result")) return decodeLenient<T>(reply->Get("result"));
  return decodeLenient<T>(jsx::Value(reply));
}

// The display body from the words and options.
[[nodiscard]] Result<jsx::ObjectPtr> buildComputerDisplayPayload(Words words, const Flags& f);

// --- printouts (standard output unless said) --------------------------------------

void printComputerStatusHuman(const computerapi::Status& s);
void printComputerDoctorHuman(const computerapi::DoctorResult& d);
void printComputerDisplayHuman(const computerapi::Status& s);
void printComputerClipboardGetHuman(const computerapi::ClipboardResult& r);
void printComputerClipboardSetHuman(const computerapi::ClipboardResult& r);
void printComputerDoHuman(const computerapi::DoResult& r);
void printComputerBatchHuman(const computerapi::BatchResult& r);
void printSnapHuman(bool compact, const computerapi::SnapResult& r);
void printComputerAppsHuman(const std::vector<computerapi::AppInfo>& apps);
void printComputerWindowsHuman(const std::vector<computerapi::WindowInfo>& windows);

bool isInteractiveSnapElement(const computerapi::SnapElement& e);
bool snapElementMatchesQuery(const computerapi::SnapElement& e, std::string_view lowerQuery);
std::vector<computerapi::SnapElement> filterSnapElements(const std::vector<computerapi::SnapElement>& elements,
                                                         bool interactive, std::string_view query);


// --- batch scripts ----------------------------------------------------------------

[[nodiscard]] Result<std::vector<computerapi::BatchStep>> parseComputerBatchInput(std::string_view text);
[[nodiscard]] Result<computerapi::BatchStep> parseComputerBatchLine(std::string_view command,
                                                                   const std::vector<std::string>& words);
[[nodiscard]] Result<std::vector<std::string>> splitShellTokens(std::string_view line);
std::vector<std::string> splitModifiers(std::string_view text);

}  // namespace vesk::cli
