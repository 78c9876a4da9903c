// Random bytes from the kernel's generator.
#pragma once

#include <span>

#include "base/error.h"

namespace vesk {

// Fills `out` whole from getrandom(2), read again after an interruption or a
// short read; it fails only when the kernel refuses.
Status SystemRandom(std::span<unsigned char> out);

}  // namespace vesk
