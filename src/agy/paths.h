// Where the Antigravity agent (`agy`) keeps its sessions: the agent home
// `agy` itself uses, the isolated home imported sessions run in, the desktop
// app's home and the T3 Code homes (both only read), the paths inside a
// home, the `agy` command lines for the Agent Client Protocol, the program
// lookup and the presence lock of a running `agy`.
//
// Everything here reads the environment and the disk afresh at every call;
// nothing is cached, so every function may be called from any thread.
#pragma once

#include <re2/re2.h>

#include <string>
#include <string_view>
#include <vector>

namespace vesk::agy {

// A UUID in 8-4-4-4-12 hexadecimal form, letters in any case. Every function
// of the package that takes a session id answers false or empty for another
// one before it touches the disk.
bool ValidSessionID(std::string_view id);

// --- Homes --------------------------------------------------------------------

// `VESK_AGY_HOME` exactly as given when not empty, else
// ~/.gemini/antigravity-cli.
std::string Home();
// Where imported sessions are copied and run (`VESK_AGY_IMPORTED_HOME`, else
// "antigravity-vesk" beside the agent home or in an isolated data home).
std::string IsolatedHome();
// The desktop app's home, or empty when there is none.
std::string desktopHome();
// Whether test or outside variables make discovery look only where they say.
bool isExternalDiscoverIsolated();
// The key under which two paths name the same folder: the cleaned path,
// compared exactly (POSIX paths are case-sensitive).
std::string pathDedupKey(std::string_view path);

// One home in which sessions are looked for.
struct discoverRoot {
  std::string home;
  std::string source;  // "", "desktop" or "t3"
  bool optional = false;
  std::vector<std::string> t3DBPaths;
};
// The Antigravity provider homes of the T3 Code app, in discovery order.
std::vector<discoverRoot> t3DiscoverRoots();

// --- Sessions in homes ------------------------------------------------------------

// The mark of a copy into `home` that has not finished: while it exists the
// home does not hold the session, and the next copy fills in what is missing.
std::string cloneMarker(std::string_view home, std::string_view id);
bool cloneIncomplete(std::string_view home, std::string_view id);
// The brain folder, conversation database or conversation exists (and no
// copy into the home is unfinished).
bool hasRunnableSessionInHome(std::string_view home, std::string_view id);
// Runnable, or an annotation exists.
bool hasSessionInHome(std::string_view home, std::string_view id);
bool IsIsolatedSession(std::string_view id);
// The isolated home when it holds the session, else the agent home when it
// does, else empty. Read-only homes are never answered.
std::string WritableSessionHome(std::string_view id);
// The desktop home or a T3 Code home holds the session.
bool hasExternalReadOnlySession(std::string_view id);

// The transcript in `home` when it is a regular file, else empty.
std::string transcriptInHome(std::string_view home, std::string_view id);
// The homes that may hold a session, in the order they are asked: the
// isolated, agent, desktop and T3 Code homes (empty ones left out). Looking
// the T3 Code homes up takes a few stats, so callers that ask for many
// sessions take the list once.
std::vector<std::string> sessionHomes();
// The first existing transcript over the isolated, agent, desktop and T3
// Code homes; empty when there is none.
std::string TranscriptOf(std::string_view id);
std::string transcriptOfIn(const std::vector<std::string>& homes, std::string_view id);
// `TranscriptOf`, else where the agent home would keep it; empty for a bad id.
std::string Transcript(std::string_view id);
// The path ends in .system_generated/logs/transcript_full.jsonl (exact case).
bool IsTranscript(std::string_view path);
// The brain folders of the conversation index, each once.
std::vector<std::string> BrainRoots();

// --- Command lines and the program ---------------------------------------------------

// The program, "acp", "--stdio", "--disable-telemetry", the home as
// "--gemini-dir" <parent> "--app-data-dir" <name> when `home` is not blank,
// and "--dangerously-skip-permissions" when `skip`.
std::vector<std::string> ACPArgvForHome(const std::string& program, std::string_view home,
                                        bool skip);
// The agent home's command line: home words only with `VESK_AGY_HOME`.
std::vector<std::string> ACPArgv(const std::string& program, bool skip);
// The isolated home's command line for a session it holds, else `ACPArgv`.
std::vector<std::string> ACPArgvForSession(const std::string& program, std::string_view id,
                                           bool skip);
// The `agy` program, or empty when it is not installed.
std::string Bin();

// Whether a running `agy` holds the session's presence lock in `home`. The
// lock `agy` takes on Linux is not documented, so both a record lock on the
// first byte (open-file-description lock) and a whole-file `flock` count.
bool LockHeldIn(std::string_view home, std::string_view id);

// --- Patterns shared by the package --------------------------------------------------

const RE2& sessionIDPattern();
const RE2& userRequestPattern();
const RE2& workspaceLinePattern();
const RE2& ansiCSIPattern();
const RE2& ansiOSCPattern();
const RE2& httpsURLPattern();
const RE2& httpURLPattern();
const RE2& emailPattern();
const RE2& credentialPairPattern();
const RE2& modelEffortPattern();

}  // namespace vesk::agy
