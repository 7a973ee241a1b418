// The account service's envelope: the first two bytes pick the HTTP status, the rest is the
// body. Every response becomes either the decoded node list or an error with a message, and
// only a 2xx response is ever accepted.
#include <cstddef>
#include <cstdint>
#include <string>

#include "api/client.h"
#include "check.h"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  http::Response response;
  response.status = 100 + (data[0] << 8 | data[1]) % 500;
  response.body.assign(reinterpret_cast<const char*>(data) + 2, size - 2);
  api::NodeListResponseData nodes;
  auto status = api::DecideResponse(
      response, [&](const json::Value& value) { return api::FromJSON(value, nodes); });
  if (status) {
    FUZZ_CHECK(response.status >= 200 && response.status <= 299);
  } else {
    FUZZ_CHECK(!status.error().message().empty());
  }
  return 0;
}
