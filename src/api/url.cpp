/*
 * Splits URL text into scheme, authority, path, query and fragment without decoding anything,
 * rejecting control characters, bad percent escapes and bad hosts or ports, and resolves
 * references against a base by RFC 3986 section 5.2. ParseURL removes the parts in a fixed order:
 * the fragment first, then the scheme, the query and the authority, and what remains is the path.
 * ResolveReference combines two parsed URLs, using Merge and RemoveDotSegments for relative paths.
 */
#include "api/url.h"

#include <cctype>
#include <vector>

#include "base/text.h"

namespace corvane::api {
namespace {

// Produces the message form "parse \"<text>\": <reason>" shared by every parse failure.
Failure ParseError(std::string_view text, std::string_view reason) {
  return Failure("parse " + text::Quote(text) + ": " + std::string(reason));
}

// The first bad percent escape in `s`, or nothing.
std::optional<std::string> BadEscape(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // A '%' needs two hex digits after it; for "a%2", i=1 and i+2=3 reaches the size, so "%2" is
    // returned (at most three characters are reported).
    if (i + 2 >= s.size() || text::HexDigitValue(s[i + 1]) < 0 ||
        text::HexDigitValue(s[i + 2]) < 0) {
      return std::string(s.substr(i, std::min<std::size_t>(3, s.size() - i)));
    }
    // Skips the two digits just checked, so they are never read as the start of an escape.
    i += 2;
  }
  return std::nullopt;
}

// Checks the host and port of an authority; returns the reason it is not valid, if it is not.
std::optional<std::string> CheckAuthority(std::string_view authority) {
  // The last '@' ends the userinfo, and only what follows it is checked as host and port.
  const auto at = authority.rfind('@');
  std::string_view hostport = at == std::string_view::npos ? authority : authority.substr(at + 1);
  std::string_view port;
  // A bracketed host is not checked character by character; anything after ']' must start with
  // ':', as in "[::1]:8080", where the port becomes ":8080".
  if (hostport.starts_with('[')) {
    const auto close = hostport.find(']');
    if (close == std::string_view::npos) return "missing ']' in host";
    const auto rest = hostport.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return "invalid port " + text::Quote(rest) + " after host";
      port = rest;
    }
  } else {
    const auto colon = hostport.rfind(':');
    std::string_view host = hostport;
    if (colon != std::string_view::npos) {
      port = hostport.substr(colon);
      host = hostport.substr(0, colon);
    }
    // Bytes of 0x80 and above pass, so non-ASCII host names are accepted; ASCII bytes must be
    // letters, digits, or one of the listed marks.
    for (char c : host) {
      const auto u = static_cast<unsigned char>(c);
      if (u < 0x80 && !std::isalnum(u) &&
          std::string_view("-._~%!$&'()*+,;=").find(c) == std::string_view::npos) {
        return "invalid character " + text::Quote(std::string_view(&c, 1)) + " in host name";
      }
    }
  }
  // The port keeps its leading ':', so checking starts at index 1; a bare ":" passes, while ":80a"
  // fails.
  for (std::size_t i = 1; i < port.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(port[i]))) {
      return "invalid port " + text::Quote(port) + " after host";
    }
  }
  if (auto bad = BadEscape(hostport)) return "invalid URL escape " + text::Quote(*bad);
  return std::nullopt;
}

// RFC 3986 section 5.2.4.
std::string RemoveDotSegments(std::string_view path) {
  // Segments are kept on a stack: "." is dropped and ".." pops one. "/a/b/../c/." gives [a, c],
  // and because the last segment is ".", a trailing slash is added, giving "/a/c/". A ".." at the
  // root pops nothing.
  std::vector<std::string_view> out;
  const bool absolute = path.starts_with('/');
  std::size_t pos = absolute ? 1 : 0;
  bool trailing_slash = false;
  // Using <= lets the empty segment after a final '/' be visited, so "/a/" keeps its trailing
  // slash.
  while (pos <= path.size()) {
    const auto slash = path.find('/', pos);
    const auto segment =
        path.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    const bool last = slash == std::string_view::npos;
    if (segment == ".") {
      trailing_slash = last;
    } else if (segment == "..") {
      if (!out.empty()) out.pop_back();
      trailing_slash = last;
    } else {
      out.push_back(segment);
      trailing_slash = false;
    }
    if (last) break;
    pos = slash + 1;
  }
  std::string result = absolute ? "/" : "";
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i > 0) result += '/';
    result += out[i];
  }
  if (trailing_slash && !result.empty() && !result.ends_with('/')) result += '/';
  return result;
}

