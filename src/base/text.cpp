/*
 * Decodes UTF-8 one rune at a time with DecodeRune, and builds trimming, case-insensitive
 * comparison, counting, validation and escaping on top of it. An invalid byte always comes back as
 * a one-byte U+FFFD rune with valid false, so every scanner advances by at least one byte and can
 * treat such bytes apart. Case folding handles ASCII directly and sends other code points to
 * towlower_l/towupper_l under a lazily created C.UTF-8 locale. Every escaping output goes through
 * AppendEscaped, which each caller gives its own predicate for which code points to escape.
 */
#include "base/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <clocale>
#include <cwctype>

namespace corvane::text {
namespace {

// The switch lists the isolated White_Space code points; the default branch covers the one
// contiguous range, U+2000..U+200A.
bool IsSpaceRune(char32_t r) {
  switch (r) {
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// The C.UTF-8 locale gives towlower/towupper their full Unicode tables.
locale_t Utf8Locale() {
  // The function-local static is created once, thread-safely; if newlocale fails it stays null and
  // the folders return non-ASCII code points unchanged.
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

char32_t FoldLower(char32_t r) {
  // ASCII needs no locale: 'Q' (0x51) + 32 gives 'q' (0x71).
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  locale_t loc = Utf8Locale();
  return loc ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), loc)) : r;
}
char32_t FoldUpper(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - 32 : r;
  locale_t loc = Utf8Locale();
  return loc ? static_cast<char32_t>(towupper_l(static_cast<wint_t>(r), loc)) : r;
}

// Characters shown as escapes by Quote: controls, separators other than the ASCII space,
// format characters, surrogates, private use and non-characters.
bool IsPrint(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r >= 0x80 && r <= 0x9F) return false;
  if (r == 0xA0 || r == 0xAD) return false;
  if (r >= 0x600 && r <= 0x605) return false;
  if (r == 0x61C || r == 0x6DD || r == 0x70F || r == 0x1680 || r == 0x180E) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r == 0x3000 || r == 0xFEFF) return false;
  if (r >= 0xD800 && r <= 0xF8FF) return false;  // surrogates and private use
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  if ((r & 0xFFFE) == 0xFFFE) return false;  // non-characters U+xxFFFE/U+xxFFFF
  if (r >= 0xFDD0 && r <= 0xFDEF) return false;
  if (r == 0x110BD || (r >= 0x1D173 && r <= 0x1D17A)) return false;
  if (r >= 0xE0000 && r <= 0xE007F) return false;
  if (r >= 0xF0000) return false;  // supplementary private use
  return r <= 0x10FFFF;
}

}  // namespace

// The caller must pass i < s.size(); the lambda reads s[i + k] unchecked, which is why the length
// check comes before the continuation loop. Example: E2 82 AC gives n = 3, r = 0x2, then (0x2 <<
// 6) | 0x02 = 0x82, then (0x82 << 6) | 0x2C = 0x20AC, valid with size 3.
Rune DecodeRune(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = b(0);
  if (c < 0x80) return {c, 1, true};
  std::size_t n;
  char32_t r;
  char32_t min;
  // Lead bytes C0, C1 and F5..FF are rejected outright, as are stray continuation bytes 80..BF.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, r = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, r = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, r = c & 0x07, min = 0x10000;
  } else {
    return {0xFFFD, 1, false};
  }
  if (i + n > s.size()) return {0xFFFD, 1, false};
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return {0xFFFD, 1, false};
    r = (r << 6) | (b(k) & 0x3F);
  }
  // min rejects overlong forms: E0 80 80 decodes to 0, below 0x800, so it is invalid; encoded
  // surrogates are not scalar values.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {0xFFFD, 1, false};
  return {r, n, true};
}

