#include "base/error.h"

#include <cerrno>
#include <cstring>

namespace corvane {

Error ErrnoError(int code, std::string_view op, std::string_view path) {
  std::string text(op);
  if (!path.empty()) {
    text += ' ';
    text += path;
  }
  text += ": ";
  std::string reason = std::strerror(code);
  // Platform texts read in lower case, as in "open x: no such file or directory".
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] = char(reason[0] - 'A' + 'a');
  text += reason;
  return Error::WithPayload(std::move(text), SystemError{code});
}

bool IsNotExist(const Error& error) {
  const SystemError* e = error.Find<SystemError>();
  return e != nullptr && e->code == ENOENT;
}

}  // namespace corvane
