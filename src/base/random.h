// Unpredictable values from the kernel's random source, for names and secrets.
#pragma once

#include <cstddef>
#include <string>

#include "base/error.h"

namespace corvane::random {

// `bytes` random bytes from getrandom(2), written as 2 × `bytes` lower-case hexadecimal digits.
// Fails only when the kernel cannot give them.
Result<std::string> RandomHex(std::size_t bytes);

}  // namespace corvane::random
