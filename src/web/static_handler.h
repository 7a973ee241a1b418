// Serving the compiled-in page files: "/" is index.html and "/<name>" any other file, to GET
// and HEAD (405 for any other method); every other path is 404.
#pragma once

#include <vector>

#include "base/error.h"
#include "web/message.h"
#include "web/static_files.h"

namespace corvane::web {

class StaticHandler {
 public:
  // A handler over `files`; fails when they hold no index.html to serve at "/".
  static Result<StaticHandler> Open(const std::vector<EmbeddedFile>& files);

  // Answers the file the request's path names, or 404.
  void Serve(const Request& request, Response& response) const;

 private:
  explicit StaticHandler(const std::vector<EmbeddedFile>* files) : files_(files) {}
  const std::vector<EmbeddedFile>* files_;
};

}  // namespace corvane::web
