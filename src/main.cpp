#include <cerrno>
#include <iostream>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/text.h"
#include "cli/run.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  // Every write reaches the descriptor at once, as the program's output is expected to: a prompt
  // before input is read, a line in a log before a long wait, output before a child inherits the
  // descriptor.
  std::cout << std::unitbuf;
  errno = 0;
  auto status = corvane::cli::run(args, std::cout, std::cerr);
  // Output that never arrived is a failure, whatever the command thought of its own work.
  if (status && !std::cout) {
    status = corvane::Fail(corvane::ErrnoError(errno != 0 ? errno : EIO, "write", "/dev/stdout"));
  }
  if (!status) {
    // Messages may carry text from outside (the service's own words, an engine log): shown, but
    // never acted on by the terminal.
    std::cerr << corvane::text::VisibleControlsKeepingLines(status.error().message()) << "\n";
    return 1;
  }
  return 0;
}
