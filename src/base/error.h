// Errors are values: every operation returns Result<T> (or Status) and nothing is thrown across
// module boundaries. An Error carries the complete user-facing message, an optional wrapped
// cause (kept so callers can look inside), and an optional typed payload that Find<T>() locates
// anywhere along the cause chain.
#pragma once

#include <any>
#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace corvane {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  // An error whose message is `text` followed by the cause's message, keeping the cause.
  static Error Wrap(std::string text, Error cause) {
    Error e(std::move(text) + cause.message());
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    return e;
  }

  // An error with its own complete message that keeps `cause` to be found by callers.
  Error(std::string message, Error cause) : message_(std::move(message)) {
    cause_ = std::make_shared<const Error>(std::move(cause));
  }

  // An error with a typed payload (for instance the account API error record).
  template <class T>
  static Error WithPayload(std::string message, T payload) {
    Error e(std::move(message));
    e.payload_ = std::make_shared<const std::any>(std::move(payload));
    return e;
  }

  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }

  // The first payload of type T in this error or any error it wraps, or nullptr.
  template <class T>
  const T* Find() const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (e->payload_) {
        if (const T* p = std::any_cast<T>(e->payload_.get())) return p;
      }
    }
    return nullptr;
  }

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
  std::shared_ptr<const std::any> payload_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> Fail(Error error) { return std::unexpected<Error>(std::move(error)); }

// The payload of errors that come from a system call, so "does not exist" can be told apart.
struct SystemError {
  int code = 0;
};

// The payload of an error that ends the program with this exit status instead of 1.
struct ExitStatus {
  int code = 1;
};

// An error "<op> <path>: <strerror>" with the errno as payload.
Error ErrnoError(int code, std::string_view op, std::string_view path);
// True when the error (or one it wraps) is a system error with code ENOENT.
bool IsNotExist(const Error& error);

}  // namespace corvane

// Evaluates a Result/Status expression and returns its error from the enclosing function.
#define CORVANE_TRY(expr)                                                          \
  do {                                                                             \
    auto&& corvane_try_result_ = (expr);                                           \
    if (!corvane_try_result_) return std::unexpected(corvane_try_result_.error()); \
  } while (0)
