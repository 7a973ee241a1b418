/*
 * Builds and classifies the account API Error records that the client returns for responses that
 * are not accepted.
 */
#include "api/error.h"

#include <fmt/format.h>

#include <utility>

namespace corvane::api {

bool Error::IsAuthorizationFailure() const {
  return StatusCode == 401 || StatusCode == 403 || APICode == 401 || APICode == 403;
}

Error newHTTPError(int status, std::string body) {
  return Error{fmt::format("请求失败（HTTP {}）。", status), status, 0, std::move(body)};
}

// The message is copied out first because the record itself is moved into the payload within the
// same call.
Failure AsError(Error error) {
  std::string message = error.Message;
  return Failure::WithPayload(std::move(message), std::move(error));
}

}  // namespace corvane::api
