// Small file-system helpers shared by the dialect readers of this package.
// Package-internal.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::transcript {

bool exists(const std::string& p);
// `a` and `b` joined with one "/".
std::string join(std::string_view a, std::string_view b);
// The names in a folder, sorted; empty when it cannot be read.
std::vector<std::string> listDir(const std::string& dir);
// Reads a small file whole; none when it cannot be read or passes `max`.
std::optional<std::string> readSmall(const std::string& path, size_t max);

}  // namespace vesk::transcript
