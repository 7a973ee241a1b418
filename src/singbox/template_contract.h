// What the engine directory's config.json has to hold for a start to work: the runtime
// configuration builder replaces the outbound tagged "proxy" and pins the inbound tagged
// "mixed-in", and the route-mode client talks to the controller on 127.0.0.1:39090, an address
// only the template sets.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvane::singbox {

// The engine's fixed local ports: the mixed inbound the builder pins and the controller the
// template sets, which the route-mode client is built for.
inline constexpr int kMixedInboundPort = 32081;
inline constexpr int kControllerPort = 39090;
inline constexpr std::string_view kControllerAddress = "127.0.0.1:39090";
static_assert(kControllerAddress.ends_with(":39090") && kControllerPort == 39090);

// Every way in which `templateText` (the content of config.json) breaks that contract, one
// message each, in the order: not a JSON object, no inbounds array, no mixed-in inbound, no
// outbounds array, no proxy outbound, controller missing or at another address. Empty when the
// template keeps it. Tags match as the builder matches them (case folded).
std::vector<std::string> TemplateContractProblems(std::string_view templateText);

}  // namespace corvane::singbox
