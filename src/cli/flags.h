// The flag set of the sub-commands. It reads "-name", "--name", "-name=value" and
// "-name value"; booleans take a value only after "=". It stops at the first non-flag argument,
// at a lone "-", and after "--" (which it consumes). On a failure it writes the complaint and the
// usage listing to its output writer and returns the complaint as the error; it never writes
// anywhere else and never ends the process.
#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"

namespace corvane::cli {

class FlagSet {
 public:
  // A set named `name` (shown in the listing's header) that writes to `output`.
  FlagSet(std::string name, std::ostream& output);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Defines a string flag. The returned reference holds the default until Parse sets the flag,
  // and stays valid as long as the set.
  std::string& String(const std::string& name, std::string default_value, std::string usage);
  // Defines a signed 64-bit integer flag (decimal, 0x, 0o, 0b, or leading-0 octal), as above.
  std::int64_t& Int(const std::string& name, std::int64_t default_value, std::string usage);
  // Defines a boolean flag, as above.
  bool& Bool(const std::string& name, bool default_value, std::string usage);

  // Parses `args` (the arguments after the command's name). Fails with the complaint, for
  // instance "flag provided but not defined: -x", after writing it and the listing; a help
  // flag (-h, -help, --h, --help) that the set does not define writes only the listing and fails
  // with "flag: help requested".
  Result<void> Parse(std::span<const std::string> args);

  // The arguments left after the flags.
  const std::vector<std::string>& Args() const { return rest_; }

  // Writes "Usage of <name>:" and the listing of every flag, sorted by name.
  void PrintUsage() const;
  // Writes the listing of every flag, sorted by name: "  -name kind" on one line, then four
  // spaces, a tab, the usage text and a note of a non-zero default on the next.
  void PrintDefaults() const;

 private:
  using Value = std::variant<std::string, std::int64_t, bool>;
  struct Flag {
    Value value;
    Value default_value;
    std::string usage;
  };

  Flag& Define(const std::string& name, Value default_value, std::string usage);
  // Parses one argument at the front of `args`; false when the flags have ended.
  Result<bool> ParseOne(std::span<const std::string>& args);
  // Writes the complaint and the listing; returns the complaint as an error.
  Failure Complain(std::string message) const;

  std::string name_;
  std::ostream& output_;
  std::map<std::string, Flag> flags_;  // sorted by name, as the listing wants
  std::vector<std::string> rest_;
};

}  // namespace corvane::cli
