// The error the account service gives: a response that arrived but was not the success the
// caller asked for. It travels as the payload of a corvane Error, so callers find it inside
// wrapped errors with Find<api::Error>().
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace corvane::api {

// A response of the service that is not an accepted result, with the message for the user.
struct Error {
  // The complete message for the user. (The record's message; C++ does not allow a member
  // function named after its class.)
  std::string Message;
  // The HTTP status of the response.
  int StatusCode = 0;
  // The envelope's `code`; 0 when the envelope was not read.
  std::int64_t APICode = 0;
  // The whole response body exactly as received.
  std::string ResponseContent;

  // The message for the user.
  const std::string& message() const { return Message; }
  // True when the service refused the session: HTTP status or API code 401 or 403.
  bool IsAuthorizationFailure() const;
};

// The error for a response whose status is not 2xx and whose body is empty:
// "请求失败（HTTP <status>）。".
Error newHTTPError(int status, std::string body);

// Wraps the record as a corvane Error whose message is the record's Message.
Failure AsError(Error error);

}  // namespace corvane::api
