// Which listen addresses the console accepts: loopback hosts by default, any host with LAN
// access. Validation happens before anything is opened, so a refused address leaves no trace.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace corvane::web {

// The host part of a "host:port" listen address (brackets removed), or the error that tells
// the user how the address is malformed (a port outside 0..65535 included). White space around
// the address is ignored.
Result<std::string> splitListen(std::string_view listen);

// Accepts `listen` when its host is loopback (127.0.0.0/8, its IPv4-mapped form, ::1, or
// localhost in any case), or any non-empty host when `lan` is set; the error otherwise.
Result<void> ValidateListen(std::string_view listen, bool lan);

// The address to serve on for `listen`: validated as ValidateListen does, white space around
// it removed, and port 0 replaced by a port that is free on the host now, so that the address
// printed and recorded is the one served on.
Result<std::string> PrepareListen(std::string_view listen, bool lan);

}  // namespace corvane::web
