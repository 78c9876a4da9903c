// What a recognition request carries besides the audio: the session the
// user speaks to (its title and project) and the corpus made of them, the
// user's hotwords and the built-in list.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::voice {

// The title and project of the agent session the user speaks to, cleaned.
struct SessionContext {
  std::string title, project;
  bool operator==(const SessionContext&) const = default;
};

// The title as one line of at most 80 characters; the project as the last
// element of its path ("/" and "\" alike; "." gives none), one line of at
// most 60 characters.
SessionContext CleanSessionContext(std::string_view title, std::string_view project);

// `context`: the JSON text of the payload
//   {"hotwords":[{"word":…}…],"context_type":"dialog_ctx","context_data":[{"text":…}…]}
// (members left out when empty), at most 12 288 bytes, which travels as a
// string inside the recognition request.
struct Corpus {
  std::string context;
};

// The corpus of one recognition: keywords of the session (at most 16), the
// normalised hotwords and the built-in list, at most 300 words and cut by
// 16 at a time until the payload fits; the project, the title and the first
// 30 hotwords as the dialog context. None when nothing fits.
std::optional<Corpus> BuildCorpus(const std::vector<std::string>& hotwords, std::string_view title,
                                  std::string_view project);

}  // namespace vesk::voice