void AppendRune(std::string& out, char32_t r) {
  // Out-of-range values and surrogates become U+FFFD so the output stays well-formed UTF-8.
  // Example: U+00E9 is below 0x800, so it writes 0xC0 | 0x3 = 0xC3 and 0x80 | 0x29 = 0xA9.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

std::size_t RuneCount(std::string_view s) {
  std::size_t count = 0;
  // Each step is DecodeRune's size, at least 1, so the loop ends and each invalid byte counts as
  // one.
  for (std::size_t i = 0; i < s.size(); i += DecodeRune(s, i).size) ++count;
  return count;
}

namespace {

// The rune that ends at s[end], read backwards: a valid sequence starts at the nearest byte
// before `end` that is not a continuation byte; anything else makes the last byte invalid.
// Forward decoding splits the text the same way, since it never takes a lead byte as a
// continuation.
Rune DecodeLastRune(std::string_view s, std::size_t end) {
  std::size_t start = end - 1;
  // At most four bytes are examined, the longest UTF-8 sequence; callers pass end > 0.
  const std::size_t limit = end >= 4 ? end - 4 : 0;
  while (start > limit && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  const Rune r = DecodeRune(s, start);
  // The forward decode must end exactly at `end`: for "a\x80" the scan backs up to 'a', which
  // decodes with size 1 and ends short, so the last byte is reported invalid.
  if (r.valid && start + r.size == end) return r;
  return {0xFFFD, 1, false};
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  // Only the ends are looked at: the middle of a large body is never decoded.
  std::size_t begin = 0;
  while (begin < s.size()) {
    const Rune r = DecodeRune(s, begin);
    // An invalid byte stops trimming, so it is never dropped.
    if (!(r.valid && IsSpaceRune(r.value))) break;
    begin += r.size;
  }
  std::size_t end = s.size();
  // Stopping at begin keeps the backward scan off bytes already trimmed; text that is all white
  // space yields an empty view.
  while (end > begin) {
    const Rune r = DecodeLastRune(s, end);
    if (!(r.valid && IsSpaceRune(r.value))) break;
    end -= r.size;
  }
  return s.substr(begin, end - begin);
}

std::string ToLowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const Rune ra = DecodeRune(a, i);
    const Rune rb = DecodeRune(b, j);
    // An invalid byte matches only an invalid byte, and then only the identical byte value.
    if (ra.valid != rb.valid) return false;
    if (!ra.valid) {
      if (a[i] != b[j]) return false;
    } else if (ra.value != rb.value && FoldLower(ra.value) != FoldLower(rb.value) &&
               FoldUpper(ra.value) != FoldUpper(rb.value)) {
      return false;
    }
    i += ra.size;
    j += rb.size;
  }
  // Both strings must be used up, so a proper prefix such as "ab" against "abc" is unequal.
  return i == a.size() && j == b.size();
}

namespace {

// A C0 control, DEL or a C1 control: what a terminal may act on instead of showing.
bool IsControl(char32_t c) { return c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F); }

// The escape Quote and VisibleControls write for a character that is not shown as it is.
void AppendEscape(std::string& out, char32_t c) {
  switch (c) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      if (c < 0x20 || c == 0x7F) {
        out += fmt::format("\\x{:02x}", static_cast<unsigned>(c));
      } else if (c < 0x10000) {
        out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
      } else {
        out += fmt::format("\\U{:08x}", static_cast<unsigned>(c));
      }
  }
}

// Copies `s` to `out`, escaping invalid bytes and every character `escape` picks.
template <class Pick>
void AppendEscaped(std::string& out, std::string_view s, Pick escape) {
  for (std::size_t i = 0; i < s.size();) {
    const Rune r = DecodeRune(s, i);
    if (!r.valid) {
      // Invalid bytes are escaped whatever `escape` says, as the raw byte value.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      i += 1;
      continue;
    }
    if (escape(r.value)) {
      AppendEscape(out, r.value);
    } else {
      // Kept characters are copied as their original bytes, not re-encoded.
      out.append(s.substr(i, r.size));
    }
    i += r.size;
  }
}

}  // namespace

// A quote or backslash gets a backslash in front; everything else goes one rune at a time through
// AppendEscaped, so `say "hi"` becomes "say \"hi\"" and ESC becomes \x1b.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    const Rune r = DecodeRune(s, i);
    // An invalid byte is passed alone, so only it becomes \xNN and the following byte is decoded
    // afresh.
    const std::string_view one = s.substr(i, r.valid ? r.size : 1);
    if (r.valid && (r.value == '"' || r.value == '\\')) {
      out += '\\';
      out += static_cast<char>(r.value);
    } else {
      AppendEscaped(out, one, [](char32_t c) { return !IsPrint(c); });
    }
    i += one.size();
  }
  out += '"';
  return out;
}

bool IsValidUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const Rune r = DecodeRune(s, i);
    if (!r.valid) return false;
    i += r.size;
  }
  return true;
}

bool HasControlCharacters(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const Rune r = DecodeRune(s, i);
    // Invalid bytes are not controls here: a C1 control counts only when encoded as C2 80..C2 9F,
    // while a bare 0x9B byte is invalid and not reported.
    if (r.valid && IsControl(r.value)) return true;
    i += r.size;
  }
  return false;
}

std::string VisibleControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  AppendEscaped(out, s, IsControl);
  return out;
}

std::string VisibleControlsKeepingLines(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // The loop runs while start equals s.size() too, so a trailing newline ends with one empty
  // segment: "a\nb\n" yields "a", "b", "" joined by line feeds, and empty input returns "".
  for (std::size_t start = 0; start <= s.size();) {
    // find returns npos past the last newline; min turns that into s.size(), so the final segment
    // runs to the end.
    const std::size_t nl = std::min(s.find('\n', start), s.size());
    AppendEscaped(out, s.substr(start, nl - start), IsControl);
    if (nl == s.size()) break;
    out += '\n';
    start = nl + 1;
  }
  return out;
}

std::string PlatformText(std::string_view s) {
  std::string text(s);
  // Only an ASCII capital in the first byte changes: "Killed" becomes "killed", while a non-ASCII
  // first character is left as it is.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = char(text[0] - 'A' + 'a');
  return text;
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
  // std::ranges::equal with both projections also requires equal lengths.
  return std::ranges::equal(a, b, {}, lower, lower);
}

bool IsDigits(std::string_view s) {
  // The empty string is not digits.
  return !s.empty() && std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
}

// Example: 'C' gives 'C' - 'A' + 10 = 12.
int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace corvane::text
