// Writing the console's JSON replies: every API answer is one compact JSON object and a line
// feed; a failure is {"error": <message>}.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"
#include "base/json.h"
#include "web/message.h"

namespace corvane::web {

// Answers `status` with `value` as compact JSON followed by one line feed.
void writeJSON(Response& response, int status, const json::Value& value);
// The same for a reply already written as compact JSON text.
void writeJSON(Response& response, int status, std::string json_text);

// Answers {"error": <message>}: 401 when the error asks the user to sign in, else 400.
void writeError(Response& response, const Failure& error);

// Answers the error when there is one, else 200 with `encode` of the value.
template <class T, class Encode>
void writeResult(Response& response, const Result<T>& result,
                 Encode encode) requires(!std::is_void_v<T>) {
  if (!result) return writeError(response, result.error());
  writeJSON(response, 200, encode(*result));
}

// Answers the error when there is one, else 200 with `reply`.
void writeResult(Response& response, const Result<void>& result, const json::Value& reply);

// True when the request uses `expected` (compared exactly; HEAD is not GET). Otherwise answers
// 405 with `Allow: <expected>` and returns false, and the handler stops.
bool method(const Request& request, Response& response, std::string_view expected);

}  // namespace corvane::web
