/*
 * Serves the compiled-in page files by name from a table that Open has checked contains
 * index.html. The handler keeps only a pointer to that table, so the table must outlive it. Serve
 * maps the path to a file and answers 404 when nothing matches before it checks the method, so a
 * POST to an unknown path gets 404, not 405.
 */
#include "web/static_handler.h"

#include <optional>
#include <string>
#include <string_view>

namespace corvane::web {
namespace {

constexpr std::string_view kIndex = "index.html";

// The extension runs from the last dot and is compared case-sensitively: "app.min.js" is
// JavaScript, while "README" and "page.HTML" are octet-stream.
std::string_view ContentType(std::string_view name) {
  const auto dot = name.rfind('.');
  const std::string_view ext = dot == std::string_view::npos ? "" : name.substr(dot);
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".js") return "text/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  return "application/octet-stream";
}

const EmbeddedFile* FindFile(const std::vector<EmbeddedFile>& files, std::string_view name) {
  for (const auto& file : files) {
    if (file.name == name) return &file;
  }
  return nullptr;
}

}  // namespace

Result<StaticHandler> StaticHandler::Open(const std::vector<EmbeddedFile>& files) {
  if (FindFile(files, kIndex) == nullptr)
    return Fail("open static/index.html: file does not exist");
  return StaticHandler(&files);
}

void StaticHandler::Serve(const Request& request, Response& response) const {
  const std::optional<std::string> path = RequestPath(request.target);
  const EmbeddedFile* file = nullptr;
  // Only single-segment names are looked up: "/app.js" finds app.js, while "/a/b.js" and
  // "/index.html" find nothing.
  if (path && *path == "/") {
    file = FindFile(*files_, kIndex);
  } else if (path && path->size() > 1 && path->find('/', 1) == std::string::npos &&
             path->substr(1) != kIndex) {
    // The page itself lives at "/" only.
    file = FindFile(*files_, std::string_view(*path).substr(1));
  }
  if (file == nullptr) {
    response.status = 404;
    response.headers.Set("Content-Type", "text/plain; charset=utf-8");
    response.body = "404 page not found\n";
    return;
  }
  if (request.method != "GET" && request.method != "HEAD") {
    response.status = 405;
    response.headers.Set("Allow", "GET, HEAD");
    response.headers.Set("Content-Type", "text/plain; charset=utf-8");
    response.body = "405 method not allowed\n";
    return;
  }
  response.status = 200;
  response.headers.Set("Content-Type", std::string(ContentType(file->name)));
  response.body = std::string(file->data);
}

}  // namespace corvane::web
