// Deleting a Codex session's own records: its rollout files below the Codex
// home's sessions folder go to the trash (never deleted outright), each
// checked to lie inside that folder and to carry the thread's id.
#include <algorithm>
#include <filesystem>
#include <functional>

#include <fmt/format.h>

#include "base/strings.h"
#include "codex/provider.h"
#include "osutil/trash.h"

namespace vesk::codex {

namespace fs = std::filesystem;

Result<bool> DeleteRolloutFiles(std::string_view threadIDIn) {
  const std::string id(TrimSpace(threadIDIn));
  if (!validThreadID(id)) return std::unexpected(Error(Code::kInvalid, fmt::format("无效的 Codex 会话编号：{}", jsx::Quote(id))));
  const std::string home = codexHomeDir();
  if (home.empty()) return false;
  std::error_code ec;
  fs::path root = fs::canonical(fs::path(home) / "sessions", ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return false;
    return std::unexpected(Error(Code::kIO, fmt::format("resolve {}: {}", (fs::path(home) / "sessions").string(), ec.message())));
  }
  root = fs::absolute(root, ec);
  if (ec) return std::unexpected(Error(Code::kIO, ec.message()));

  // Links are neither followed nor taken; folders in lexical order.
  std::vector<fs::path> taken;
  std::function<void(const fs::path&)> walk = [&](const fs::path& dir) {
    std::error_code e;
    std::vector<fs::directory_entry> entries;
    for (fs::directory_iterator it(dir, e), end; !e && it != end; it.increment(e)) entries.push_back(*it);
    std::ranges::sort(entries, {}, [](const fs::directory_entry& d) { return d.path().filename().string(); });
    for (const auto& d : entries) {
      std::error_code se;
      auto st = d.symlink_status(se);
      if (se || fs::is_symlink(st)) continue;
      if (fs::is_directory(st)) {
        walk(d.path());
        continue;
      }
      const std::string name = d.path().filename().string();
      if (fs::is_regular_file(st) && name.starts_with("rollout-") && name.ends_with(".jsonl") &&
          rolloutSessionID(name) == id)
        taken.push_back(d.path());
    }
  };
  walk(root);

  bool moved = false;
  for (const fs::path& p : taken) {
    std::error_code e;
    if (!fs::exists(fs::symlink_status(p, e)) || e) continue;  // gone meanwhile
    auto safe = osutil::SafePathWithinRoot(root.string(), p.string());
    if (!safe) {
      if (!fs::exists(fs::symlink_status(p, e))) continue;
      return std::unexpected(safe.error());
    }
    if (rolloutSessionID(fs::path(*safe).filename().string()) != id)
      return std::unexpected(
          Error(Code::kInvalid, fmt::format("Codex rollout 文件名与会话编号不匹配：{}", jsx::Quote(*safe))));
    if (auto st = osutil::MoveToTrash(*safe); !st) return std::unexpected(st.error());
    moved = true;
  }
  forgetRolloutCache(id);
  return moved;
}

}  // namespace vesk::codex
