#include "server/sessions/rename.h"

#include "base/log.h"
#include "hooks/tracker.h"
#include "jsx/jsx.h"
#include "server/state/registry.h"
#include "server/state/overview.h"
#include "server/core/routes.h"
#include "server/sessions/part.h"

namespace vesk::server {

CleanedTitle CleanTitle(std::string_view text) {
  std::string mapped;
  mapped.reserve(text.size());
  for (char ch : text) {
    const auto u = static_cast<unsigned char>(ch);
    if (ch == '\r' || ch == '\n' || ch == '\t') mapped += ' ';
    else if (u < 0x20 || u == 0x7f) continue;
    else mapped += ch;
  }
  std::string title(jsx::Trim(mapped));
  if (title.empty()) return {.problem = "会话名不能为空"};
  size_t units = 0;
  for (unsigned char u : title) {
    if ((u & 0xC0) == 0x80) continue;  // continuation byte
    units += u >= 0xF0 ? 2 : 1;        // four-byte forms lie above U+FFFF
  }
  if (units > 60) return {.problem = "会话名不能超过 60 个字"};
  return {.title = std::move(title)};
}

void RenameSessionAPI(SessionsPart& s, ReqCtx& c) {
  constexpr std::string_view kNoSession = "会话不存在";
  if (!ValidSessionID(s, c.sid)) return c.x.Fail(404, kNoSession);
  CleanedTitle clean = CleanTitle(c.str("title"));
  if (!clean.problem.empty()) return c.x.Fail(400, clean.problem);
  Invalidate(s);
  (void)LoadOverview(s, false);  // full data only

  bool found = false, archived = false;
  std::string oldTitle, agentKind, workspace;
  Status saved = s.list->Update([&](sessions::Entries& m) {
    auto it = m.find(c.sid);
    if (it == m.end()) return false;
    found = true;
    sessions::Entry& e = it->second;
    if (e.archived > 0) {
      archived = true;
      return false;
    }
    oldTitle = e.title;
    agentKind = e.agent;
    workspace = e.workspace;
    if (!e.customTitle) e.sourceTitle = e.title;
    e.title = clean.title;
    e.customTitle = true;
    return true;
  });
  if (!found) return c.x.Fail(404, kNoSession);
  if (archived) return c.x.Fail(409, "会话已归档，恢复后再重命名");
  if (!saved) return c.x.Fail(500, "无法保存会话名：" + saved.error().message);
  if (agent::Provider* p = ProviderNamed(s, agentKind))
    if (Status st = p->SyncTitle(c.sid, workspace, clean.title); !st)
      Log("同步写入会话标题失败：" + st.error().message);
  PublishOverview(s);
  s.hooks->Poke();
  c.x.Send(200, jsx::Obj({{"ok", true}, {"session", c.sid}, {"title", clean.title}, {"oldTitle", oldTitle}}));
}

}  // namespace vesk::server
