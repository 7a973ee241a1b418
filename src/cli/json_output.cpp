/*
 * Helpers for commands with JSON output. HasFlag scans the raw arguments before any flag set
 * parses them, and WithoutJSON keeps each argument that WantsJSON rejects on its own. FlagOutput
 * silences a flag set's complaints when the reply is JSON, and PrintJSON and ErrorJSON write the
 * single JSON line.
 */
#include "cli/json_output.h"

#include <cerrno>
#include <streambuf>

namespace corvane::cli {
namespace {

// A stream buffer that accepts and drops everything.
class DiscardBuffer : public std::streambuf {
 protected:
  // Returning a non-eof value and the full count means writes never fail, so the stream never
  // enters a bad state.
  int_type overflow(int_type c) override { return traits_type::not_eof(c); }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

}  // namespace

bool HasFlag(std::span<const std::string> args, std::string_view name) {
  for (std::string_view arg : args) {
    // Every argument is checked, including any after "--" or after a non-flag word. "--json=TRUE"
    // counts and "-json=0" does not.
    if (arg.starts_with("--")) {
      arg.remove_prefix(2);
    } else if (arg.starts_with('-')) {
      arg.remove_prefix(1);
    } else {
      continue;
    }
    if (arg == name) return true;
    // "-json=true" as the flag set reads it; "-json=false" leaves the flag off.
    if (arg.starts_with(name) && arg.substr(name.size()).starts_with('=')) {
      const std::string_view value = arg.substr(name.size() + 1);
      for (std::string_view yes : {"1", "t", "T", "true", "TRUE", "True"}) {
        if (value == yes) return true;
      }
    }
  }
  return false;
}

std::vector<std::string> WithoutJSON(std::span<const std::string> args) {
  std::vector<std::string> rest;
  for (const std::string& arg : args) {
    if (!WantsJSON(std::span(&arg, 1))) rest.push_back(arg);
  }
  return rest;
}

std::ostream& FlagOutput(bool json, std::ostream& err) {
  if (!json) return err;
  // Function-local statics are built on the first JSON call and shared by every caller, so the
  // returned reference outlives the call.
  static DiscardBuffer discard_buffer;
  static std::ostream discard(&discard_buffer);
  return discard;
}

Result<void> PrintJSON(std::ostream& out, const json::Value& value) {
  // errno is cleared first so that a failed write with no errno reports EIO.
  errno = 0;
  out << json::Write(value) << '\n' << std::flush;
  if (!out) return Fail(ErrnoError(errno != 0 ? errno : EIO, "write", "/dev/stdout"));
  return {};
}

std::string ErrorJSON(const Failure& error) {
  return json::Write(json::Object{{"error", error.message()}});
}

}  // namespace corvane::cli
