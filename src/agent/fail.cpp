#include "agent/fail.h"

namespace vesk::agent {

Fail NewFail(int code, std::string msg) {
  Fail f;
  f.Code = code;
  f.Msg = std::move(msg);
  return f;
}

ErrorReply ReplyOf(const Fail& f) {
  ErrorReply r;
  r.status = f.HTTPStatus();
  if (f.Extra.empty()) {
    r.body = jsx::Obj({{"error", f.Msg}});
    return r;
  }
  r.body = f.Extra.Clone();
  if (!f.Msg.empty()) r.body->Set("error", f.Msg);
  return r;
}

std::string MissingWorkspaceMsg(std::string_view workspace) {
  std::string_view path = jsx::Trim(workspace);
  if (!path.empty()) {
    // The last element; trailing separators do not make an empty one.
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    size_t slash = path.rfind('/');
    std::string_view last = jsx::Trim(slash == std::string_view::npos ? path : path.substr(slash + 1));
    if (!last.empty() && last != "." && last != "\\" && last != "/") {
      return fmt::format("会话所在文件夹已不存在（{}），历史对话仍可查看或归档", last);
    }
  }
  return "会话所在文件夹已不存在，历史对话仍可查看或归档";
}

std::string ArchiveReason(bool live, std::string_view status, bool compacting) {
  if (!live) return {};
  if (status == "waiting") return "待确认，请先处理确认项";
  if (compacting) return "压缩中，请等待压缩完成后再归档";
  if (status == "busy") return "进行中，请等待回复完成后再归档";
  return {};
}

MaybeFail ArchiveBlock(bool live, std::string_view status, bool compacting) {
  std::string why = ArchiveReason(live, status, compacting);
  if (why.empty()) return std::nullopt;
  return NewFail(409, "会话" + why);
}

bool ValidSessionID(std::string_view id) {
  if (id.size() < 8 || id.size() > 64) return false;
  for (char c : id) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace vesk::agent