// Keeps the base path up to and including its last '/', then appends the reference; base
// "/api/v1/users" with "login" gives "/api/v1/login". When the base has an authority and an empty
// path, the result starts with "/".
std::string Merge(const URL& base, std::string_view reference_path) {
  // Built by appending into one string: GCC 12 at -O3 misreads the inlined operator+ on two
  // temporaries as an overlapping copy (-Wrestrict).
  std::string merged;
  if (base.Authority && base.Path.empty()) {
    merged = "/";
  } else if (const auto slash = base.Path.rfind('/'); slash != std::string::npos) {
    merged.assign(base.Path, 0, slash + 1);
  }
  merged.append(reference_path);
  return merged;
}

}  // namespace

// A query or fragment that is present but empty still writes its '?' or '#', so the round trip
// keeps it.
std::string URL::String() const {
  std::string out;
  if (!Scheme.empty()) out += Scheme + ":";
  if (Authority) out += "//" + *Authority;
  out += Path;
  if (Query) out += "?" + *Query;
  if (Fragment) out += "#" + *Fragment;
  return out;
}

Result<URL> ParseURL(std::string_view text) {
  // Control characters are rejected across the whole text before any splitting.
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return Fail(ParseError(text, "invalid control character in URL"));
  }
  URL url;
  std::string_view rest = text;
  // Splitting off the fragment first keeps a '?' or ':' inside it from being read as a query or a
  // scheme.
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    url.Fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  // A scheme is letters, digits, "+", "-" and "." before the first colon, beginning with a
  // letter; a colon after anything else belongs to the path.
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const auto c = static_cast<unsigned char>(rest[i]);
    if (std::isalpha(c)) continue;
    if (std::isdigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Fail(ParseError(text, "missing protocol scheme"));
      url.Scheme = std::string(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    break;
  }
  // The query is split off before the authority, so a '?' ends the authority even when no '/'
  // comes first.
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    url.Query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    // The authority runs to the first '/', and the path keeps that slash.
    const auto slash = rest.find('/');
    const auto authority = rest.substr(0, slash);
    if (auto reason = CheckAuthority(authority)) return Fail(ParseError(text, *reason));
    url.Authority = std::string(authority);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  } else if (url.Scheme.empty()) {
    const auto first_segment = rest.substr(0, rest.find('/'));
    if (first_segment.find(':') != std::string_view::npos) {
      return Fail(ParseError(text, "first path segment in URL cannot contain colon"));
    }
  }
  // Escapes are checked only in the path at this point; the query and fragment are kept exactly as
  // written.
  if (auto bad = BadEscape(rest)) {
    return Fail(ParseError(text, "invalid URL escape " + text::Quote(*bad)));
  }
  url.Path = std::string(rest);
  return url;
}

URL ResolveReference(const URL& base, const URL& reference) {
  URL target;
  if (!reference.Scheme.empty()) {
    target = reference;
    target.Path = RemoveDotSegments(reference.Path);
    return target;
  }
  target.Scheme = base.Scheme;
  if (reference.Authority) {
    target.Authority = reference.Authority;
    target.Path = RemoveDotSegments(reference.Path);
    target.Query = reference.Query;
  } else {
    target.Authority = base.Authority;
    if (reference.Path.empty()) {
      target.Path = base.Path;
      target.Query = reference.Query ? reference.Query : base.Query;
    } else {
      target.Path = RemoveDotSegments(
          reference.Path.starts_with('/') ? reference.Path : Merge(base, reference.Path));
      target.Query = reference.Query;
    }
  }
  // The fragment always comes from the reference, never from the base.
  target.Fragment = reference.Fragment;
  return target;
}

}  // namespace corvane::api
