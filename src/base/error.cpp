/*
 * Turns errno values into codes and messages, and recognises the no-space texts in a message.
 */
#include "base/error.h"

#include <cstring>

namespace vesk {

Error Error::FromErrno(std::string_view call, int err) {
  Code code = Code::kIO;
  switch (err) {
    case ENOENT: code = Code::kNotFound; break;
    case EEXIST: code = Code::kExists; break;
    case EACCES:
    case EPERM: code = Code::kPermission; break;
    case ETIMEDOUT: code = Code::kTimeout; break;
    case ENOSPC:
    case EDQUOT: code = Code::kNoSpace; break;
    // Other values, such as EIO, keep kIO.
    default: break;
  }
  return Error(code, fmt::format("{}: {}", call, std::strerror(err)));
}

bool Error::NamesNoSpace(std::string_view message) {
  // Compares text only, so strerror must word the cause as it did when the message was built.
  for (int err : {ENOSPC, EDQUOT})
    if (message.find(std::strerror(err)) != std::string_view::npos) return true;
  return false;
}

}  // namespace vesk
