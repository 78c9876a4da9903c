// The skill "vesk": a folder with `SKILL.md` and reference guides, carried in
// the program, that teaches the agents the service drives how to use `vesk`
// (new sessions, talking between sessions, the managed browser, desktop
// control). `install-skill` writes it into every installed agent's skills
// folder; the daemon and the desktop shell's setup refresh those copies when
// the program changes. A folder the user made, or a link, is never
// overwritten by the refresh.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace vesk::skills {

// The marker at the top of a copy written by the program: such a folder is
// ours and is replaced whole when needed.
inline constexpr std::string_view kMarkerName = ".vesk-skill";
inline constexpr std::string_view kMarkerText = "由 vesk install-skill 写出，再装时整个换掉\n";

// Relative path (with "/" separators) → content, for every file of a skill.
using Tree = std::map<std::string, std::string, std::less<>>;

// The embedded skill's files, relative to `skills/vesk/`.
std::span<const std::pair<std::string_view, std::string_view>> EmbeddedFiles();
// The embedded files as a `Tree`, without a top-level marker.
Tree EmbeddedTree();

struct Target {
  std::string label;  // "Claude Code", "Antigravity", ...
  std::string dir;    // the skill folder
};
// The targets that apply, in order: Claude Code and Antigravity always;
// Codex, CodeBuddy and WorkBuddy when their folder exists in `home`.
std::vector<Target> SkillTargets(const std::string& home);
// The labels of those targets.
std::vector<std::string> InstalledSkillAgentLabels(const std::string& home);

// The `skills/vesk` folder of a source checkout that holds `exe`, or "".
std::string RepoSkillDir(const std::string& exe);

// Writes the skill into one target: a folder without the marker is refused
// with "<~/path> 已存在且不是链接，请先挪走"; a link or our own copy is
// replaced, by a link to `repoSkill` when that is not empty, else by the
// embedded copy.
[[nodiscard]] Status InstallSkillTo(const std::string& home, const std::string& target,
                                    const std::string& repoSkill);
// `InstallSkillTo` for every target in order; every target is
// tried, and the errors are joined one per line.
[[nodiscard]] Status InstallSkills(const std::string& home, const std::string& exe);
// `install-skill`: installs into the user's home for the program `exe` and
// prints which agents got it.
[[nodiscard]] Status InstallSkill(const std::string& exe);

// Replaces `target` in one step with `tree` plus the marker. Files are
// written 0644 and folders 0755. On failure the previous copy stays in
// place and no temporary folder is left.
[[nodiscard]] Status WriteSkillFS(const std::string& target, const Tree& tree);
// Whether `dir` holds exactly the files of `tree` with those bytes (the
// top-level marker aside): no other file, folder or link.
bool SkillDirMatches(const std::string& dir, const Tree& tree);

// Refreshes one target: creates it when missing, replaces our own copy when
// it differs, leaves a link, a user's folder and a matching copy untouched.
[[nodiscard]] Status SyncSkillTo(const std::string& target, const Tree& tree);
// `SyncSkillTo` with the embedded skill for every target of `home`;
// failures are ignored (the next refresh tries again).
void SyncSkills(const std::string& home);

}  // namespace vesk::skills
