/*
 * Implements FlagSet. String, Int and Bool each register a typed Flag through Define and return a
 * reference into its map entry, which Parse later overwrites. Parse calls ParseOne until it
 * reports the end of the flags, and what is left of the span becomes Args(). Integer values go
 * through ParseInt64, which removes the sign and leaves base detection, overflow and underscore
 * checks to ParseMagnitude. Every rejected argument goes through Complain, which writes the
 * message and the listing to the set's writer before returning it. All flags must be defined
 * before Parse, and defining one twice aborts.
 */
#include "cli/flags.h"

#include <cstdlib>

#include "base/text.h"

namespace corvane::cli {
namespace {

enum class NumberError { kNone, kSyntax, kRange };

// Setting bit 0x20 turns 'X' (0x58) into 'x' (0x78); only ASCII letters land in 'a' to 'z', so
// callers comparing against letters need no other check.
char Lower(char c) { return static_cast<char>(c | 0x20); }

// Whether the underscores in `s` (sign already removed) stand only between digits, or between
// a base prefix and a digit.
bool UnderscoresOK(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or base prefix, _ underscore, ! anything else
  std::size_t i = 0;
  bool hex = false;
  // A base prefix counts as a digit, so "0x_1F" passes while "_1" and "1__2" fail.
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    // An underscore must be followed by a digit.
    if (saw == '_') return false;
    saw = '!';
  }
  // A trailing underscore, as in "12_", fails.
  return saw != '_';
}

// Reads an unsigned magnitude with its base taken from the prefix. Overflow is reported as soon
// as it happens, before the rest of the text is examined.
NumberError ParseMagnitude(std::string_view s, std::uint64_t& out) {
  if (s.empty()) return NumberError::kSyntax;
  const std::string_view whole = s;
  unsigned base = 10;
  // A prefix letter needs at least one character after it. Otherwise a leading zero means octal:
  // "010" is 8, "09" is a syntax error, and "0" leaves nothing to read and yields 0.
  if (s[0] == '0') {
    if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2, s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8, s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16, s.remove_prefix(2);
    } else {
      base = 8, s.remove_prefix(1);
    }
  }
  // For base 10 the cutoff is 1844674407370955162, and that times 10 already exceeds UINT64_MAX.
  const std::uint64_t cutoff = UINT64_MAX / base + 1;  // smallest n with n * base overflowing
  bool underscores = false;
  std::uint64_t n = 0;
  for (char c : s) {
    unsigned digit;
    // Underscores are skipped here and checked afterwards against the whole text, prefix included.
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      digit = static_cast<unsigned>(Lower(c) - 'a') + 10;
    } else {
      return NumberError::kSyntax;
    }
    if (digit >= base) return NumberError::kSyntax;
    if (n >= cutoff) return NumberError::kRange;
    n *= base;
    const std::uint64_t next = n + digit;
    // The addition can still wrap. For base 10, 1844674407370955161 times 10 is
    // 18446744073709551610, and adding 6 wraps, so the result is smaller than n.
    if (next < n) return NumberError::kRange;
    n = next;
  }
  if (underscores && !UnderscoresOK(whole)) return NumberError::kSyntax;
  out = n;
  return NumberError::kNone;
}

NumberError ParseInt64(std::string_view s, std::int64_t& out) {
  if (s.empty()) return NumberError::kSyntax;
  bool negative = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    negative = true;
    s.remove_prefix(1);
  }
  std::uint64_t magnitude = 0;
  if (NumberError e = ParseMagnitude(s, magnitude); e != NumberError::kNone) return e;
  // Positive values stop at 2^63 - 1, but a negative one may reach 2^63. Negating it in unsigned
  // arithmetic leaves 2^63, which converts to INT64_MIN, so "-0x8000000000000000" parses while
  // "9223372036854775808" is out of range.
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  if (!negative && magnitude >= kLimit) return NumberError::kRange;
  if (negative && magnitude > kLimit) return NumberError::kRange;
  out = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
  return NumberError::kNone;
}

// Only these exact spellings count. Anything else, such as "yes", returns false and leaves `out`
// unchanged.
bool ParseBool(std::string_view s, bool& out) {
  for (std::string_view t : {"1", "t", "T", "true", "True", "TRUE"}) {
    if (s == t) return out = true, true;
  }
  for (std::string_view f : {"0", "f", "F", "false", "False", "FALSE"}) {
    if (s == f) return out = false, true;
  }
  return false;
}

// Only kRange has its own message; a syntax error gets "parse error".
std::string_view Describe(NumberError e) {
  return e == NumberError::kRange ? "value out of range" : "parse error";
}

}  // namespace

FlagSet::FlagSet(std::string name, std::ostream& output)
    : name_(std::move(name)), output_(output) {}

// The default fills both the current value and the default that the listing reports. std::map
// keeps its entries at fixed addresses across later insertions, so references returned earlier
// stay valid.
FlagSet::Flag& FlagSet::Define(const std::string& name, Value default_value, std::string usage) {
  if (flags_.contains(name)) {
    // Defining a flag twice is a programming error that no input can trigger.
    output_ << name_ << " flag redefined: " << name << "\n";
    std::abort();
  }
  Flag& flag = flags_[name];
  flag.value = default_value;
  flag.default_value = std::move(default_value);
  flag.usage = std::move(usage);
  return flag;
}

