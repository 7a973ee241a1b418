/*
 * Exposes the running engine's live data (traffic, connections, node latency) through its
 * controller, and turns the results into the web API's JSON. Each operation first asks the process
 * manager whether the engine runs, failing otherwise. It then takes the controller secret from the
 * runtime configuration path and passes it, with the service's route client, to the singbox
 * controller call. The ToJSON overloads flatten the results into plain objects for the front ends.
 */
#include "app/live.h"

#include "app/service.h"
#include "singbox/controller_live.h"
#include "singbox/runtime_config.h"

namespace corvane::app {
namespace {

// What the controller calls of a running engine need.
struct RunningEngine {
  std::string RuntimeConfigPath;
  std::string Secret;
};

// Fails with "VPN 未运行" when the process manager reports no running engine. Otherwise the secret is
// derived afresh on every call from the running engine's configuration path, so a restarted engine
// with a new configuration is addressed with its own secret.
Result<RunningEngine> runningEngine(const Service& service) {
  CORVANE_ASSIGN_OR_RETURN(auto running, ProcessManager(service).RunningState());
  if (!running.running) return Fail("VPN 未运行");
  const std::string& config = running.state->RuntimeConfigPath;
  return RunningEngine{config, singbox::ControllerSecret(config)};
}

}  // namespace

Result<void> RequireRunning(const Service& service) {
  // The engine itself is discarded: only the check's success or failure is returned.
  CORVANE_ASSIGN_OR_RETURN(auto engine, runningEngine(service));
  return {};
}

Result<void> FollowTraffic(const Service& service, const Context& ctx,
                           const std::function<Result<void>(const TrafficSample&)>& onSample) {
  // `engine` lives until this function returns, which is what lets the sampling lambda below
  // capture it by reference for the whole stream.
  auto engine = runningEngine(service);
  if (!engine) return Fail(engine.error());
  const singbox::Client& client = *service.RouteService;
  // The stream carries only the rates; the totals and the count come from the connection list,
  // read afresh for each sample so they never drift from the engine's own.
  return singbox::FollowTraffic(
      client, ctx, engine->Secret, [&](const singbox::Traffic& traffic) -> Result<void> {
        // A failed connection read ends the whole stream with that error; no sample is handed over
        // for that second.
        CORVANE_ASSIGN_OR_RETURN(auto connections,
                                 singbox::GetConnections(client, ctx, engine->Secret));
        return onSample(TrafficSample{
            .Up = traffic.Up,
            .Down = traffic.Down,
            .UpTotal = connections.UploadTotal,
            .DownTotal = connections.DownloadTotal,
            .Connections = static_cast<std::int64_t>(connections.List.size()),
        });
      });
}

Result<singbox::Connections> ListConnections(const Service& service, const Context& ctx) {
  CORVANE_ASSIGN_OR_RETURN(auto engine, runningEngine(service));
  return singbox::GetConnections(*service.RouteService, ctx, engine.Secret);
}

Result<void> CloseConnection(const Service& service, const Context& ctx, std::string_view id) {
  CORVANE_ASSIGN_OR_RETURN(auto engine, runningEngine(service));
  return singbox::CloseConnection(*service.RouteService, ctx, id, engine.Secret);
}

Result<void> CloseAllConnections(const Service& service, const Context& ctx) {
  CORVANE_ASSIGN_OR_RETURN(auto engine, runningEngine(service));
  return singbox::CloseAllConnections(*service.RouteService, ctx, engine.Secret);
}

Result<NodeDelay> TestNodeDelay(const Service& service, const Context& ctx) {
  CORVANE_ASSIGN_OR_RETURN(auto engine, runningEngine(service));
  // The tag comes from matching the runtime configuration against the template in SingboxDir. A
  // mismatch fails here, before any latency request is sent.
  CORVANE_ASSIGN_OR_RETURN(auto tag,
                           singbox::NodeOutboundTag(service.SingboxDir, engine.RuntimeConfigPath));
  CORVANE_ASSIGN_OR_RETURN(auto delay,
                           singbox::ProxyDelay(*service.RouteService, ctx, tag, kDelayTestURL,
                                               kDelayTestTimeout, engine.Secret));
  return NodeDelay{.Tag = tag, .DelayMs = delay};
}

// ---- JSON forms -----------------------------------------------------------------------------

json::Value ToJSON(const TrafficSample& s) {
  return json::Object{{"up", s.Up},
                      {"down", s.Down},
                      {"up_total", s.UpTotal},
                      {"down_total", s.DownTotal},
                      {"connections", s.Connections}};
}

json::Value ToJSON(const singbox::Connections& c) {
  json::Array list;
  // Each connection becomes one flat object: its metadata fields sit beside the ID and counters
  // rather than in a nested object.
  for (const singbox::Connection& connection : c.List) {
    json::Array chains;
    for (const std::string& chain : connection.Chains) chains.emplace_back(chain);
    const singbox::ConnectionMetadata& m = connection.Metadata;
    list.emplace_back(json::Object{
        {"id", connection.ID},
        {"upload", connection.Upload},
        {"download", connection.Download},
        {"start", connection.Start},
        {"chains", std::move(chains)},
        {"rule", connection.Rule},
        {"network", m.Network},
        {"type", m.Type},
        {"source_ip", m.SourceIP},
        {"source_port", m.SourcePort},
        {"destination_ip", m.DestinationIP},
        {"destination_port", m.DestinationPort},
        {"host", m.Host},
        {"process_path", m.ProcessPath},
    });
  }
  // The totals sit beside the list, so a client gets the byte counts even when no connection is
  // open and the list is empty.
  return json::Object{{"upload_total", c.UploadTotal},
                      {"download_total", c.DownloadTotal},
                      {"connections", std::move(list)}};
}

json::Value ToJSON(const NodeDelay& d) {
  return json::Object{{"tag", d.Tag}, {"delay_ms", d.DelayMs}};
}

}  // namespace corvane::app
