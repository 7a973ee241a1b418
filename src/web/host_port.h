// Splitting "host:port" texts the way TCP addresses are written: the last colon separates the
// port, and a host that contains colons (IPv6) stands in square brackets.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace corvane::web {

struct HostPort {
  std::string host;  // brackets removed
  std::string port;
};

// Splits `address` into host and port; errors read "address <address>: <reason>".
Result<HostPort> SplitHostPort(std::string_view address);

// True when `host` is an IPv4 address in dotted form or an IPv6 address without a zone.
bool IsIPLiteral(std::string_view host);

}  // namespace corvane::web
