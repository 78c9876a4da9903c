// Shared helpers of the index tests: temporary folders and transcript lines.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "jsx/jsx.h"

namespace vesk::talkindex::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vesk-index-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    for (auto& e : std::filesystem::recursive_directory_iterator(
             path_, std::filesystem::directory_options::skip_permission_denied, ec)) {
      std::filesystem::permissions(e.path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
    }
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string Path(std::string_view name) const { return path_ + "/" + std::string(name); }
  const std::string& path() const { return path_; }

  std::string Write(std::string_view name, std::string_view content) const {
    std::string p = Path(name);
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc).write(content.data(), content.size());
    return p;
  }
  void Append(std::string_view name, std::string_view content) const {
    std::ofstream(Path(name), std::ios::binary | std::ios::app).write(content.data(), content.size());
  }

 private:
  std::string path_;
};

inline std::string Q(std::string_view s) { return jsx::Quote(s); }

inline std::string UserLine(std::string_view text, std::string_view uuid,
                            std::string_view ts = "2025-01-02T03:04:05.678Z") {
  return fmt::format(
             R"({{"type":"user","uuid":{},"timestamp":{},"message":{{"role":"user","content":{}}}}})",
             Q(uuid), Q(ts), Q(text)) +
         "\n";
}

inline std::string ReplyLine(std::string_view text, std::string_view uuid,
                             std::string_view ts = "2025-01-02T03:04:06Z") {
  return fmt::format(
             R"({{"type":"assistant","uuid":{},"timestamp":{},"message":{{"content":[{{"type":"text","text":{}}}]}}}})",
             Q(uuid), Q(ts), Q(text)) +
         "\n";
}

inline std::string AgyLine(int step, std::string_view type, std::string_view content,
                           std::string_view ts = "2025-01-02T03:04:05Z") {
  return fmt::format(R"({{"step_index":{},"type":"{}","created_at":{},"content":{}}})", step, type,
                     Q(ts), Q(content)) +
         "\n";
}

}  // namespace vesk::talkindex::testing
