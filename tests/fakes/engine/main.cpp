// A stand-in for the sing-box engine, honouring only what the client relies on: invoked as
// `sing-box run -c <file>`, it reads that configuration and refuses a broken one, listens on the
// mixed inbound's port, serves the controller (route mode, traffic, connections, delay, version),
// writes a few log lines to standard output and runs until a signal ends it. `sing-box version`
// prints a version line.
//
// Knobs, from the environment:
//   FAKE_ENGINE_EXIT_AT_ONCE=<any>        print a fatal line and exit 1 before listening
//   FAKE_ENGINE_IGNORE_TERM=<any>         ignore SIGTERM (only SIGKILL ends it)
//   FAKE_ENGINE_CONTROLLER=hang|500       never answer / answer 500 to every controller request
//   FAKE_ENGINE_CONTROLLER_DELAY_MS=<n>   open the controller only n ms after starting
//   FAKE_ENGINE_CONFIGS_BODY=<text>       answer GET /configs with this body
//   FAKE_ENGINE_RECORD=<file>             append each controller request as a JSON line:
//                                         {"method","path","headers":[[name,value]...],"body"}
//   FAKE_ENGINE_TRAFFIC=<up>:<down>,...   bytes per second on the traffic stream, in turn
//   FAKE_ENGINE_TRAFFIC_LINE=<text>       send this line on the traffic stream instead
//   FAKE_ENGINE_CONNECTIONS=<json array>  the open connections (default: two made-up ones)
//   FAKE_ENGINE_DELAY=<ms>|timeout|error  the delay test's answer (default 87)
// The controller requires "Authorization: Bearer <secret>" when the configuration sets
// experimental.clash_api.secret.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "controller.h"

namespace fake_engine {
namespace {

using corvane::json::Value;

[[noreturn]] void fatal(const std::string& message) {
  std::printf("FATAL[0000] %s\n", message.c_str());
  std::fflush(stdout);
  std::exit(1);
}

void info(const std::string& message) {
  std::printf("INFO[0000] %s\n", message.c_str());
  std::fflush(stdout);
}

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

struct Endpoint {
  std::string host;
  int port = 0;
};

std::optional<Endpoint> parseHostPort(const std::string& text) {
  std::size_t colon = text.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  Endpoint e{text.substr(0, colon), 0};
  try {
    e.port = std::stoi(text.substr(colon + 1));
  } catch (...) {
    return std::nullopt;
  }
  if (e.port <= 0 || e.port > 65535) return std::nullopt;
  if (e.host.empty()) e.host = "127.0.0.1";
  return e;
}

// Opens a listening TCP socket; exits with the engine's kind of message when it cannot.
int listenOn(const Endpoint& endpoint, const std::string& what) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(endpoint.port));
  std::string where = endpoint.host + ":" + std::to_string(endpoint.port);
  if (inet_pton(AF_INET, endpoint.host.c_str(), &addr.sin_addr) != 1) {
    fatal("start service: " + what + ": listen tcp " + where + ": unsupported address");
  }
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 64) != 0) {
    fatal("start service: " + what + ": listen tcp " + where + ": bind: " + std::strerror(errno));
  }
  info(what + " started at " + where);
  return fd;
}

// Entries of inbounds/outbounds must be objects naming their type.
void requireTypedList(const Value& config, const char* key) {
  const Value* list = config.Find(key);
  if (list == nullptr) return;
  if (!list->is_array()) fatal(std::string("decode config: ") + key + ": not a list");
  for (const Value& entry : list->as_array()) {
    const Value* type = entry.is_object() ? entry.Find("type") : nullptr;
    if (type == nullptr || !type->is_string() || type->as_string().empty()) {
      fatal(std::string("decode config: ") + key + ": missing type");
    }
  }
}

std::vector<std::string> outboundTags(const Value& config) {
  std::vector<std::string> tags;
  const Value* outbounds = config.Find("outbounds");
  if (outbounds == nullptr) return tags;
  for (const Value& entry : outbounds->as_array()) {
    const Value* tag = entry.Find("tag");
    if (tag != nullptr && tag->is_string()) tags.push_back(tag->as_string());
  }
  return tags;
}

// "<up>:<down>,..." as pairs; exits on anything else.
std::vector<std::pair<std::int64_t, std::int64_t>> parseTraffic(const std::string& text) {
  std::vector<std::pair<std::int64_t, std::int64_t>> pairs;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    std::string item =
        text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    std::size_t colon = item.find(':');
    if (colon == std::string::npos) fatal("FAKE_ENGINE_TRAFFIC: expected <up>:<down>");
    pairs.emplace_back(std::stoll(item.substr(0, colon)), std::stoll(item.substr(colon + 1)));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return pairs;
}

std::optional<Endpoint> mixedInbound(const Value& config) {
  const Value* inbounds = config.Find("inbounds");
  if (inbounds == nullptr) return std::nullopt;
  for (const Value& entry : inbounds->as_array()) {
    const Value* tag = entry.Find("tag");
    if (tag == nullptr || !tag->is_string() || tag->as_string() != "mixed-in") continue;
    const Value* port = entry.Find("listen_port");
    if (port == nullptr || port->kind() != corvane::json::Kind::kNumber) {
      fatal("decode config: inbounds[mixed-in]: missing listen_port");
    }
    const Value* listen = entry.Find("listen");
    std::string host = listen != nullptr && listen->is_string() ? listen->as_string() : "127.0.0.1";
    auto endpoint = parseHostPort(host + ":" + port->number_literal());
    if (!endpoint) fatal("decode config: inbounds[mixed-in]: bad listen_port");
    return endpoint;
  }
  return std::nullopt;
}

