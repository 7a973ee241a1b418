// The stand-in engine (tests/fakes/engine, built as fake-engine) from a test: engine directories
// holding it as "sing-box", configuration templates for it, a handle that runs it in the
// background, and what its controller received.
//
//   corvane::testsupport::Sandbox sandbox;
//   corvane::testsupport::MakeEngineDir(sandbox.Path("engine"));   // sing-box + config.json + .srs
//   corvane::testsupport::FakeEngine engine(corvane::testsupport::EngineTemplate(),
//                                           {{"FAKE_ENGINE_CONTROLLER", "500"}});
//   ... talk to 127.0.0.1:39090 ...
//   engine.Stop();   // also when the handle goes away
//
// The stand-in listens on the fixed ports 32081 and 39090 with the default template, so tests
// that run it belong to a test directory registered with ENGINE_PORTS (each case then runs in a
// network namespace of its own).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "support/run.h"

namespace corvane::testsupport {

inline constexpr int kMixedInboundPort = 32081;
inline constexpr int kControllerPort = 39090;

struct EngineTemplateOptions {
  // The mixed inbound's listen_port as the template states it (the builder pins it to 32081).
  int mixed_port = kMixedInboundPort;
  // The controller address; empty leaves the controller out.
  std::string controller = "127.0.0.1:39090";
  // experimental.clash_api.secret; empty leaves it out.
  std::string secret;
};

// A configuration template in the engine's format: a tun-in and a mixed-in inbound on
// 127.0.0.1, a "proxy" and a "direct" outbound, and the controller.
std::string EngineTemplate(const EngineTemplateOptions& options = {});

// Fills `dir` (created when missing) as an engine directory: a copy of the stand-in as
// "sing-box" (a file of its own, so /proc/<pid>/exe names it), `config_json` as config.json,
// and empty geoip_cn.srs and geosite_cn.srs. Returns the path of "sing-box".
std::string MakeEngineDir(const std::string& dir,
                          const std::string& config_json = EngineTemplate());

// One controller request as the stand-in recorded it.
struct ControllerRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The value of the first header called `name` (any letter case), or "" when absent.
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
};

// The stand-in running in the background on a runtime configuration written to a private
// directory. The constructor waits until the engine reports it has started and, when the
// configuration has a controller and no delay was asked for, until the controller accepts
// connections; a failure fails the test. Every request to the controller is recorded.
class FakeEngine {
 public:
  // Runs `program` (the stand-in by default) with `config_json`; `env` adds FAKE_ENGINE_*
  // knobs and anything else the engine's environment should hold.
  explicit FakeEngine(const std::string& config_json,
                      const std::map<std::string, std::string>& env = {},
                      const std::string& program = CORVANE_FAKE_ENGINE);
  FakeEngine(const FakeEngine&) = delete;
  FakeEngine& operator=(const FakeEngine&) = delete;
  ~FakeEngine();

  pid_t pid() const { return process_.pid(); }
  bool Running() { return process_.Running(); }
  // Stops the engine (SIGTERM, then SIGKILL) and collects it.
  void Stop();
  // What the engine printed so far.
  std::string Output() const;
  // The controller requests so far, in order.
  std::vector<ControllerRequest> Requests() const;

 private:
  std::string dir_;
  BackgroundProcess process_;
};

// The controller requests recorded in `record_path` (FAKE_ENGINE_RECORD), in order.
std::vector<ControllerRequest> ReadControllerRecord(const std::string& record_path);

// True once a connection to 127.0.0.1:<port> succeeds within `timeout`.
bool WaitPortOpen(int port, std::chrono::milliseconds timeout);

// True once nothing accepts connections on 127.0.0.1:<port> within `timeout`.
bool WaitPortClosed(int port, std::chrono::milliseconds timeout);

}  // namespace corvane::testsupport
