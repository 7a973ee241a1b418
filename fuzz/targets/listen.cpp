// Listen-address validation: the first byte says whether LAN access is on, the rest is the
// address. What is accepted without LAN access is accepted with it, and always has a host.
#include "web/listen.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.h"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const bool lan = (data[0] & 1) != 0;
  const std::string_view address(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto accepted = web::ValidateListen(address, lan);
  if (!accepted) {
    FUZZ_CHECK(!accepted.error().message().empty());
    return 0;
  }
  const auto host = web::splitListen(address);
  FUZZ_CHECK(host.has_value() && !host->empty());
  if (!lan) FUZZ_CHECK(web::ValidateListen(address, true).has_value());
  return 0;
}
