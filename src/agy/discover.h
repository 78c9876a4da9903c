// Discovery of the Antigravity sessions that already exist on this
// computer: in the isolated home, the agent home, the desktop app's home and
// the T3 Code app's homes, each with a title, workspace, group, source and
// last change, for the service's import. Discovery only reads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent/caps.h"
#include "agent/ctx.h"
#include "agy/paths.h"
#include "base/error.h"
#include "jsx/jsx.h"

namespace vesk::agy {

struct discoveredCandidate {
  agent::DiscoveredSession session;
  std::string sourceHome;  // the home it was found in
};

// Newest first (equal times by id). Fails only when the context ends or
// the agent home's brain folder exists but cannot be listed.
[[nodiscard]] Result<std::vector<discoveredCandidate>> discoverCandidates(const agent::Ctx& ctx);
[[nodiscard]] Result<std::vector<agent::DiscoveredSession>> Discover(const agent::Ctx& ctx);

// --- The steps (exposed for tests) -------------------------------------------------

// The isolated, agent, desktop and T3 Code homes, each once.
std::vector<discoverRoot> discoverRoots();

struct annotationMeta {
  std::string title, workspace, group;
  bool archived = false;
};
annotationMeta readAnnotationMeta(const std::string& home, std::string_view id);
// The value of a "key: value" line; found false when the line has no such field.
std::pair<std::string, bool> cutProtoField(std::string_view line, std::string_view key);

struct transcriptMeta {
  bool realTurn = false;
  std::string title, workspace;
};
transcriptMeta scanTranscriptMeta(const std::string& path, const std::string& home);
std::string extractPromptTitle(std::string_view content);
std::string extractWorkspaceFromText(std::string_view content, const std::string& home);
std::string extractWorkspaceFromArgs(const jsx::Value& args, const std::string& home);
std::string normalizeCandidateWorkspace(std::string_view path, const std::string& home, bool folderHint);
// The nearest of the path and its parents (8 folders at most) that holds a
// ".git"; empty when none does.
std::string findGitRoot(const std::string& path);

}  // namespace vesk::agy
