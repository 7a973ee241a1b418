/*
 * Prepares and runs the fake engine for tests. EngineTemplate builds a JSON configuration.
 * MakeEngineDir fills an engine directory with the program as sing-box, a config.json and two
 * empty rule files. FakeEngine runs the program on its own copy of a configuration and waits for
 * its "sing-box started" line, and for the controller port when a controller is configured. The
 * program appends each controller request as a JSON line to the file named by FAKE_ENGINE_RECORD,
 * which ReadControllerRecord parses back.
 */
#include "support/fake_engine.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "base/json.h"
#include "base/text.h"
#include "support/fs.h"

namespace corvane::testsupport {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

bool canConnect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

std::string makeTempDir() {
  char pattern[] = "/tmp/fake-engine-XXXXXX";
  // mkdtemp fills in the X characters in place. On failure the test fails and "/tmp" is returned
  // as the directory.
  if (::mkdtemp(pattern) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
    return "/tmp";
  }
  return pattern;
}

}  // namespace

std::string EngineTemplate(const EngineTemplateOptions& options) {
  using json::Array;
  using json::Object;
  using json::Value;
  Object clash_api;
  // A clash_api member is added only when its option is non-empty.
  if (!options.controller.empty()) {
    clash_api.emplace_back("external_controller", Value(options.controller));
  }
  if (!options.secret.empty()) clash_api.emplace_back("secret", Value(options.secret));
  // Both outbounds are of type direct, so the "proxy" tag exists without needing any server.
  Object config{
      {"log", Value(Object{{"level", Value("info")}})},
      {"inbounds", Value(Array{
                       Value(Object{{"type", Value("tun")}, {"tag", Value("tun-in")}}),
                       Value(Object{{"type", Value("mixed")},
                                    {"tag", Value("mixed-in")},
                                    {"listen", Value("127.0.0.1")},
                                    {"listen_port", Value(options.mixed_port)}}),
                   })},
      {"outbounds", Value(Array{
                        Value(Object{{"type", Value("direct")}, {"tag", Value("proxy")}}),
                        Value(Object{{"type", Value("direct")}, {"tag", Value("direct")}}),
                    })},
  };
  // The experimental section is added only when at least one clash_api member exists. With the
  // defaults it holds external_controller alone.
  if (!clash_api.empty()) {
    config.emplace_back("experimental", Value(Object{{"clash_api", Value(std::move(clash_api))}}));
  }
  // Writes indented JSON ending with a newline.
  return json::Write(Value(std::move(config)), {.indent = true}) + "\n";
}

std::string MakeEngineDir(const std::string& dir, const std::string& config_json) {
  fs::create_directories(dir);
  std::string engine = dir + "/sing-box";
  std::error_code ec;
  // A copy rather than a link puts the executable's own path inside dir. overwrite_existing lets
  // the same directory be refilled. A failure is recorded, and the remaining steps still run.
  fs::copy_file(CORVANE_FAKE_ENGINE, engine, fs::copy_options::overwrite_existing, ec);
  EXPECT_FALSE(ec) << "copy " << CORVANE_FAKE_ENGINE << ": " << ec.message();
  // 0755 makes the copy executable whatever mode the source file has.
  fs::permissions(engine, fs::perms(0755), ec);
  WriteFile(dir + "/config.json", config_json);
  WriteFile(dir + "/geoip_cn.srs", "");
  WriteFile(dir + "/geosite_cn.srs", "");
  return engine;
}

std::string ControllerRequest::Header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    // "" is returned both when the header is absent and when its value is empty. HasHeader tells
    // these cases apart.
    if (text::EqualFold(k, name)) return v;
  }
  return "";
}

bool ControllerRequest::HasHeader(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (text::EqualFold(k, name)) return true;
  }
  return false;
}

std::vector<ControllerRequest> ReadControllerRecord(const std::string& record_path) {
  std::vector<ControllerRequest> requests;
  // A missing record file means no requests yet, and gives an empty list without a failure.
  if (!Exists(record_path)) return requests;
  std::string content = ReadFile(record_path);
  std::size_t start = 0;
  // Splits on '\n' by hand. A last line without a newline still counts, and blank lines are
  // skipped.
  while (start < content.size()) {
    std::size_t end = content.find('\n', start);
    if (end == std::string::npos) end = content.size();
    std::string_view line(content.data() + start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    auto value = json::Parse(line);
    if (!value || !value->is_object()) {
      ADD_FAILURE() << "unreadable controller record line: " << line;
      continue;
    }
    ControllerRequest r;
    // Find results are dereferenced unchecked, so every record line must carry method, path, body
    // and headers.
    r.method = value->Find("method")->as_string();
    r.path = value->Find("path")->as_string();
    r.body = value->Find("body")->as_string();
    for (const json::Value& h : value->Find("headers")->as_array()) {
      r.headers.emplace_back(h.as_array()[0].as_string(), h.as_array()[1].as_string());
    }
    requests.push_back(std::move(r));
  }
  return requests;
}

FakeEngine::FakeEngine(const std::string& config_json,
                       const std::map<std::string, std::string>& env, const std::string& program)
    : dir_(makeTempDir()) {
  WriteFile(dir_ + "/config.json", config_json);
  RunOptions options;
  options.env = env;
  // Set after copying env, so it overrides any FAKE_ENGINE_RECORD the caller passed.
  options.env["FAKE_ENGINE_RECORD"] = dir_ + "/record.jsonl";
  // stdout and stderr both go to out.log, which Output reads.
  process_ = BackgroundProcess::Start(program, {"run", "-c", dir_ + "/config.json"}, options,
                                      dir_ + "/out.log", dir_ + "/out.log");
  auto deadline = Clock::now() + std::chrono::seconds(10);
  // Polls every 10 ms for up to 10 seconds. It stops early once the process has exited, so an
  // engine that dies at start fails at once with its log.
  while (Clock::now() < deadline && Output().find("sing-box started") == std::string::npos) {
    if (!process_.Running()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_NE(Output().find("sing-box started"), std::string::npos)
      << "the stand-in engine did not start:\n"
      << Output();
  // A substring check on the JSON text, not a parse. The wait below always uses kControllerPort,
  // whatever address the configuration names.
  bool has_controller = config_json.find("external_controller") != std::string::npos;
  // When the environment sets FAKE_ENGINE_CONTROLLER_DELAY_MS, the port wait is skipped and left
  // to the test.
  if (has_controller && !env.contains("FAKE_ENGINE_CONTROLLER_DELAY_MS")) {
    EXPECT_TRUE(WaitPortOpen(kControllerPort, std::chrono::seconds(5))) << Output();
  }
}

FakeEngine::~FakeEngine() {
  // The process is stopped before its directory is removed. Removal errors are ignored.
  Stop();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

void FakeEngine::Stop() {
  // Checking Running makes a second Stop do nothing, so an explicit Stop followed by the
  // destructor is fine.
  if (process_.Running()) process_.Stop();
}

std::string FakeEngine::Output() const {
  if (!Exists(dir_ + "/out.log")) return "";
  return ReadFile(dir_ + "/out.log");
}

std::vector<ControllerRequest> FakeEngine::Requests() const {
  return ReadControllerRecord(dir_ + "/record.jsonl");
}

bool WaitPortOpen(int port, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (canConnect(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last attempt after the deadline means a zero timeout still probes once.
  return canConnect(port);
}

bool WaitPortClosed(int port, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (!canConnect(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // As in WaitPortOpen, a final probe after the deadline decides the result.
  return !canConnect(port);
}

}  // namespace corvane::testsupport
