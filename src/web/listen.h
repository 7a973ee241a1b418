// Which listen addresses the console accepts: loopback hosts by default, any host with LAN
// access. Validation happens before anything is opened, so a refused address leaves no trace.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace corvane::web {

// The host part of a "host:port" listen address (brackets removed), or the error that tells
// the user how the address is malformed. White space around the address is ignored.
Result<std::string> splitListen(std::string_view listen);

// Accepts `listen` when its host is loopback (127.0.0.0/8, its IPv4-mapped form, ::1, or
// localhost in any case), or any non-empty host when `lan` is set; the error otherwise.
corvane::Status ValidateListen(std::string_view listen, bool lan);

}  // namespace corvane::web
