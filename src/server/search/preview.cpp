// The preview cache and its text rules.
#include "server/search/preview.h"

#include <re2/re2.h>
#include <sys/stat.h>

#include "base/safe.h"
#include "base/strings.h"
#include "server/state/registry.h"
#include "server/state/overview.h"
#include "server/search/search.h"
#include "server/search/part.h"
#include "transcript/transcript.h"

namespace vesk::server {
namespace {

// A live row is looked at again after this long even when its timestamp has not moved. The check
// happens in Get, so a row nobody asks for is not re-read.
constexpr auto kLiveRecheck = std::chrono::seconds(3);
// 131072 bytes, the limit handed to the tail reader, so the cost of a summary does not grow with
// the length of the record.
constexpr int64_t kTailBytes = 128 << 10;
// Counted in code points, not bytes; the ellipsis comes on top.
constexpr int kPreviewRunes = 48;

// `with` is an RE2 rewrite string: "\\1" inserts the first group, so a literal backslash in it
// would have to be doubled.
void Replace(std::string& s, const RE2& re, std::string_view with) { RE2::GlobalReplace(&s, re, with); }

// Length of a UTF-8 sequence from its first byte: 0xE4 gives 3. A stray continuation byte counts
// as 1, so a walk over malformed text still moves forward.
size_t DecodeLen(unsigned char c) {
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) return 2;
  if ((c & 0xF0) == 0xE0) return 3;
  if ((c & 0xF8) == 0xF0) return 4;
  return 1;
}

}  // namespace

// Line breaks count as whitespace too, so text of several lines becomes one. Patterns anchored to
// line starts must therefore run before this.
std::string CollapseSpaces(std::string_view text) {
  static const RE2 spaces(R"(\s+)");
  std::string s(text);
  Replace(s, spaces, " ");
  return std::string(TrimSpace(s));
}

// A limit of zero or less means no limit. Blanks before the cut are dropped: "abc def" with n = 4
// becomes "abc…".
std::string TruncateRunes(std::string_view text, int n) {
  if (n <= 0) return std::string(text);
  size_t at = 0;
  int count = 0;
  while (at < text.size() && count < n) {
    at += DecodeLen(static_cast<unsigned char>(text[at]));
    ++count;
  }
  // A sequence cut off at the end of the text can push `at` past its size, so this test must come
  // before substr. It also returns text of exactly n characters without an ellipsis.
  if (at >= text.size()) return std::string(text);
  std::string head(text.substr(0, at));
  while (!head.empty() && (head.back() == ' ' || head.back() == '\t')) head.pop_back();
  return head + "…";
}

std::string StripMarkdownToLine(std::string_view text) {
  static const RE2 table(R"((?m)^\s*\|?(?:\s*:?-+:?\s*\|)+\s*:?-+:?\s*\|?\s*$)");
  static const RE2 rule(R"((?m)^\s*(?:[-*_]\s*){3,}$)");
  static const RE2 image(R"(!\[([^\]]*)\]\([^)]*\))");
  static const RE2 link(R"(\[([^\]]+)\]\([^)]*\))");
  static const RE2 br(R"((?i)<br\s*/?>)");
  static const RE2 lead(R"((?m)^\s*(?:#{1,6}\s+|>\s*|[-*+]\s+(?:\[[ xX]\]\s+)?|\d+[.)]\s+))");
  static const RE2 code("`([^`\n]+)`");
  static const RE2 bold(R"(\*\*([^*]+)\*\*)");
  static const RE2 under(R"(__([^_]+)__)");
  static const RE2 strike(R"(~~([^~]+)~~)");
  static const RE2 em(R"(\*([^*\n]+)\*)");
  std::string s(text);
  // Table separators and rules are recognised as whole lines, so they go first, while line breaks
  // and pipes are still in place.
  Replace(s, table, " ");
  Replace(s, rule, " ");
  // Images go before links: the link pattern also matches the bracket part of an image and would
  // leave its "!" behind.
  Replace(s, image, "\\1");
  Replace(s, link, "\\1");
  Replace(s, br, " ");
  // Removes one marker per line, with a task box if there is one: "- [x] done" becomes "done".
  Replace(s, lead, "");
  for (char& c : s)
    if (c == '|') c = ' ';
  // Nested emphasis can need a second pass: "**a *b* c**" becomes "*a b c*" in the first and "a b
  // c" in the second.
  for (int i = 0; i < 2; ++i) {
    Replace(s, code, "\\1");
    Replace(s, bold, "\\1");
    Replace(s, under, "\\1");
    Replace(s, strike, "\\1");
    Replace(s, em, "\\1");
  }
  std::erase(s, '`');
  return CollapseSpaces(s);
}

