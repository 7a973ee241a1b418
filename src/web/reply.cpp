/*
 * Fills a Response with JSON: each body is the compact text plus a line feed, under a JSON content
 * type, and failures become {"error": message} bodies.
 */
#include "web/reply.h"

#include <string>

#include "app/service.h"

namespace corvane::web {

void writeJSON(Response& response, int status, const json::Value& value) {
  response.status = status;
  response.headers.Set("Content-Type", "application/json; charset=utf-8");
  response.body = json::Write(value);
  response.body += '\n';
}

void writeJSON(Response& response, int status, std::string json_text) {
  response.status = status;
  response.headers.Set("Content-Type", "application/json; charset=utf-8");
  response.body = std::move(json_text);
  response.body += '\n';
}

void writeError(Response& response, const Failure& error) {
  const std::string& message = error.message();
  // A not-signed-in failure gets 401; every other failure is reported as 400.
  const int status = app::IsNotSignedIn(error) ? 401 : 400;
  writeJSON(response, status, json::Object{{"error", message}});
}

void writeResult(Response& response, const Result<void>& result, const json::Value& reply) {
  if (!result) return writeError(response, result.error());
  writeJSON(response, 200, reply);
}

// On a mismatch the Allow field names the one accepted method and a 405 error is written; callers
// return when it gives false.
bool method(const Request& request, Response& response, std::string_view expected) {
  if (request.method == expected) return true;
  response.headers.Set("Allow", std::string(expected));
  writeJSON(response, 405, json::Object{{"error", "请求方法不支持"}});
  return false;
}

}  // namespace corvane::web
