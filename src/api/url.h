// URL references as the account client reads them: split into the parts of RFC 3986 without
// decoding anything, checked for what cannot be part of a URL, and resolved against a base URL
// by RFC 3986 section 5.2.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace corvane::api {

// A URL or relative reference, its parts kept exactly as written (percent escapes included).
struct URL {
  std::string Scheme;                    // empty for a relative reference
  std::optional<std::string> Authority;  // userinfo@host:port after "//", when present
  std::string Path;
  std::optional<std::string> Query;     // after "?", when present
  std::optional<std::string> Fragment;  // after "#", when present

  // The reference written back in one piece.
  std::string String() const;
};

// Splits `text` into its parts. Fails with "parse \"<text>\": <reason>" when the text cannot be
// a URL: control characters, a malformed scheme, a bad percent escape, a bad host or port, or a
// colon in the first segment of a relative path.
Result<URL> ParseURL(std::string_view text);

// The target of `reference` resolved against `base` (RFC 3986 section 5.2.2, with dot segments
// removed).
URL ResolveReference(const URL& base, const URL& reference);

}  // namespace corvane::api
