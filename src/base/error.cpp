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
    default: break;
  }
  return Error(code, fmt::format("{}: {}", call, std::strerror(err)));
}

}  // namespace vesk
