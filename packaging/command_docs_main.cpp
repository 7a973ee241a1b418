// Build-time generator of the documents that come from the command table:
//   corvane-command-docs bash OUT          the bash completion script
//   corvane-command-docs zsh OUT           the zsh completion function
//   corvane-command-docs man SOURCE OUT    the manual page from its roff source
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

#include "cli/command_docs.h"
#include "cli/command_table.h"

namespace {

bool Write(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) std::cerr << "corvane-command-docs: cannot write " << path << "\n";
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace corvane::cli;
  const std::string_view kind = argc > 1 ? argv[1] : "";
  if (kind == "bash" && argc == 3) return Write(argv[2], BashCompletion(CommandTable())) ? 0 : 1;
  if (kind == "zsh" && argc == 3) return Write(argv[2], ZshCompletion(CommandTable())) ? 0 : 1;
  if (kind == "man" && argc == 4) {
    std::ifstream in(argv[2], std::ios::binary);
    const std::string source{std::istreambuf_iterator<char>(in), {}};
    if (!in.good() && !in.eof()) {
      std::cerr << "corvane-command-docs: cannot read " << argv[2] << "\n";
      return 1;
    }
    return Write(argv[3], ManPage(CommandTable(), source, CORVANE_VERSION)) ? 0 : 1;
  }
  std::cerr << "usage: corvane-command-docs bash|zsh OUT | man SOURCE OUT\n";
  return 2;
}
