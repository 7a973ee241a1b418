// The console's page files, compiled into the executable from src/web/static at build time.
#pragma once

#include <string_view>
#include <vector>

namespace corvane::web {

struct EmbeddedFile {
  std::string_view name;  // file name without directories, e.g. "app.js"
  std::string_view data;
};

// Every page file, in no particular order; the table lives as long as the program.
const std::vector<EmbeddedFile>& EmbeddedFiles();

}  // namespace corvane::web
