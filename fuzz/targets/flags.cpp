// The flag parser: arguments are the input's lines. Parsing never ends the process, writes only
// to its own stream, and either fails with a message or leaves the arguments after the flags.
#include "cli/flags.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "check.h"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  std::istringstream lines(input);
  for (std::string line; args.size() < 64 && std::getline(lines, line);) args.push_back(line);

  std::ostringstream output;
  cli::FlagSet flags("fuzz", output);
  flags.String("node", "", "node");
  flags.String("listen", "127.0.0.1:32080", "listen");
  flags.Int("count", 3, "count");
  flags.Bool("json", false, "json");
  flags.Bool("lan", false, "lan");
  auto status = flags.Parse(args);
  if (!status) {
    FUZZ_CHECK(!status.error().message().empty());
    FUZZ_CHECK(!output.str().empty());
    return 0;
  }
  // What is left is the input's own tail, untouched.
  const auto& rest = flags.Args();
  FUZZ_CHECK(rest.size() <= args.size());
  FUZZ_CHECK(std::equal(rest.begin(), rest.end(), args.end() - static_cast<long>(rest.size())));
  return 0;
}
