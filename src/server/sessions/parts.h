// A message the user sends: its plain text and the composer's parts (text
// interleaved with pictures and files) become the text the thread shows,
// with a picture marker in place of each picture, and the parts the agent
// receives. Files and folders are written into the text as escaped paths.
#pragma once

#include <string>
#include <string_view>

#include "jsx/jsx.h"
#include "server/sessions/sessions_api.h"

namespace vesk::server {

// Pure but for looking at the attachment paths on disk. The refusal texts:
// "附件过多", "附件的路径无效", "附件不存在：<name>", "消息不能为空", "内容过长".
BuiltMessage SendParts(const jsx::Value& parts, std::string_view text);

}  // namespace vesk::server
