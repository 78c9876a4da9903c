// Whether a transcript mentions a path, in any form agents and the service
// write paths in: as it stands, escaped inside JSON strings, escaped for a
// shell, as a file: URL, with "~" for the home, as a folder plus the rest,
// and relative to the workspace; only at word boundaries.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "files/guards.h"

namespace vesk::files {

// The questions of one request, answered by one pass over the text.
class MentionScan {
 public:
  using Query = size_t;
  // Any of the absolute `candidates` (empty and relative ones skipped).
  Query Absolute(const std::vector<std::string>& candidates, PrivateRoots* roots = nullptr);
  // A file asked for by a path relative to the workspace.
  Query Relative(std::string_view askedText, std::string_view full, std::string_view workspace,
                 std::string_view realPath, PrivateRoots* roots = nullptr);
  void Run(std::string_view text);
  bool Mentioned(Query q) const;

 private:
  using Form = std::vector<size_t>;  // any of these needles
  using Term = std::vector<Form>;    // all of these forms
  Form form(std::string_view s);
  size_t needle(std::string bytes, bool json);

  std::vector<std::pair<std::string, bool>> needles_;  // bytes, JSON boundaries
  std::map<std::pair<std::string, bool>, size_t> index_;
  std::vector<char> found_;
  std::vector<std::vector<Term>> queries_;
};

bool mentioned(std::string_view text, const std::vector<std::string>& candidates);
bool mentionedRel(std::string_view text, std::string_view askedText, std::string_view full,
                  std::string_view workspace, std::string_view realPath);
// `has`: the JSON-escaped form with JSON boundaries, then `s` itself.
bool has(std::string_view text, std::string_view s);
bool hasLiteral(std::string_view text, std::string_view needle, bool json);
bool nonSymlinkMatchingParent(std::string_view p, std::string_view realPath);
std::string urlEncodePath(std::string_view path);

}  // namespace vesk::files
