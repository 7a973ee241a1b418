#include <iostream>
#include <string>
#include <vector>

#include "cli/run.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  // Every write reaches the descriptor at once, as the program's output is expected to: a prompt
  // before input is read, a line in a log before a long wait, output before a child inherits the
  // descriptor.
  std::cout << std::unitbuf;
  auto status = corvane::cli::run(args, std::cout, std::cerr);
  if (!status) {
    std::cerr << status.error().message() << "\n";
    const auto* exit_status = status.error().Find<corvane::ExitStatus>();
    return exit_status != nullptr ? exit_status->code : 1;
  }
  return 0;
}
