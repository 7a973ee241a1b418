/*
 * Splits address text into host and port, using the last colon and optional square brackets around
 * the host, and tells IP literals apart from names by asking the system parser for each address
 * family.
 */
#include "web/host_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>

namespace corvane::web {
namespace {

Failure AddressError(std::string_view address, std::string_view reason) {
  return Failure("address " + std::string(address) + ": " + std::string(reason));
}

}  // namespace

Result<HostPort> SplitHostPort(std::string_view address) {
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  const auto last_colon = address.rfind(':');
  if (last_colon == std::string_view::npos) return Fail(AddressError(address, kMissingPort));

  HostPort out;
  std::size_t no_open_bracket_from = 0;
  std::size_t no_close_bracket_from = 0;
  // For "[::1]:8080" the bracket ends at 4 and the last colon is at 5, giving host "::1" and port
  // "8080"; for "[::1]" the last colon lies inside the brackets, so the port is missing.
  if (address.front() == '[') {
    const auto end = address.find(']');
    if (end == std::string_view::npos) {
      return Fail(AddressError(address, "missing ']' in address"));
    }
    if (end + 1 != last_colon) {
      // Either nothing follows the bracket, or something other than the final ":port" does.
      const bool colon_follows = end + 1 < address.size() && address[end + 1] == ':';
      // "[::1]:80:90" has a colon right after the bracket but not the last one, so it reads as too
      // many colons.
      return Fail(AddressError(address, colon_follows ? kTooManyColons : kMissingPort));
    }
    out.host = std::string(address.substr(1, end - 1));
    no_open_bracket_from = 1;
    no_close_bracket_from = end + 1;
  } else {
    out.host = std::string(address.substr(0, last_colon));
    // "a:b:80" leaves host "a:b", refused because only a bracketed host may hold colons.
    if (out.host.find(':') != std::string::npos) {
      return Fail(AddressError(address, kTooManyColons));
    }
  }
  // Bracket searches start past the brackets already matched; without brackets they start at 0, so
  // "a]:80" is refused.
  if (address.find('[', no_open_bracket_from) != std::string_view::npos) {
    return Fail(AddressError(address, "unexpected '[' in address"));
  }
  if (address.find(']', no_close_bracket_from) != std::string_view::npos) {
    return Fail(AddressError(address, "unexpected ']' in address"));
  }
  // An empty port is kept, so "host:" yields port "".
  out.port = std::string(address.substr(last_colon + 1));
  return out;
}

bool IsIPLiteral(std::string_view host) {
  // inet_pton needs a NUL-terminated string, hence the copy.
  const std::string text(host);
  in_addr v4{};
  in6_addr v6{};
  return inet_pton(AF_INET, text.c_str(), &v4) == 1 || inet_pton(AF_INET6, text.c_str(), &v6) == 1;
}

}  // namespace corvane::web
