// Output for scripts: the --json flag that every command which prints a result accepts. With it
// a command writes one compact JSON object and a line feed to standard output, in the shapes of
// the console's API where it has one, and a failure becomes {"error": <message>} on standard
// error, as the console reports it.
#pragma once

#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace corvane::cli {

// The flag's name, as commands with a flag set define it.
inline constexpr std::string_view kJSONFlag = "json";
// Its line in a flag set's listing.
inline constexpr std::string_view kJSONFlagUsage = "以 JSON 输出结果";

// True when "-<name>" or "--<name>" (or either with "=true", in the spellings the flag set
// accepts) is one of `args`, wherever it stands. Commands that take no arguments look only for
// their own flags this way and ignore everything else.
bool HasFlag(std::span<const std::string> args, std::string_view name);

// True when --json (or -json) is one of `args`.
inline bool WantsJSON(std::span<const std::string> args) { return HasFlag(args, kJSONFlag); }

// `args` without any --json or -json, for commands with a fixed number of arguments.
std::vector<std::string> WithoutJSON(std::span<const std::string> args);

// Where a flag set writes its complaints and listing: `err`, or nowhere in JSON mode, where the
// one error object is all that standard error carries.
std::ostream& FlagOutput(bool json, std::ostream& err);

// Writes `value` as compact JSON and a line feed; fails when the write does.
Result<void> PrintJSON(std::ostream& out, const json::Value& value);

// {"error": <message>} as compact JSON, the console's form of a failure.
std::string ErrorJSON(const Failure& error);

}  // namespace corvane::cli