std::string& FlagSet::String(const std::string& name, std::string default_value,
                             std::string usage) {
  return std::get<std::string>(Define(name, std::move(default_value), std::move(usage)).value);
}

std::int64_t& FlagSet::Int(const std::string& name, std::int64_t default_value, std::string usage) {
  return std::get<std::int64_t>(Define(name, default_value, std::move(usage)).value);
}

bool& FlagSet::Bool(const std::string& name, bool default_value, std::string usage) {
  return std::get<bool>(Define(name, default_value, std::move(usage)).value);
}

// A failure leaves rest_ as it was. On success rest_ holds the first non-flag argument, a lone
// "-", or whatever followed "--".
Result<void> FlagSet::Parse(std::span<const std::string> args) {
  for (;;) {
    CORVANE_ASSIGN_OR_RETURN(auto more, ParseOne(args));
    if (!more) break;
  }
  rest_.assign(args.begin(), args.end());
  return {};
}

Result<bool> FlagSet::ParseOne(std::span<const std::string>& args) {
  if (args.empty()) return false;
  const std::string& arg = args.front();
  // A lone "-" and any argument not starting with '-' end the flags and stay in `args`.
  if (arg.size() < 2 || arg[0] != '-') return false;
  std::size_t dashes = 1;
  if (arg[1] == '-') {
    dashes = 2;
    if (arg.size() == 2) {  // "--" ends the flags and is consumed
      args = args.subspan(1);
      return false;
    }
  }
  std::string name = arg.substr(dashes);
  // Forms such as "---x" and "-=v" are rejected rather than read as names.
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return Fail(Complain("bad flag syntax: " + arg));
  }
  args = args.subspan(1);

  bool has_value = false;
  std::string value;
  // The split is at the first '=', so "-report=a=b" gives the value "a=b".
  if (std::size_t eq = name.find('='); eq != std::string::npos) {
    value = name.substr(eq + 1);
    name.resize(eq);
    has_value = true;
  }

  auto it = flags_.find(name);
  if (it == flags_.end()) {
    // Help is only recognised when the set has no flag of that name. It fails without a complaint
    // line, writing only the listing.
    if (name == "help" || name == "h") {
      PrintUsage();
      return Fail("flag: help requested");
    }
    return Fail(Complain("flag provided but not defined: -" + name));
  }
  Flag& flag = it->second;

  // A bare boolean flag becomes true. "-json false" sets it to true and leaves "false" behind,
  // which then ends the flags.
  if (bool* b = std::get_if<bool>(&flag.value)) {
    if (!has_value) {
      *b = true;
    } else if (!ParseBool(value, *b)) {
      return Fail(Complain("invalid boolean value " + text::Quote(value) + " for -" + name +
                           ": parse error"));
    }
    return true;
  }

  // Every other kind needs a value, which may be the next argument whatever it looks like.
  if (!has_value && !args.empty()) {
    // "--report --json" therefore takes "--json" as the report path.
    value = args.front();
    args = args.subspan(1);
    has_value = true;
  }
  if (!has_value) return Fail(Complain("flag needs an argument: -" + name));

  if (std::int64_t* n = std::get_if<std::int64_t>(&flag.value)) {
    std::int64_t parsed = 0;
    if (NumberError e = ParseInt64(value, parsed); e != NumberError::kNone) {
      return Fail(Complain("invalid value " + text::Quote(value) + " for flag -" + name + ": " +
                           std::string(Describe(e))));
    }
    *n = parsed;
  } else {
    // "-report=" stores an empty string.
    std::get<std::string>(flag.value) = value;
  }
  return true;
}

Failure FlagSet::Complain(std::string message) const {
  output_ << message << "\n";
  PrintUsage();
  return Failure(std::move(message));
}

void FlagSet::PrintUsage() const {
  if (name_.empty()) {
    output_ << "Usage:\n";
  } else {
    output_ << "Usage of " << name_ << ":\n";
  }
  PrintDefaults();
}

void FlagSet::PrintDefaults() const {
  std::string listing;
  for (const auto& [name, flag] : flags_) {
    listing += "  -" + name;
    // Boolean flags get no kind word after their name.
    if (std::holds_alternative<std::string>(flag.value)) listing += " string";
    if (std::holds_alternative<std::int64_t>(flag.value)) listing += " int";
    listing += "\n    \t";
    // A usage text of several lines keeps its later lines under the first.
    for (char c : flag.usage) {
      listing += c;
      if (c == '\n') listing += "    \t";
    }
    // A default is noted only when it is a non-empty string, a non-zero integer or true.
    if (const auto* s = std::get_if<std::string>(&flag.default_value); s && !s->empty()) {
      listing += " (default " + text::Quote(*s) + ")";
    } else if (const auto* n = std::get_if<std::int64_t>(&flag.default_value); n && *n != 0) {
      listing += " (default " + std::to_string(*n) + ")";
    } else if (const auto* b = std::get_if<bool>(&flag.default_value); b && *b) {
      listing += " (default true)";
    }
    listing += "\n";
  }
  output_ << listing;
}

}  // namespace corvane::cli
