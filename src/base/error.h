// Errors are values: every operation returns Result<T> (Result<void> when there is no value) and
// nothing is thrown across module boundaries. A Failure carries the complete user-facing message,
// an optional wrapped cause (kept so callers can look inside), and an optional typed payload that
// Find<T>() locates anywhere along the cause chain.
#pragma once

#include <any>
#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace corvane {

class Failure {
 public:
  Failure() = default;
  explicit Failure(std::string message) : message_(std::move(message)) {}

  // An error whose message is `text` followed by the cause's message, keeping the cause.
  static Failure Wrap(std::string text, Failure cause) {
    Failure e(std::move(text) + cause.message());
    e.cause_ = std::make_shared<const Failure>(std::move(cause));
    return e;
  }

  // An error with its own complete message that keeps `cause` to be found by callers.
  Failure(std::string message, Failure cause) : message_(std::move(message)) {
    cause_ = std::make_shared<const Failure>(std::move(cause));
  }

  // An error with a typed payload (for instance the account API error record).
  template <class T>
  static Failure WithPayload(std::string message, T payload) {
    Failure e(std::move(message));
    e.payload_ = std::make_shared<const std::any>(std::move(payload));
    return e;
  }

  const std::string& message() const { return message_; }
  const Failure* cause() const { return cause_.get(); }

  // The first payload of type T in this error or any error it wraps, or nullptr.
  template <class T>
  const T* Find() const {
    for (const Failure* e = this; e != nullptr; e = e->cause()) {
      if (e->payload_) {
        if (const T* p = std::any_cast<T>(e->payload_.get())) return p;
      }
    }
    return nullptr;
  }

 private:
  std::string message_;
  std::shared_ptr<const Failure> cause_;
  std::shared_ptr<const std::any> payload_;
};

template <class T>
using Result = std::expected<T, Failure>;

inline std::unexpected<Failure> Fail(std::string message) {
  return std::unexpected<Failure>(Failure(std::move(message)));
}
inline std::unexpected<Failure> Fail(Failure error) {
  return std::unexpected<Failure>(std::move(error));
}

// The payload of errors that come from a system call, so "does not exist" can be told apart.
struct SystemError {
  int code = 0;
};

// The payload of an error that ends the program with this exit status instead of 1.
struct ExitStatus {
  int code = 1;
};

// An error "<op> <path>: <strerror>" with the errno as payload.
Failure ErrnoError(int code, std::string_view op, std::string_view path);
// True when the error (or one it wraps) is a system error with code ENOENT.
bool IsNotExist(const Failure& error);

}  // namespace corvane

// Evaluates a Result expression and returns its error from the enclosing function.
#define CORVANE_TRY(expr)                                                          \
  do {                                                                             \
    auto&& corvane_try_result_ = (expr);                                           \
    if (!corvane_try_result_) return ::corvane::Fail(corvane_try_result_.error()); \
  } while (0)

#define CORVANE_CONCAT_INNER_(a, b) a##b
#define CORVANE_CONCAT_(a, b) CORVANE_CONCAT_INNER_(a, b)

// `CORVANE_ASSIGN_OR_RETURN(auto value, expr);` evaluates a Result expression, returns its error
// from the enclosing function, or else declares `value` holding the result's value (moved out).
#define CORVANE_ASSIGN_OR_RETURN(declaration, expr) \
  CORVANE_ASSIGN_OR_RETURN_IMPL_(CORVANE_CONCAT_(corvane_result_, __LINE__), declaration, expr)
#define CORVANE_ASSIGN_OR_RETURN_IMPL_(result, declaration, expr) \
  auto result = (expr);                                           \
  if (!result) return ::corvane::Fail(std::move(result).error()); \
  declaration = std::move(*result)
