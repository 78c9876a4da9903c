// One-line previews of the last message under unread top-level sessions. The
// overview collection asks for each row and gets at once what is known; the
// transcripts are read by one background task, a session at a time, and a
// changed line is patched into the cached overview and announced.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/provider.h"
#include "server/core/core.h"
#include "server/state/overview.h"
#include "transcript/item.h"

namespace vesk::server {

struct Row;

// A provider that already holds a session's recent items.
class CachedPreviewProvider {
 public:
  virtual ~CachedPreviewProvider() = default;
  virtual std::vector<transcript::Item> CachedPreviewItems(std::string_view session) = 0;
};

class PreviewCache final : public RowPreviews {
 public:
  explicit PreviewCache(SearchPart* s) : s_(s) {}
  PreviewCache(const PreviewCache&) = delete;
  PreviewCache& operator=(const PreviewCache&) = delete;
  ~PreviewCache() override { Stop(); }

  // The preview of a row, possibly stale or empty; never reads a file.
  std::string Get(const Row& r) override;
  // Drops the entries of sessions neither in `keep` nor being refreshed.
  void Prune(const std::set<std::string, std::less<>>& keep) override;
  void Forget(std::string_view session) override;
  // Recomputes one entry (the background task's work).
  void Refresh(const std::string& sid, const std::string& agent, const std::string& workspace, double at);
  // Ends the background task; later jobs are not run.
  void Stop() override;

 private:
  struct Entry {
    std::string path;
    int64_t mtime = 0;
    int64_t size = 0;
    double at = 0;
    std::chrono::steady_clock::time_point checkedAt{};
    std::string summary;
    bool known = false;
  };
  struct Job {
    std::string sid, agent, workspace;
    double at = 0;
  };
  void drain();
  std::string providerSummary(agent::Provider* p, const std::string& sid);

  SearchPart* s_;
  std::mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_;  // guarded by mu_
  std::set<std::string, std::less<>> inflight_;        // guarded by mu_
  std::deque<Job> queue_;                              // guarded by mu_
  bool running_ = false;                               // guarded by mu_
  bool stopped_ = false;                               // guarded by mu_
  std::jthread task_;                                  // guarded by mu_
};

// The text rules of a preview line.
std::string ExtractSummaryFromItems(const std::vector<transcript::Item>& items);
std::string ExtractTailSummary(const std::string& path, transcript::Format format);
std::string CleanPreviewText(std::string_view text);
std::string StripMarkdownToLine(std::string_view text);
std::string CollapseSpaces(std::string_view text);
std::string TruncateRunes(std::string_view text, int n);

// Writes a new summary into the cached overview (its row when unread).
void PatchOverviewSummary(SearchPart& s, std::string_view sid, const std::string& summary);

}  // namespace vesk::server
