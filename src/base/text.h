// Text helpers with the exact Unicode rules the system's formats rely on.
#pragma once

#include <charconv>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::text {

// Removes Unicode white space (the White_Space property: ASCII space, \t \n \v \f \r, U+0085,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000) at both ends.
std::string_view TrimSpace(std::string_view s);

// Lower-cases ASCII letters only.
std::string ToLowerAscii(std::string_view s);

// A system's text as this program prints it: the first letter lower-cased, as in
// "open x: no such file or directory" or "signal: killed".
std::string PlatformText(std::string_view s);

// True when a and b are equal with ASCII letters compared without regard to case.
bool EqualFoldAscii(std::string_view a, std::string_view b);

// True when a and b are equal under Unicode simple case folding ("Proxy" == "PROXY").
bool EqualFold(std::string_view a, std::string_view b);

// Decodes one UTF-8 sequence at s[i]. Returns the code point and its length; an invalid or
// truncated sequence yields U+FFFD with length 1.
struct Rune {
  char32_t value;
  std::size_t size;
  bool valid;
};
Rune DecodeRune(std::string_view s, std::size_t i);
void AppendRune(std::string& out, char32_t r);

// The number of code points in s (an invalid byte counts as one).
std::size_t RuneCount(std::string_view s);

// True when `s` is one or more ASCII decimal digits and nothing else.
bool IsDigits(std::string_view s);

// The value of one hexadecimal digit (either case), or -1 for any other character.
int HexDigitValue(char c);

// The digits of lower-case hexadecimal, indexed by value.
inline constexpr char kLowerHexDigits[] = "0123456789abcdef";

// The integer `s` spells in `base`: an optional '+' (or '-' for a signed type), then digits and
// nothing else. Nothing when it is anything else or does not fit in T.
template <std::integral T>
std::optional<T> ParseInteger(std::string_view s, int base = 10) {
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    if (s.starts_with('-')) return std::nullopt;
  }
  if (s.empty() || s.front() == '+' || (std::unsigned_integral<T> && s.front() == '-')) {
    return std::nullopt;
  }
  T value{};
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, base);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// Go-style double-quoted text (%q): backslash escapes for quotes, backslashes and non-printable
// characters; \xNN for invalid UTF-8 bytes; printable non-ASCII characters unchanged.
std::string Quote(std::string_view s);

// True when `s` is well-formed UTF-8 (no invalid byte, no encoded surrogate).
bool IsValidUTF8(std::string_view s);

// True when `s` holds a control character: C0 (U+0000..U+001F), DEL or C1 (U+0080..U+009F).
bool HasControlCharacters(std::string_view s);

// `s` for a terminal: every control character (C0, DEL, C1; tab and line feed included) is
// written as a visible escape ("\x1b", "\t", "\n", "\u009b"), and so is every invalid UTF-8
// byte ("\xNN"), so that text from outside can neither drive the terminal nor forge lines or
// table cells. Everything else is unchanged.
std::string VisibleControls(std::string_view s);

// VisibleControls, but line feeds stay line feeds: for messages whose own lines are meant.
std::string VisibleControlsKeepingLines(std::string_view s);

}  // namespace corvane::text