std::string CleanPreviewText(std::string_view text) {
  static const RE2 heartbeat(R"((?is)<heartbeat\b[^>]*>([\s\S]*?)</heartbeat>)");
  static const RE2 inner(
      R"((?is)<(?:message|instructions|prompt)\b[^>]*>([\s\S]*?)</(?:message|instructions|prompt)>)");
  static const RE2 wrappers(
      R"((?is)<(?:system-reminder|local-command-caveat|command-message|ide_opened_file|ide_selection|user-prompt-submit-hook|task-notification|turn_aborted|environment_context|permissions\s+instructions)\b[^>]*>[\s\S]*?</(?:system-reminder|local-command-caveat|command-message|ide_opened_file|ide_selection|user-prompt-submit-hook|task-notification|turn_aborted|environment_context|permissions\s+instructions)>)");
  static const RE2 tags(R"((?is)</?(?:USER_REQUEST|ADDITIONAL_METADATA|SYSTEM_MESSAGE|pasted_content|heartbeat)\b[^>]*>)");
  static const RE2 fence(R"((?s)(?:```|~~~)[^\n]*\n?(.*?)(?:```|~~~|$))");
  std::string s(TrimSpace(text));
  if (s.empty()) return {};
  // The lowercase copy serves only this quick test; the matching below runs on `s`, with patterns
  // that ignore case themselves.
  std::string low = s;
  for (char& c : low) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (low.find("<heartbeat") != std::string::npos) {
    // Each block becomes the text of its message, instructions or prompt.
    std::string out;
    re2::StringPiece m[2];
    size_t pos = 0;
    // The match points into `s`, which is why offsets are taken by pointer difference and `s` is
    // replaced only after the loop.
    while (pos < s.size() && heartbeat.Match(s, pos, s.size(), RE2::UNANCHORED, m, 2)) {
      const size_t at = static_cast<size_t>(m[0].data() - s.data());
      out.append(s, pos, at - pos);
      std::string content;
      if (RE2::PartialMatch(m[1], inner, &content)) out += " " + std::string(TrimSpace(content)) + " ";
      else out += " ";
      pos = at + std::max<size_t>(m[0].size(), 1);
    }
    if (pos < s.size()) out.append(s, pos, std::string::npos);
    s = std::move(out);
  }
  // Wrappers disappear together with their content, whereas the tags of the next step are removed
  // and the text between them stays.
  Replace(s, wrappers, " ");
  Replace(s, tags, " ");
  std::string codeText;
  if (s.find("```") != std::string::npos || s.find("~~~") != std::string::npos) {
    std::string first;
    // Keeps the body of the first fence before all fences are cut. An unclosed fence runs to the
    // end of the text.
    if (RE2::PartialMatch(s, fence, &first)) codeText = std::string(TrimSpace(first));
    Replace(s, fence, " ");
  }
  std::string line = StripMarkdownToLine(s);
  // A message that is nothing but a code block still gets a line, made from its code.
  if (line.empty() && !codeText.empty()) line = CollapseSpaces(codeText);
  return line.empty() ? std::string() : TruncateRunes(line, kPreviewRunes);
}

std::string ExtractSummaryFromItems(const std::vector<transcript::Item>& items) {
  using Pick = bool (*)(const transcript::Item&);
  // The order is the priority: plain text, then commentary, then user or peer messages. Each pass
  // runs from newest to oldest, so an older plain text wins over newer commentary. Items that
  // clean down to nothing are passed over.
  const Pick passes[] = {
      [](const transcript::Item& it) { return it.Kind == "text" && !it.Commentary; },
      [](const transcript::Item& it) { return it.Kind == "text" && it.Commentary; },
      [](const transcript::Item& it) {
        return it.Kind == "user" || (it.Kind == "peer" && it.Agent.empty() && !it.Idle);
      },
  };
  for (Pick pick : passes) {
    for (auto it = items.rbegin(); it != items.rend(); ++it) {
      if (!pick(*it)) continue;
      if (std::string line = CleanPreviewText(it->Text.value_or("")); !line.empty()) return line;
    }
  }
  return {};
}

