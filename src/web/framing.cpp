/*
 * Scans a request's header fields once, counting Host fields and Transfer-Encoding codings and
 * comparing Content-Length values, and then reports the first framing fault in a fixed order: Host
 * faults, Transfer-Encoding faults, then conflicting lengths.
 */
#include "web/framing.h"

#include "base/text.h"

namespace corvane::web {
namespace {

std::string_view TrimOptionalWhitespace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Calls `each` with every element of a comma-separated field value, white space trimmed;
// empty elements are kept, so "chunked," does not pass for "chunked".
template <class Each>
void ForEachListElement(std::string_view value, Each each) {
  for (;;) {
    const auto comma = value.find(',');
    // An element runs to the next comma or the end, so "chunked, gzip" yields "chunked" then
    // "gzip", and "a,,b" yields an empty middle element.
    each(TrimOptionalWhitespace(value.substr(0, comma)));
    if (comma == std::string_view::npos) return;
    value.remove_prefix(comma + 1);
  }
}

}  // namespace

std::optional<std::string_view> FramingFault(const Headers& headers, unsigned version) {
  int hosts = 0;
  int codings = 0;
  bool chunked_only = true;
  bool has_length = false;
  bool lengths_agree = true;
  std::string_view length;
  for (const auto& [name, value] : headers.fields()) {
    if (text::EqualFoldAscii(name, "host")) {
      ++hosts;
    } else if (text::EqualFoldAscii(name, "transfer-encoding")) {
      ForEachListElement(value, [&](std::string_view coding) {
        ++codings;
        // Stays true only while every coding seen is chunked; a single "gzip" anywhere makes it
        // false.
        chunked_only = chunked_only && text::EqualFoldAscii(coding, "chunked");
      });
    } else if (text::EqualFoldAscii(name, "content-length")) {
      ForEachListElement(value, [&](std::string_view each) {
        // Values are compared as text, so "5, 5" agrees while "5, 05" conflicts even though both
        // mean five.
        if (!text::IsDigits(each) || (has_length && each != length)) lengths_agree = false;
        has_length = true;
        length = each;
      });
    }
  }
  if (hosts > 1) return "repeated Host";
  if (hosts == 0 && version >= 11) return "missing Host";
  if (codings > 0) {
    if (version < 11) return "Transfer-Encoding in HTTP/1.0";
    if (has_length) return "Transfer-Encoding with Content-Length";
    // Because every element is counted, "chunked, chunked" is refused here as well as "gzip,
    // chunked".
    if (codings != 1 || !chunked_only) return "Transfer-Encoding other than chunked";
  }
  if (!lengths_agree) return "conflicting Content-Length";
  return std::nullopt;
}

}  // namespace corvane::web
