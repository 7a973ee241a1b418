/*
 * Builds system-call failures whose message reads "<op> <path>: <strerror>", keeping the errno as
 * a SystemError payload that IsNotExist checks for ENOENT.
 */
#include "base/error.h"

#include <cerrno>
#include <cstring>

#include "base/text.h"

namespace corvane {

Failure ErrnoError(int code, std::string_view op, std::string_view path) {
  std::string text(op);
  // An empty path gives "<op>: <strerror>" with no stray space.
  if (!path.empty()) {
    text += ' ';
    text += path;
  }
  text += ": ";
  text += text::PlatformText(std::strerror(code));
  return Failure::WithPayload(std::move(text), SystemError{code});
}

bool IsNotExist(const Failure& error) {
  const SystemError* e = error.Find<SystemError>();
  return e != nullptr && e->code == ENOENT;
}

}  // namespace corvane
