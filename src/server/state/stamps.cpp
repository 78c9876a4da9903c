/*
 * Keeps tables of times by id, each backed by one JSON file, and serves the request that marks a
 * session seen. A table is read on first use and answered from memory after that. A change is made
 * in memory, the whole table is written out, and the change is undone if that fails. Get, SetAt
 * and Remove take the mutex and load first, as saving an unloaded table would drop the stamps on
 * disk.
 */
#include "server/state/stamps.h"

#include <algorithm>

#include "base/log.h"
#include "config/config.h"
#include "config/files.h"
#include "jsx/jsx.h"
#include "server/state/registry.h"
#include "server/state/overview.h"
#include "server/core/routes.h"
#include "server/state/part.h"
#include "sessions/order.h"

namespace vesk::server {

Stamps::Stamps(std::string file) : file_(std::move(file)) {}

void Stamps::loadLocked() {
  if (loaded_) return;
  // Set before the read, so a file that cannot be read is not tried again on each call.
  loaded_ = true;
  auto bytes = config::ReadFile(file_);
  if (!bytes) {
    // A missing file is an empty table; one that exists but cannot be read
    // must not be replaced by an empty table without a copy.
    if (bytes.error().code != Code::kNotFound) keepAside_ = true;
    return;
  }
  auto v = jsx::Decode(*bytes);
  const jsx::Object* o = v ? v->AsObject() : nullptr;
  if (!o) {
    keepAside_ = true;
    return;
  }
  for (const auto& [id, val] : o->entries()) {
    if (!jsx::IsNumber(val)) continue;
    m_[id] = jsx::Num(val);
  }
}

Status Stamps::saveLocked() {
  if (keepAside_) {
    // Writing over bytes that did not decode would lose them: keep them
    // beside the file first.
    TRY(config::KeepAside(file_));
    // Reached only when the copy was made; otherwise the flag stays set and the next save tries
    // the copy again before writing.
    keepAside_ = false;
  }
  jsx::Object o;
  for (const auto& [id, at] : m_) o.Set(id, at);
  std::string bytes = TRY(o.MarshalJSON());
  TRY(config::MakeDirs(config::DirOf(file_)));
  return config::WriteFile(file_, bytes);
}

double Stamps::Get(std::string_view id) {
  std::lock_guard lock(mu_);
  loadLocked();
  auto it = m_.find(id);
  return it == m_.end() ? 0 : it->second;
}

Status Stamps::Set(std::string_view id) { return SetAt(id, static_cast<double>(sessions::NowMillis())); }

Status Stamps::SetAt(std::string_view id, double ms) {
  // Written as !(ms > 0) to catch NaN too. 0 is what Get returns for a missing id, so it is not
  // stored.
  if (id.empty() || !(ms > 0)) return {};
  std::lock_guard lock(mu_);
  loadLocked();
  // try_emplace leaves an existing stamp alone, so `old` is the value to restore; a newly added id
  // is erased instead.
  auto [it, added] = m_.try_emplace(std::string(id), ms);
  const double old = it->second;
  it->second = ms;
  Status st = saveLocked();
  if (!st) {
    if (added) m_.erase(it);
    else it->second = old;
  }
  return st;
}

Status Stamps::Remove(const std::vector<std::string>& ids) {
  if (ids.empty()) return {};
  std::lock_guard lock(mu_);
  loadLocked();
  std::map<std::string, double, std::less<>> before;
  for (const std::string& id : ids)
    if (auto it = m_.find(id); it != m_.end()) before.insert(m_.extract(it));
  if (before.empty()) return {};
  Status st = saveLocked();
  // The extracted entries go back in, so the table again matches what was there before the call.
  if (!st) m_.merge(before);
  return st;
}

std::unique_ptr<Stamps> NewStamps(std::string_view name) {
  return std::make_unique<Stamps>(config::Home() + "/" + std::string(name));
}

Status MarkSeen(StatePart& s, std::string_view id) {
  if (id.empty()) return {};
  double at = static_cast<double>(sessions::NowMillis());
  // If the done stamp is ahead of the clock it wins: now 5000 and done 5200 store 5200.
  if (s.done) at = std::max(at, s.done->Get(id));
  Status st = s.seen ? s.seen->SetAt(id, at) : Status{};
  if (!st) return st;
  Invalidate(s);
  s.hooks->Poke();
  return st;
}

void LogStampFailure(const Status& st) {
  if (!st) Log("会话：保存会话标记失败：" + st.error().message);
}

void SeenAPI(StatePart& s, ReqCtx& c) {
  // Checked here because SetAt would store any id that is not empty.
  if (!ValidSessionID(s, c.sid)) return c.x.Fail(400, "会话不存在");
  if (Status st = MarkSeen(s, c.sid); !st) return c.x.Fail(500, std::string(kErrSaveSeen) + st.error().message);
  c.x.Send(200, jsx::Obj({{"ok", true}}));
}

}  // namespace vesk::server
