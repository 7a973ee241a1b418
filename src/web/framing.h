// The checks that keep a request's framing unambiguous, so that no proxy or client in front of
// the console can read one request where the console reads two: Host exactly once (in
// HTTP/1.1), and a body framed either by one Content-Length value or by "Transfer-Encoding:
// chunked" alone, never by both.
#pragma once

#include <optional>
#include <string_view>

#include "web/message.h"

namespace corvane::web {

// Why a request with these header fields (in arrival order, duplicates kept) and this HTTP
// version (11 for HTTP/1.1) must be refused with 400, or nothing when its framing is sound.
// Refused: a missing Host in HTTP/1.1 or a repeated one; any Transfer-Encoding in HTTP/1.0,
// together with Content-Length, or other than the single coding "chunked" (the console
// decodes no other); and Content-Length values that are not all the same decimal number.
std::optional<std::string_view> FramingFault(const Headers& headers, unsigned version);

}  // namespace corvane::web
