// Message parts, content blocks and the queue operations of the service.
#include <sys/stat.h>

#include <algorithm>

#include <openssl/evp.h>

#include "acpruntime/runtime.h"
#include "base/strings.h"
#include "config/files.h"
#include "files/files.h"

namespace vesk::acpruntime {

namespace {

// Trailing slashes are dropped first, so "/a/b/" gives "b" and not an empty name.
std::string lastElement(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// The image's size, or the refusal of a missing or too large file.
RtResult<int64_t> checkImage(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return std::unexpected(RuntimeError::Fail(400, "图片不存在：" + lastElement(path)));
  }
  // A file of exactly the limit still passes.
  if (st.st_size > kMaxImageBytes)
    return std::unexpected(RuntimeError::Fail(413, "图片不能超过 30 MB"));
  return static_cast<int64_t>(st.st_size);
}

bool blank(std::string_view text) { return jsx::Trim(text).empty(); }

std::string base64(std::string_view bytes) {
  // Four characters per started group of three bytes, plus one for the terminating NUL that
  // EVP_EncodeBlock writes: 2 bytes need 4 * 1 + 1 = 5.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  // The returned length leaves out the NUL, so this cuts it off.
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

}  // namespace

// No parts at all is accepted, because the message is then its plain text. Otherwise one image or
// one non-blank text is enough, and the first bad image refuses the whole message.
RtStatus ValidateParts(const std::vector<agent::Part>& parts) {
  if (parts.empty()) return {};
  bool content = false;
  for (const agent::Part& p : parts) {
    if (!p.Image.empty()) {
      TRY(checkImage(p.Image));
      content = true;
    } else if (!blank(p.Text)) {
      content = true;
    }
  }
  if (!content) return std::unexpected(RuntimeError::Fail(400, "消息不能为空"));
  return {};
}

RtResult<std::vector<acp::ContentBlock>> BuildContentBlocks(const std::string& text,
                                                            const std::vector<agent::Part>& parts) {
  // The text argument counts only here; once there are parts, it is ignored in favour of theirs.
  if (parts.empty()) return std::vector<acp::ContentBlock>{{.type = "text", .text = text}};
  std::vector<acp::ContentBlock> out;
  for (const agent::Part& p : parts) {
    if (p.Image.empty()) {
      // Blank parts are left out, but text that is kept goes out with its spaces.
      if (!blank(p.Text)) out.push_back({.type = "text", .text = p.Text});
      continue;
    }
    // Checked again at launch, since a queued message's file may have been deleted or have grown
    // while it waited.
    TRY(checkImage(p.Image));
    // A stream would read a folder as an empty picture: the read must fail.
    auto read = config::ReadFile(p.Image);
    if (!read)
      return std::unexpected(RuntimeError::Fail(500, "读取图片失败：" + read.error().message));
    const std::string bytes = std::move(*read);
    std::string mime = files::DetectImageMIME(bytes, p.Image);
    if (mime.empty()) mime = "image/png";
    out.push_back({.type = "image", .data = base64(bytes), .mimeType = mime});
  }
  // Reached when the parts were nothing but blank text.
  if (out.empty()) return std::unexpected(RuntimeError::Fail(400, "消息不能为空"));
  return out;
}

// Returns copies made under the lock; a session that is not open gives an empty state.
agent::QueueState Runtime::QueueState(std::string_view id) {
  SessionPtr s = Get(id);
  if (!s) return {};
  std::lock_guard lock(s->mu);
  return {s->queue.items, s->queue.dispatched};
}

RtResult<agent::QueuedMsg> Runtime::Unqueue(std::string_view id, std::string_view msgID,
                                            std::string_view text) {
  SessionPtr s = Get(id);
  if (!s) return std::unexpected(RuntimeError::Fail(409, "会话未打开"));
  std::pair<agent::QueuedMsg, bool> removed;
  {
    std::lock_guard lock(s->mu);
    removed = s->queue.Remove(msgID, text);
  }
  // Listeners are told only after a real removal, and once the lock has been released.
  if (!removed.second) return std::unexpected(RuntimeError::Fail(409, "已读到，无法撤回"));
  Notify();
  return removed.first;
}

// Launches a queued message ahead of its turn, even while another is running. The lock is dropped
// to read images, so the session and the message are both looked up again afterwards.
RtStatus Runtime::SendNow(std::string_view id, std::string_view msgID, std::string_view text) {
  SessionPtr s = Get(id);
  if (!s) return std::unexpected(RuntimeError::Fail(409, "会话未打开"));
  std::unique_lock lock(s->mu);
  auto check = [&]() -> RtStatus {
    if (s->closing) return std::unexpected(RuntimeError::Fail(409, "会话已关闭"));
    if (s->status == "waiting" || s->requestOpenLocked()) {
      return std::unexpected(RuntimeError::Fail(409, "会话待确认，请先处理确认项"));
    }
    return {};
  };
  TRY(check());
  const int at = s->queue.FindIndex(msgID, text);
  if (at < 0) {
    // A message already sent counts as success, so a repeated click does no harm. This needs an
    // id, as text alone cannot be looked up here.
    if (!msgID.empty() && s->queue.WasDispatched(msgID)) return {};
    return std::unexpected(RuntimeError::Fail(409, "已读到"));
  }
  // A copy, not a reference, because the queue may change while unlocked.
  const agent::QueuedMsg copy = s->queue.items[at];
  lock.unlock();
  auto blocks = BuildContentBlocks(copy.Text, copy.Parts);
  if (!blocks) return std::unexpected(blocks.error());
  const int64_t base = beforePromptLaunch(s->ID());
  lock.lock();
  TRY(check());
  auto& items = s->queue.items;
  // Searched by id, since the index found earlier may now point at another message.
  auto it = std::ranges::find(items, copy.ID, &agent::QueuedMsg::ID);
  if (it != items.end()) {
    agent::QueuedMsg msg = std::move(*it);
    items.erase(it);
    launchPromptLocked(s, lock, std::move(*blocks), std::move(msg), base, nullptr);
    return {};
  }
  // It left the queue while unlocked: sent by someone else is success, taken back is refused.
  if (s->queue.WasDispatched(copy.ID) || (!msgID.empty() && s->queue.WasDispatched(msgID)))
    return {};
  return std::unexpected(RuntimeError::Fail(409, "已读到"));
}

}  // namespace vesk::acpruntime
