// A conversation's outline: one key point per user request, with the place
// of the request in the transcript, its time and a one-line label.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "jsx/jsx.h"
#include "transcript/item.h"
#include "transcript/transcript.h"

namespace vesk::keypoints {

struct Point {
  std::string kind = "ask";
  int64_t off = 0;
  int64_t start = 0;
  std::string ts;  // RFC 3339 in UTC, whole seconds; empty when unknown
  std::string label;
  std::string ver;   // left out of the JSON when empty
  std::string full;  // left out of the JSON when empty
  bool operator==(const Point&) const = default;
};
jsx::ObjectPtr ToJSON(const Point& p);
jsx::List ToJSON(const std::vector<Point>& points);

// The points of a transcript file, read through its format's request scan
// and kept in a cache that grows with the file.
std::vector<Point> ForFormat(const std::string& path, std::string_view agent);

using Scanner =
    std::function<transcript::AskScan(const std::string& path, int64_t from, int lastStep)>;
std::vector<Point> forWithScanner(const std::string& path, transcript::Format format,
                                  const Scanner& scan);

// The points of a history that exists only as rows; nothing is cached.
std::vector<Point> FromItems(const std::vector<transcript::Item>& items);

// The label of one request; empty when it has nothing to show.
std::string SummarizeAsk(std::string_view text, int images);

// --- Parts of the label, visible for tests ------------------------------------
bool shouldSkipAsk(std::string_view text, int images);
bool isPeerPrefix(std::string_view text);
bool isSlashCommand(std::string_view text);
std::string pickFirstLine(std::string_view text);
std::string simplifyPathPills(std::string_view line);
std::string truncateSentence(std::string_view text, size_t max);
std::string formatTime(double ms);

}  // namespace vesk::keypoints
