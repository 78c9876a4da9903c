// File copying that the installer and the import share. Internal to the
// package.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/error.h"

namespace vesk::agy {

// Copies the bytes of `from` (never through a link) into `to`, created or
// truncated with exactly `mode`; a close failure of `to` is an error.
[[nodiscard]] Status copyFileBytes(const std::string& from, const std::string& to, mode_t mode);

}  // namespace vesk::agy
