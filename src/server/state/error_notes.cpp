#include "server/state/error_notes.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "alerts/errortext.h"
#include "server/state/thread_records.h"

namespace vesk::server {
namespace {

constexpr double kSameErrorMs = 15'000;

double NowMs() {
  using namespace std::chrono;
  return static_cast<double>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

bool ServiceItem(const transcript::Item& it) {
  return it.ID.find(".sh") != std::string::npos || it.ID.find(".err") != std::string::npos;
}

const transcript::Item* LastNonShellItem(const std::vector<transcript::Item>& items) {
  for (auto it = items.rbegin(); it != items.rend(); ++it)
    if (!ServiceItem(*it)) return &*it;
  return nullptr;
}

// Whether a page item is the agent's copy of the note.
bool HasNearbyDiskError(const std::vector<transcript::Item>& page, const RuntimeErrorNote& n) {
  for (const transcript::Item& it : page) {
    if (!IsDiskErrorNoteItem(it)) continue;
    if (auto off = ItemByteOffset(it); off && n.Anchor > 0 && std::llabs(*off - n.Anchor) <= 1) return true;
    if (it.Time > 0 && n.At > 0 && std::fabs(it.Time - n.At) <= kSameErrorMs) return true;
  }
  return false;
}

}  // namespace

transcript::Item RuntimeErrorNote::ToItem() const {
  transcript::Item it;
  it.ID = fmt::format("{}.err{}", Anchor, Seq);
  it.Time = At;
  it.Kind = "note";
  it.Text = Text;
  it.Error = true;
  return it;
}

bool IsDiskErrorNoteItem(const transcript::Item& it) {
  return it.Kind == "note" && it.Error && *it.Error && !ServiceItem(it);
}

std::optional<int64_t> ItemByteOffset(const transcript::Item& it) {
  std::string_view head = std::string_view(it.ID).substr(0, it.ID.find('.'));
  if (head.empty() || head.size() > 18 || !std::all_of(head.begin(), head.end(), [](char c) {
        return c >= '0' && c <= '9';
      }))
    return std::nullopt;
  return std::stoll(std::string(head));
}

void ErrorNoteStore::SyncRow(std::string_view session, const Row* row, int64_t anchor,
                             const std::vector<transcript::Item>& items) {
  if (session.empty()) return;
  const std::string stopped = row ? std::string(jsx::Trim(row->stopped)) : std::string();
  const bool isStopped = row && row->live && row->status == "idle" && !stopped.empty();
  std::lock_guard lock(mu_);
  if (!isStopped) {
    if (auto it = m_.find(session); it != m_.end()) it->second.active = false;
    return;
  }
  State& st = m_[std::string(session)];
  auto account = [&] {
    st.active = true;
    st.lastStopped = stopped;
    st.lastAnchor = anchor;
    st.lastStoppedSeq = row->stoppedSeq;
  };
  const transcript::Item* last = LastNonShellItem(items);
  if (last && IsDiskErrorNoteItem(*last)) {
    account();
    if (!st.notes.empty() && st.notes.back().Text == stopped &&
        (last->Time == 0 || std::fabs(last->Time - st.notes.back().At) <= kSameErrorMs))
      st.notes.pop_back();
    return;
  }
  if (st.active && st.lastStopped == stopped && st.lastAnchor == anchor && st.lastStoppedSeq == row->stoppedSeq)
    return;
  double at = row->at > 0 ? row->at : NowMs();
  if (last && last->Time > 0 && at <= last->Time) at = last->Time + 1;
  if (!st.notes.empty() && at <= st.notes.back().At) at = st.notes.back().At + 1;
  st.notes.push_back({.Seq = ++st.nextSeq, .Anchor = anchor, .Text = stopped, .At = at});
  if (st.notes.size() > kKeep) st.notes.erase(st.notes.begin(), st.notes.end() - kKeep);
  account();
}

void ErrorNoteStore::PruneRecoveredAfter(std::string_view session, int64_t readOffset,
                                         const std::vector<transcript::Item>& items) {
  if (session.empty() || items.empty()) return;
  std::optional<double> t;
  for (const transcript::Item& it : items) {
    if (it.Wake || it.Idle || it.Kind == "user" || it.Kind == "peer" || it.Kind == "queued" ||
        it.Kind == "divider" || it.Kind == "dequeued")
      return;
    if (transcript::IsModelProgressItem(it)) {
      t = it.Time;
      break;
    }
  }
  if (!t) return;
  std::lock_guard lock(mu_);
  auto s = m_.find(session);
  if (s == m_.end()) return;
  auto& notes = s->second.notes;
  while (!notes.empty()) {
    const RuntimeErrorNote& n = notes.back();
    bool match = readOffset > 0 ? n.Anchor == readOffset : n.Anchor <= 0 && (*t <= 0 || *t >= n.At);
    if (!match) break;
    notes.pop_back();
    s->second.active = false;
  }
}

std::vector<RuntimeErrorNote> ErrorNoteStore::List(std::string_view session) {
  if (session.empty()) return {};
  std::lock_guard lock(mu_);
  auto it = m_.find(session);
  return it == m_.end() ? std::vector<RuntimeErrorNote>{} : it->second.notes;
}

std::pair<std::vector<transcript::Item>, int64_t> ErrorNoteStore::After(std::string_view session, int64_t cursor) {
  return ItemsAfter(List(session), cursor);
}

std::pair<std::vector<transcript::Item>, int64_t> ErrorNoteStore::AfterAnchor(std::string_view session,
                                                                               int64_t anchor) {
  return ItemsFromAnchor(List(session), anchor);
}

transcript::Page ErrorNoteStore::MergePage(std::string_view session, transcript::Page page, int64_t before) {
  const bool latest = before < 0;
  std::vector<RuntimeErrorNote> notes = List(session);
  if (notes.empty() || FillEmptyPage(page, notes, latest)) return page;
  const bool byOffset = std::any_of(page.Items.begin(), page.Items.end(),
                                    [](const transcript::Item& it) { return ItemByteOffset(it).has_value(); });
  const auto [minT, maxT] = TimeSpan(page.Items);
  std::vector<RuntimeErrorNote> kept;
  for (const RuntimeErrorNote& n : notes) {
    bool drop;
    if (byOffset && n.Anchor > 0)
      drop = (page.Start > 0 && n.Anchor < page.Start) || (!latest && page.End > 0 && n.Anchor > page.End);
    else
      drop = (page.Start > 0 && minT > 0 && minT > n.At) || (!latest && maxT > 0 && n.At > maxT);
    if (!drop && !HasNearbyDiskError(page.Items, n)) kept.push_back(n);
  }
  if (kept.empty()) return page;
  auto before_ = [](const RuntimeErrorNote& n, const transcript::Item& it) {
    if (auto off = ItemByteOffset(it); off && n.Anchor > 0) return *off >= n.Anchor;
    return it.Time > 0 && n.At > 0 && it.Time > n.At;
  };
  std::vector<transcript::Item> merged;
  merged.reserve(page.Items.size() + kept.size());
  size_t next = 0;
  for (transcript::Item& it : page.Items) {
    while (next < kept.size() && before_(kept[next], it)) merged.push_back(kept[next++].ToItem());
    merged.push_back(std::move(it));
  }
  for (; next < kept.size(); ++next) merged.push_back(kept[next].ToItem());
  transcript::Cleaned cleaned = transcript::CleanTurnErrorNotesWithDropped(merged);
  if (cleaned.dropped && !cleaned.dropped->empty()) DropIDs(session, *cleaned.dropped);
  page.Items = cleaned.changed ? std::move(cleaned.items) : std::move(merged);
  page.Missing = false;
  return page;
}

void ErrorNoteStore::DropIDs(std::string_view session, const std::set<std::string>& ids) {
  std::lock_guard lock(mu_);
  auto s = m_.find(session);
  if (s == m_.end()) return;
  std::erase_if(s->second.notes, [&](const RuntimeErrorNote& n) { return ids.contains(n.ToItem().ID); });
  if (s->second.notes.empty()) s->second.active = false;
}

std::vector<transcript::Item> LocalizeErrorNoteItems(std::vector<transcript::Item> items) {
  for (transcript::Item& it : items) {
    if (!IsDiskErrorNoteItem(it)) continue;
    std::string text(jsx::Trim(it.Text.value_or("")));
    if (text.empty() || text.starts_with("API Error:") || text.starts_with("You've hit your ")) continue;
    std::string local = alerts::ErrorText(text);
    if (!local.empty() && local != text) it.Text = local;
  }
  return transcript::CleanTurnErrorNotes(std::move(items));
}

}  // namespace vesk::server
