#include "base/error.h"

#include <cerrno>
#include <cstring>

#include "base/text.h"

namespace corvane {

Error ErrnoError(int code, std::string_view op, std::string_view path) {
  std::string text(op);
  if (!path.empty()) {
    text += ' ';
    text += path;
  }
  text += ": ";
  text += text::PlatformText(std::strerror(code));
  return Error::WithPayload(std::move(text), SystemError{code});
}

bool IsNotExist(const Error& error) {
  const SystemError* e = error.Find<SystemError>();
  return e != nullptr && e->code == ENOENT;
}

}  // namespace corvane