std::string ExtractTailSummary(const std::string& path, transcript::Format format) {
  auto items = transcript::TailItems(format, path, kTailBytes);
  return items.empty() ? std::string() : ExtractSummaryFromItems(items);
}

void PatchOverviewSummary(SearchPart& s, std::string_view sid, const std::string& summary) {
  OverviewCache& c = s.cache;
  // Held from loading the snapshot to storing the new one, so two patches cannot start from the
  // same snapshot and lose one change.
  std::lock_guard lock(c.collectMu);
  DataRef d = c.dir.load();
  if (!d || !d->ov) return;
  const auto& rows = d->ov->sessions;
  auto it = std::find_if(rows.begin(), rows.end(),
                         [&](const Row& r) { return r.parent.empty() && r.session && *r.session == sid; });
  if (it == rows.end()) return;
  // Rows already read carry no summary, so the new line is dropped if the row was read while the
  // refresh ran.
  const std::string want = it->unread ? summary : std::string();
  if (it->summary == want) return;
  // The published snapshot is never changed in place: the overview and its holder are copied, and
  // readers of the old one keep a consistent view.
  auto ov = std::make_shared<Overview>(*d->ov);
  ov->sessions[static_cast<size_t>(it - rows.begin())].summary = want;
  auto next = std::make_shared<OverviewData>(*d);
  next->ov = std::move(ov);
  c.dir.store(std::shared_ptr<const OverviewData>(std::move(next)));
  // Re-encoded, not re-collected.
  c.jsonGen.fetch_add(1);
  if (c.watching.load()) s.samples.Ping();
}

// ---- the cache ------------------------------------------------------------------

std::string PreviewCache::Get(const Row& r) {
  // Only unread top-level rows with an id have a line; for the others nothing is queued either.
  if (!r.parent.empty() || !r.unread || r.id().empty()) return {};
  const std::string& sid = r.id();
  std::lock_guard lock(mu_);
  auto it = entries_.find(sid);
  const auto now = std::chrono::steady_clock::now();
  // Due when never read, or when the row is newer than the state the entry was made from.
  bool due = it == entries_.end() || !it->second.known || r.at > it->second.at;
  if (!due && r.live && now - it->second.checkedAt >= kLiveRecheck) due = true;
  // An id stays in `inflight_` from queueing until its refresh ends, so repeated calls do not
  // queue the same session twice.
  if (due && !stopped_ && !inflight_.contains(sid)) {
    inflight_.insert(sid);
    queue_.push_back({.sid = sid, .agent = r.agent, .workspace = r.workspace, .at = r.at});
    if (!running_) {
      running_ = true;
      // Joining under `mu_` cannot deadlock: drain() clears `running_` under the lock just before
      // it returns and does not take it again.
      if (task_.joinable()) task_.join();  // the last drain has ended
      task_ = std::jthread([this] { drain(); });
    }
  }
  // Does not wait for the refresh: the caller gets the previous line, or an empty one the first
  // time.
  return it == entries_.end() ? std::string() : it->second.summary;
}

void PreviewCache::drain() {
  for (;;) {
    Job job;
    {
      std::lock_guard lock(mu_);
      // The empty check and the clearing of `running_` share one locked section, so a job queued
      // afterwards finds the flag down and starts a new thread.
      if (queue_.empty() || stopped_) {
        running_ = false;
        return;
      }
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    // Runs without `mu_`, since Refresh takes that lock itself and reads files; Get stays
    // responsive meanwhile.
    Safe("刷新会话摘要", [&] { Refresh(job.sid, job.agent, job.workspace, job.at); });
    std::lock_guard lock(mu_);
    inflight_.erase(job.sid);
  }
}

void PreviewCache::Stop() {
  std::jthread task;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    queue_.clear();
    // The thread is moved out and joined after the lock is released, because drain() needs `mu_`
    // to finish. A job already running is completed, the queued ones are dropped.
    task = std::move(task_);
  }
  if (task.joinable()) task.join();
}