int acceptFrom(int listener) { return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); }

int run(const std::string& config_path) {
  if (!env("FAKE_ENGINE_IGNORE_TERM").empty()) signal(SIGTERM, SIG_IGN);
  info("sing-box (stand-in) reading " + config_path);
  if (!env("FAKE_ENGINE_EXIT_AT_ONCE").empty()) {
    fatal("start service: exit requested by FAKE_ENGINE_EXIT_AT_ONCE");
  }

  std::ifstream in(config_path);
  if (!in) fatal("read config at " + config_path + ": " + std::strerror(errno));
  std::string text((std::istreambuf_iterator<char>(in)), {});
  auto parsed = corvane::json::Parse(text);
  if (!parsed) fatal("decode config at " + config_path + ": " + parsed.error().message());
  if (!parsed->is_object()) fatal("decode config at " + config_path + ": not an object");
  const Value& config = *parsed;
  requireTypedList(config, "inbounds");
  requireTypedList(config, "outbounds");

  ControllerOptions options;
  std::optional<Endpoint> controller_endpoint;
  if (const Value* experimental = config.Find("experimental")) {
    if (const Value* clash = experimental->Find("clash_api")) {
      const Value* address = clash->Find("external_controller");
      if (address != nullptr && address->is_string()) {
        controller_endpoint = parseHostPort(address->as_string());
        if (!controller_endpoint) fatal("decode config: experimental.clash_api: bad address");
      }
      if (const Value* secret = clash->Find("secret"); secret && secret->is_string()) {
        options.secret = secret->as_string();
      }
      if (const Value* mode = clash->Find("default_mode"); mode && mode->is_string()) {
        options.mode = mode->as_string();
      }
    }
  }
  options.behaviour = env("FAKE_ENGINE_CONTROLLER");
  options.record_path = env("FAKE_ENGINE_RECORD");
  if (const char* body = std::getenv("FAKE_ENGINE_CONFIGS_BODY")) {
    options.override_configs_body = true;
    options.configs_body = body;
  }
  options.outbound_tags = outboundTags(config);
  if (std::string traffic = env("FAKE_ENGINE_TRAFFIC"); !traffic.empty()) {
    options.traffic = parseTraffic(traffic);
  }
  if (const char* line = std::getenv("FAKE_ENGINE_TRAFFIC_LINE")) {
    options.override_traffic_line = true;
    options.traffic_line = line;
  }
  options.connections = DefaultConnections();
  if (std::string list = env("FAKE_ENGINE_CONNECTIONS"); !list.empty()) {
    auto parsed_list = corvane::json::Parse(list);
    if (!parsed_list || !parsed_list->is_array())
      fatal("FAKE_ENGINE_CONNECTIONS: not a JSON array");
    options.connections = parsed_list->as_array();
  }
  if (std::string delay = env("FAKE_ENGINE_DELAY"); !delay.empty()) options.delay = delay;

  int mixed = -1;
  if (auto endpoint = mixedInbound(config)) mixed = listenOn(*endpoint, "inbound/mixed[mixed-in]");

  auto started = std::chrono::steady_clock::now();
  std::string delay_text = env("FAKE_ENGINE_CONTROLLER_DELAY_MS");
  auto controller_at =
      started + std::chrono::milliseconds(delay_text.empty() ? 0 : std::stoi(delay_text));
  int controller_listener = -1;
  Controller controller(options);
  info("sing-box started");

  for (;;) {
    if (controller_endpoint && controller_listener < 0 &&
        std::chrono::steady_clock::now() >= controller_at) {
      controller_listener = listenOn(*controller_endpoint, "clash-api");
    }
    std::vector<pollfd> fds;
    if (mixed >= 0) fds.push_back({mixed, POLLIN, 0});
    if (controller_listener >= 0) fds.push_back({controller_listener, POLLIN, 0});
    for (int fd : controller.Descriptors()) fds.push_back({fd, POLLIN, 0});
    int timeout_ms = controller_endpoint && controller_listener < 0 ? 20 : controller.Tick();
    if (poll(fds.data(), fds.size(), timeout_ms) < 0) {
      if (errno == EINTR) continue;
      fatal(std::string("poll: ") + std::strerror(errno));
    }
    for (const pollfd& p : fds) {
      if (p.revents == 0) continue;
      if (p.fd == mixed) {
        // The stand-in proxies nothing: a client is accepted and let go.
        int client = acceptFrom(mixed);
        if (client >= 0) close(client);
      } else if (p.fd == controller_listener) {
        int client = acceptFrom(controller_listener);
        if (client >= 0) controller.Accept(client);
      } else {
        controller.OnReadable(p.fd);
      }
    }
  }
}

}  // namespace
}  // namespace fake_engine

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "version") {
    std::printf("sing-box version 0.0.0-stand-in\n\nEnvironment: test\n");
    return 0;
  }
  if (argc != 4 || std::string(argv[1]) != "run" || std::string(argv[2]) != "-c") {
    std::fprintf(stderr, "usage: sing-box run -c <config file>\n");
    return 2;
  }
  return fake_engine::run(argv[3]);
}
