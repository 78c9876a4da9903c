#include "server/state/stamps.h"

#include <algorithm>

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

void Stamps::saveLocked() {
  if (keepAside_) {
    // Writing over bytes that did not decode would lose them: keep them
    // beside the file first, and keep the new value in memory only when
    // that fails.
    if (!config::KeepAside(file_)) return;
    keepAside_ = false;
  }
  jsx::Object o;
  for (const auto& [id, at] : m_) o.Set(id, at);
  auto bytes = o.MarshalJSON();
  if (!bytes) return;
  if (!config::MakeDirs(config::DirOf(file_))) return;
  (void)config::WriteFile(file_, *bytes);
}

double Stamps::Get(std::string_view id) {
  std::lock_guard lock(mu_);
  loadLocked();
  auto it = m_.find(id);
  return it == m_.end() ? 0 : it->second;
}

void Stamps::Set(std::string_view id) { SetAt(id, static_cast<double>(sessions::NowMillis())); }

void Stamps::SetAt(std::string_view id, double ms) {
  if (id.empty() || !(ms > 0)) return;
  std::lock_guard lock(mu_);
  loadLocked();
  m_[std::string(id)] = ms;
  saveLocked();
}

void Stamps::Remove(const std::vector<std::string>& ids) {
  if (ids.empty()) return;
  std::lock_guard lock(mu_);
  loadLocked();
  bool any = false;
  for (const std::string& id : ids) any |= m_.erase(id) > 0;
  if (any) saveLocked();
}

std::unique_ptr<Stamps> NewStamps(std::string_view name) {
  return std::make_unique<Stamps>(config::Home() + "/" + std::string(name));
}

void MarkSeen(StatePart& s, std::string_view id) {
  if (id.empty()) return;
  double at = static_cast<double>(sessions::NowMillis());
  if (s.done) at = std::max(at, s.done->Get(id));
  if (s.seen) s.seen->SetAt(id, at);
  Invalidate(s);
  s.hooks->Poke();
}

void SeenAPI(StatePart& s, ReqCtx& c) {
  if (!ValidSessionID(s, c.sid)) return c.x.Fail(400, "会话不存在");
  MarkSeen(s, c.sid);
  c.x.Send(200, jsx::Obj({{"ok", true}}));
}

}  // namespace vesk::server
