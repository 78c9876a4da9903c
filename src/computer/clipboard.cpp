// The controlled computer's clipboard as text, for a person at a paired
// device and for agents: a password on it is never given to an agent, and
// text is capped at 256 KB either way.
#include <fmt/format.h>

#include "computer/manager.h"

namespace vesk::computer {
namespace {

constexpr std::string_view kClipboardUnavailable = "电脑剪贴板暂时不可用，请稍后重试";

// Both keys come from the same flag, so the boolean and the string cannot disagree. SetClipboard
// writes the same pair inline, so a change here belongs there too.
jsx::ObjectPtr actorParams(bool isAgent) {
  return jsx::Obj({{"isAgent", isAgent}, {"actor", isAgent ? "agent" : "human"}});
}

bool isContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// The length of the UTF-8 character at `s[i]`, 0 when the bytes there are
// not one.
size_t charLength(std::string_view s, size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  size_t n = 0;
  // The smallest code point that needs n bytes. It rejects overlong forms: C0 80 decodes to 0,
  // which is below 0x80.
  uint32_t min = 0;
  if (b < 0x80) return 1;
  if ((b & 0xE0) == 0xC0) {
    n = 2;
    min = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    n = 3;
    min = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    n = 4;
    min = 0x10000;
  } else {
    return 0;
  }
  // Must come before the loop, which reads s[i + k] without a check of its own.
  if (i + n > s.size()) return 0;
  // Keeps the lead byte's payload bits. For E4 BD A0, n is 3, the mask is 0x0F, and the loop
  // builds 4, 0x13D, then 0x4F60.
  uint32_t cp = b & (0xFF >> (n + 1));
  for (size_t k = 1; k < n; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if (!isContinuation(c)) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

bool validUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const size_t n = charLength(s, i);
    // A zero length must end the loop, since i would never advance.
    if (n == 0) return false;
    i += n;
  }
  return true;
}

HelperResult<computerapi::ClipboardResult> clipboardOf(const jsx::Value& reply) {
  computerapi::ClipboardResult r;
  // An absent reply is not an error: it gives a default result, and the callers fill in the
  // fields.
  if (!reply.IsAbsent()) {
    if (auto st = computerapi::FromJSON(reply, r); !st) return std::unexpected(std::move(st).error());
  }
  return r;
}

}  // namespace

std::string truncateUTF8Bytes(std::string_view text, int64_t limit) {
  if (limit <= 0) return "";
  const auto cap = static_cast<size_t>(limit);
  if (text.size() <= cap) return std::string(text);
  // text[cut] is in range because the text is longer than the cap. If that byte continues a
  // character, the cut falls inside it and moves back to its lead byte.
  size_t cut = cap;
  while (cut > 0 && isContinuation(static_cast<unsigned char>(text[cut]))) --cut;
  if (cut == 0) return "";
  if (validUTF8(text.substr(0, cut))) return std::string(text.substr(0, cut));
  // Invalid bytes before the cut: walk the characters, a bad byte counting
  // as one, and stop before the last one that starts at or before the cap.
  size_t i = 0;
  size_t lastStart = 0;
  while (i < text.size() && i <= cap) {
    // For "a\xFF" "bc" and a 3-byte character with a cap of 5, characters start at 0, 1, 2, 3 and
    // 4, so 4 bytes are kept.
    lastStart = i;
    const size_t n = charLength(text, i);
    i += n == 0 ? 1 : n;
  }
  return std::string(text.substr(0, lastStart));
}

HelperResult<computerapi::ClipboardResult> Manager::GetClipboard(const Scope& scope, bool isAgent) {
  if (isClosed()) return std::unexpected(Error(Code::kUnavailable, std::string(kClipboardUnavailable)));
  auto c = ensureClient(scope, true);
  if (!c) return std::unexpected(std::move(c).error());
  auto reply = c->client->call(scope, c->token, "clipboard.get", actorParams(isAgent));
  if (!reply) return std::unexpected(std::move(reply).error());
  auto r = clipboardOf(*reply);
  if (!r) return r;
  r->OK = true;
  r->Action = "get";
  // Checked before any text is returned. An agent gets an error, while a person gets a successful
  // result that still says concealed but holds no text or sizes.
  if (r->Concealed) {
    if (isAgent) {
      return std::unexpected(
          HostError{.Code = "concealed_clipboard", .Message = "剪贴板当前包含受保护的密码内容，禁止 AI 读取"});
    }
    r->Text.clear();
    r->Bytes = 0;
    r->TotalBytes = 0;
    r->Truncated = false;
    return r;
  }
  const auto length = static_cast<int64_t>(r->Text.size());
  if (length > computerapi::kClipboardCap) {
    // Runs before the cut, while the full length is still known. A larger total from the helper is
    // kept.
    if (r->TotalBytes < length) r->TotalBytes = length;
    r->Text = truncateUTF8Bytes(r->Text, computerapi::kClipboardCap);
    r->Truncated = true;
  }
  r->Bytes = static_cast<int64_t>(r->Text.size());
  // Zero means the helper gave no total, so the returned text counts as the whole.
  if (r->TotalBytes == 0) r->TotalBytes = r->Bytes;
  return r;
}

HelperResult<computerapi::ClipboardResult> Manager::SetClipboard(const Scope& scope, std::string_view text,
                                                                 bool isAgent) {
  if (isClosed()) return std::unexpected(Error(Code::kUnavailable, std::string(kClipboardUnavailable)));
  const auto length = static_cast<int64_t>(text.size());
  // Unlike a read, an oversized write is refused whole instead of cut, and before a client is
  // asked for.
  if (length > computerapi::kClipboardCap) {
    return std::unexpected(HostError{.Code = "clipboard_too_large",
                                     .Message = fmt::format("剪贴板文本超过 256 KB 上限（当前 {} 字节）", length)});
  }
  auto c = ensureClient(scope, true);
  if (!c) return std::unexpected(std::move(c).error());
  auto params = jsx::Obj({{"text", text}, {"isAgent", isAgent}, {"actor", isAgent ? "agent" : "human"}});
  auto reply = c->client->call(scope, c->token, "clipboard.set", params);
  if (!reply) return std::unexpected(std::move(reply).error());
  auto r = clipboardOf(*reply);
  if (!r) return r;
  r->OK = true;
  r->Action = "set";
  // The text is not echoed back. Both sizes come from the request, while the remaining fields stay
  // as the helper sent them.
  r->Text.clear();
  r->Bytes = length;
  r->TotalBytes = length;
  return r;
}

}  // namespace vesk::computer