void PreviewCache::Prune(const std::set<std::string, std::less<>>& keep) {
  // An empty set leaves the cache alone instead of clearing it.
  if (keep.empty()) return;
  std::lock_guard lock(mu_);
  std::erase_if(entries_, [&](const auto& e) { return !keep.contains(e.first) && !inflight_.contains(e.first); });
}

void PreviewCache::Forget(std::string_view session) {
  std::lock_guard lock(mu_);
  if (auto it = entries_.find(session); it != entries_.end()) entries_.erase(it);
}

std::string PreviewCache::providerSummary(agent::Provider* p, const std::string& sid) {
  // Items the provider already holds come first; the conversation index is asked only when they
  // give no line, and for at most two seconds.
  if (auto* cached = dynamic_cast<CachedPreviewProvider*>(p)) {
    auto items = cached->CachedPreviewItems(sid);
    if (!items.empty()) {
      if (std::string line = ExtractSummaryFromItems(items); !line.empty()) return line;
    }
  }
  if (s_->talk) {
    auto idx = TalkIndex(*s_);
    std::string text = idx->LatestText(agent::Ctx::Background().WithTimeout(std::chrono::seconds(2)), sid);
    if (std::string line = CleanPreviewText(text); !line.empty()) return line;
  }
  return {};
}

void PreviewCache::Refresh(const std::string& sid, const std::string& agentKind, const std::string& workspace,
                           double at) {
  const auto now = std::chrono::steady_clock::now();
  Entry old;
  {
    // Works on a copy of the entry, so the file access below happens outside the lock.
    std::lock_guard lock(mu_);
    if (auto it = entries_.find(sid); it != entries_.end()) old = it->second;
  }
  // Where the line comes from.
  agent::Provider* p = ProviderNamed(*s_, agentKind);
  std::string path;
  transcript::Format format = transcript::FormatForAgent(agentKind);
  bool fromProvider = false;
  // A provider that names its record file is preferred, then one that offers history; otherwise
  // the file is looked for under the row's workspace and, if different, the listed one.
  if (auto* disk = dynamic_cast<DiskPathProvider*>(p)) {
    path = disk->RecordFile(sid);
    format = transcript::FormatForAgent(p->Kind());
  } else if (p && agent::As<agent::HistoryProvider>(p)) {
    format = transcript::FormatForAgent(p->Kind());
    fromProvider = true;
  } else {
    std::vector<std::string> folders;
    if (!workspace.empty()) folders.push_back(workspace);
    if (auto e = s_->list->Get(sid); e && !e->workspace.empty() && e->workspace != workspace)
      folders.push_back(e->workspace);
    path = transcript::Path(sid, folders);
  }

  Entry next = old;
  // A job queued with an older timestamp must not move `at` backwards, or Get would take the entry
  // for outdated again.
  next.at = std::max(old.at, at);
  next.checkedAt = now;
  next.known = true;
  bool reread = true;
  if (!path.empty()) {
    struct stat st {};
    // A missing file or a directory clears the line, but the entry still counts as known, so Get
    // does not queue it again on that ground.
    if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
      next.path.clear();
      next.mtime = next.size = 0;
      next.summary.clear();
      reread = false;
    } else {
      const int64_t mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
      // Path, modification time in nanoseconds and size must all agree before the old line is
      // reused without reading the tail.
      if (old.known && old.path == path && old.mtime == mtime && old.size == st.st_size) {
        reread = false;  // unchanged: the old line stands
      } else {
        next.path = path;
        next.mtime = mtime;
        next.size = st.st_size;
      }
    }
    if (reread) next.summary = ExtractTailSummary(path, format);
  } else {
    next.path.clear();
    next.mtime = next.size = 0;
    next.summary = fromProvider ? providerSummary(p, sid) : std::string();
  }

  std::string before;
  {
    std::lock_guard lock(mu_);
    auto& slot = entries_[sid];
    before = slot.summary;
    const bool hadEntry = slot.known;
    slot = next;
    // Nothing is published when the line is the same, or when a first look finds none, which
    // spares a new snapshot and a poke.
    if (hadEntry && before == next.summary) return;
    if (!hadEntry && next.summary.empty()) return;
  }
  // Called after `mu_` is released, so it is not held while `collectMu` is taken.
  PatchOverviewSummary(*s_, sid, next.summary);
  if (s_->hooks) s_->hooks->Poke();
}

}  // namespace vesk::server
