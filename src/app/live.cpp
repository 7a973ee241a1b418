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

Result<RunningEngine> runningEngine(const Service& service) {
  auto running = ProcessManager(service).RunningState();
  if (!running) return std::unexpected(running.error());
  if (!running->running) return Fail("VPN 未运行");
  const std::string& config = running->state->RuntimeConfigPath;
  return RunningEngine{config, singbox::ControllerSecret(config)};
}

}  // namespace

corvane::Status RequireRunning(const Service& service) {
  auto engine = runningEngine(service);
  if (!engine) return std::unexpected(engine.error());
  return {};
}

corvane::Status FollowTraffic(
    const Service& service, const Context& ctx,
    const std::function<corvane::Status(const TrafficSample&)>& onSample) {
  auto engine = runningEngine(service);
  if (!engine) return std::unexpected(engine.error());
  const singbox::Client& client = *service.RouteService;
  // The stream carries only the rates; the totals and the count come from the connection list,
  // read afresh for each sample so they never drift from the engine's own.
  return singbox::FollowTraffic(
      client, ctx, engine->Secret, [&](const singbox::Traffic& traffic) -> corvane::Status {
        auto connections = singbox::GetConnections(client, ctx, engine->Secret);
        if (!connections) return std::unexpected(connections.error());
        return onSample(TrafficSample{
            .Up = traffic.Up,
            .Down = traffic.Down,
            .UpTotal = connections->UploadTotal,
            .DownTotal = connections->DownloadTotal,
            .Connections = static_cast<std::int64_t>(connections->List.size()),
        });
      });
}

Result<singbox::Connections> ListConnections(const Service& service, const Context& ctx) {
  auto engine = runningEngine(service);
  if (!engine) return std::unexpected(engine.error());
  return singbox::GetConnections(*service.RouteService, ctx, engine->Secret);
}

corvane::Status CloseConnection(const Service& service, const Context& ctx, std::string_view id) {
  auto engine = runningEngine(service);
  if (!engine) return std::unexpected(engine.error());
  return singbox::CloseConnection(*service.RouteService, ctx, id, engine->Secret);
}

corvane::Status CloseAllConnections(const Service& service, const Context& ctx) {
  auto engine = runningEngine(service);
  if (!engine) return std::unexpected(engine.error());
  return singbox::CloseAllConnections(*service.RouteService, ctx, engine->Secret);
}

Result<NodeDelay> TestNodeDelay(const Service& service, const Context& ctx) {
  auto engine = runningEngine(service);
  if (!engine) return std::unexpected(engine.error());
  auto tag = singbox::NodeOutboundTag(service.SingboxDir, engine->RuntimeConfigPath);
  if (!tag) return std::unexpected(tag.error());
  auto delay = singbox::ProxyDelay(*service.RouteService, ctx, *tag, kDelayTestURL,
                                   kDelayTestTimeout, engine->Secret);
  if (!delay) return std::unexpected(delay.error());
  return NodeDelay{.Tag = *tag, .DelayMs = *delay};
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
  return json::Object{{"upload_total", c.UploadTotal},
                      {"download_total", c.DownloadTotal},
                      {"connections", std::move(list)}};
}

json::Value ToJSON(const NodeDelay& d) {
  return json::Object{{"tag", d.Tag}, {"delay_ms", d.DelayMs}};
}

}  // namespace corvane::app
