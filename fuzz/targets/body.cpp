// The console's request bodies: the first byte says whether the server cut the body short, the
// rest is the body. Each route's decoder either fills its record or answers exactly 400 with the
// one fixed message.
#include "web/body.h"

#include <cstddef>
#include <cstdint>
#include <string>

#include "check.h"

using namespace corvane;

namespace {

template <class Body>
void Decode(const web::Request& request) {
  web::Response response;
  Body body;
  if (web::decodeBody(request, response, body)) {
    FUZZ_CHECK(response.status == 200 && response.body.empty());
  } else {
    FUZZ_CHECK(response.status == 400);
    FUZZ_CHECK(response.body == "{\"error\":\"请求数据格式不正确\"}\n");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  web::Request request;
  request.method = "POST";
  request.target = "/api/fuzz";
  request.body_truncated = (data[0] & 1) != 0;
  request.body.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
  Decode<web::LoginBody>(request);
  Decode<web::SelectNodeBody>(request);
  Decode<web::RouteModeBody>(request);
  Decode<web::StartBody>(request);
  return 0;
}
