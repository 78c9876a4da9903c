// Session titles in the agent's annotation files (protocol-buffers text,
// only the top-level `title` line is read or written) and the folders the
// agent trusts (`trustedWorkspaces` of a home's settings.json).
//
// Writes of annotations are serialised by one process-wide lock, updates of
// settings.json by another; reads take none (files are replaced atomically).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vesk::agy {

// TAB, CR and LF become spaces, other control characters and DEL go,
// invalid UTF-8 becomes U+FFFD, and wide white space is trimmed from both
// ends; inner spaces are kept.
std::string NormalizeTitle(std::string_view text);

// The title of the first home (isolated, agent, desktop, T3 Code) whose
// annotation has one; empty for a bad id or when none has.
std::string AnnotationTitle(std::string_view id);
// The same over homes taken once (`sessionHomes`).
std::string annotationTitleOf(const std::vector<std::string>& homes, std::string_view id);
// The title in one home's annotation; empty when the file is missing, a
// folder, above 64 KiB or unreadable.
std::string annotationTitleIn(std::string_view home, std::string_view id);
// The first usable top-level title of the file text, normalised.
std::string parseAnnotationTitle(std::string_view text);

// Sets the title line of the session's annotation in the home that may be
// written (`WritableSessionHome`, else the agent home); a session that lies
// only in a read-only home is left alone. The title is written as given.
[[nodiscard]] Status WriteAnnotationTitle(std::string_view id, std::string_view title);
// The file text with its first top-level title line replaced (later ones
// removed) or one appended; ends with one line feed.
std::string upsertAnnotationTitle(std::string_view text, std::string_view title);

// Double-quoted, with C escapes for TAB, LF, CR, '"' and '\' and \xNN for
// other control bytes; UTF-8 is kept as it is.
std::string encodeProtoString(std::string_view text);
// The joined contents of the adjacent quoted strings at the start of a
// value; false when there is none or one is malformed.
std::pair<std::string, bool> decodeProtoStrings(std::string_view value);
bool isTitleLine(std::string_view line);
// The net change of the nesting depth over one line, quotes and comments
// skipped.
int braceDelta(std::string_view line);

// Adds `folder` to `trustedWorkspaces` in settings.json of the agent home.
[[nodiscard]] Status TrustWorkspace(std::string_view folder);
// The same in `home`. Only that member changes: the other members keep
// their order and their exact text (numbers included), and the file is
// replaced atomically. A folder already listed (byte for byte) writes
// nothing; a file that is not a JSON object is an error and stays as it is.
[[nodiscard]] Status TrustWorkspaceIn(std::string_view home, std::string_view folder);

}  // namespace vesk::agy
