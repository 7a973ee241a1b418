// What every request to the controller shares: the address, the secret and the status test.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http.h"
#include "singbox/controller.h"

namespace corvane::singbox {

// A request for `method` on <baseURL><path>, carrying "Authorization: Bearer <secret>" when
// `secret` is not empty.
http::Request controllerRequest(const Client& client, std::string method, std::string_view path,
                                std::string_view secret);

// True for a status from 200 to 299.
bool isSuccess(int status);

// "Clash API 返回 HTTP <status>".
Failure statusError(int status);

}  // namespace corvane::singbox
