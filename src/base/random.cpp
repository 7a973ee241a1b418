/*
 * Reads the requested number of bytes from getrandom(2) and spells each one as two lower-case hex
 * digits, high nibble first.
 */
#include "base/random.h"

#include <sys/random.h>

#include <cerrno>
#include <vector>

#include "base/files.h"
#include "base/text.h"

namespace corvane::random {

Result<std::string> RandomHex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  std::size_t filled = 0;
  // getrandom may fill fewer bytes than asked, so each pass resumes at the offset already reached.
  while (filled < bytes) {
    const ssize_t got =
        files::RetryOnEintr([&] { return ::getrandom(raw.data() + filled, bytes - filled, 0); });
    if (got < 0) return Fail(ErrnoError(errno, "getrandom", ""));
    filled += static_cast<std::size_t>(got);
  }
  std::string hex;
  hex.reserve(bytes * 2);
  for (unsigned char b : raw) {
    hex += text::kLowerHexDigits[b >> 4];
    hex += text::kLowerHexDigits[b & 0xf];
  }
  return hex;
}

}  // namespace corvane::random
