// Text helpers with the exact Unicode rules the system's formats rely on.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace corvane::text {

// Removes Unicode white space (the White_Space property: ASCII space, \t \n \v \f \r, U+0085,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000) at both ends.
std::string_view TrimSpace(std::string_view s);

// Lower-cases ASCII letters only.
std::string ToLowerAscii(std::string_view s);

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

// Go-style double-quoted text (%q): backslash escapes for quotes, backslashes and non-printable
// characters; \xNN for invalid UTF-8 bytes; printable non-ASCII characters unchanged.
std::string Quote(std::string_view s);

}  // namespace corvane::text
