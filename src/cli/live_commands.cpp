// The commands of the live view: logs, stats and connections.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <ostream>

#include "app/live.h"
#include "app/service.h"
#include "base/text.h"
#include "cli/commands.h"
#include "cli/flags.h"
#include "cli/json_output.h"
#include "cli/tabwriter.h"

namespace corvane::cli {
namespace {

using namespace std::chrono_literals;

// Every controller call is bounded by the client's 3 s limit; the whole command gets this.
constexpr auto kCommandLimit = 10s;
// A running `stats --watch` measures the node's latency again after this many samples.
constexpr int kDelayEverySamples = 10;

// "512 B", "1.5 KB", "3.0 MB": binary multiples with one decimal.
std::string byteCount(std::int64_t bytes) {
  // Below 1024 the count is exact and has no decimal. For 1536 the value below becomes 1.5 in the
  // first unit: "1.5 KB".
  if (bytes < 1024) return fmt::format("{} B", bytes);
  static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB", "PB"};
  double value = static_cast<double>(bytes);
  std::size_t unit = 0;
  // Each pass divides once more and moves one unit up, stopping at PB however large the value. 3 *
  // 1024^3 ends at 3.0 with unit 2, "3.0 GB", and the largest int64 reads "8192.0 PB".
  for (value /= 1024; value >= 1024 && unit + 1 < std::size(kUnits); value /= 1024) ++unit;
  return fmt::format("{:.1f} {}", value, kUnits[unit]);
}

// How long ago `start` (RFC 3339) was: "42s", "3m05s", "2h07m"; "-" when it does not read.
std::string age(std::string_view start, const app::Timestamp& now) {
  // An unreadable start gives "-" rather than a failure, so one bad record cannot stop the table.
  auto since = app::ParseRFC3339(start);
  if (!since) return "-";
  // A start later than `now` counts as 0 s instead of a negative age.
  const std::int64_t seconds = std::max<std::int64_t>(0, now.seconds - since->seconds);
  if (seconds < 60) return fmt::format("{}s", seconds);
  // Seconds and minutes always get two digits: 185 s gives "3m05s", and 7625 s gives "2h07m".
  if (seconds < 3600) return fmt::format("{}m{:02}s", seconds / 60, seconds % 60);
  return fmt::format("{}h{:02}m", seconds / 3600, seconds % 3600 / 60);
}

std::string destination(const app::ConnectionMetadata& m) {
  // The host name when the connection has one, otherwise the destination IP; ":port" is appended
  // only when a port is recorded.
  const std::string& host = m.Host.empty() ? m.DestinationIP : m.Host;
  if (m.DestinationPort.empty()) return host;
  return host + ":" + m.DestinationPort;
}

std::string chains(const std::vector<std::string>& list) {
  std::string out;
  // The chain's hops joined with " > ", so {"a", "b"} gives "a > b" and an empty list gives an
  // empty string.
  for (const std::string& hop : list) out += (out.empty() ? "" : " > ") + hop;
  return out;
}

// Both outcomes end in a line feed, so statsBlock can append the line as it is.
std::string delayLine(const Result<app::NodeDelay>& delay) {
  if (!delay) return fmt::format("节点延迟：测试失败（{}）\n", delay.error().message());
  return fmt::format("节点延迟：{} ms（{}）\n", delay->DelayMs, text::VisibleControls(delay->Tag));
}

std::string statsBlock(const app::TrafficSample& s, const Result<app::NodeDelay>& delay) {
  return fmt::format("上传速度：{}/s，下载速度：{}/s\n", byteCount(s.Up), byteCount(s.Down)) +
         fmt::format("累计上传：{}，累计下载：{}\n", byteCount(s.UpTotal), byteCount(s.DownTotal)) +
         fmt::format("连接数：{}\n", s.Connections) + delayLine(delay);
}

// A stats report as one JSON object: the sample's members, then the latency ("delay") or why it
// could not be measured ("delay_error").
json::Value statsJSON(const app::TrafficSample& s, const Result<app::NodeDelay>& delay) {
  json::Value value = app::ToJSON(s);
  // Exactly one of "delay" and "delay_error" is set, depending on whether the last measurement
  // succeeded.
  if (delay) {
    value.Set("delay", app::ToJSON(*delay));
  } else {
    value.Set("delay_error", delay.error().message());
  }
  return value;
}

Result<void> closeConnections(const app::Service& service, Args args, bool as_json,
                              std::ostream& out, std::ostream& err) {
  // In JSON mode the flag set writes nowhere, so a parse error reaches standard error only as the
  // error object that run builds.
  FlagSet flags("connections close", FlagOutput(as_json, err));
  bool& all = flags.Bool("all", false, "关闭全部连接");
  // --json is declared only so that parsing accepts it. Its value was already taken by the caller
  // from the raw arguments.
  flags.Bool(std::string(kJSONFlag), false, std::string(kJSONFlagUsage));
  CORVANE_TRY(flags.Parse(args));
  const std::vector<std::string>& rest = flags.Args();
  // Exactly one of --all and an ID is required, so both or neither is a usage error. With several
  // IDs only the first is closed.
  if (all == !rest.empty()) return Fail("用法：corvane connections close <id>|--all");
  // One deadline covers the whole close, whichever branch runs.
  const Context ctx = Context::Background().WithTimeout(kCommandLimit);
  if (all) {
    CORVANE_TRY(app::CloseAllConnections(service, ctx));
    if (as_json) return PrintJSON(out, json::Object{{"ok", true}});
    out << "已关闭全部连接。\n";
    return {};
  }
  CORVANE_TRY(app::CloseConnection(service, ctx, rest[0]));
  if (as_json) return PrintJSON(out, json::Object{{"ok", true}});
  out << "已关闭连接：" << rest[0] << "\n";
  return {};
}

}  // namespace

Result<void> logs(const app::Service& service, Args args, std::ostream& out, std::ostream& err) {
  // JSON mode is read from the raw arguments before parsing, so the flag set's own errors are
  // already routed by it.
  const bool as_json = WantsJSON(args);
  FlagSet flags("logs", FlagOutput(as_json, err));
  std::int64_t& count = flags.Int("n", 200, "显示的行数");
  bool& follow = flags.Bool("f", false, "持续显示新写入的日志");
  flags.Bool(std::string(kJSONFlag), false, std::string(kJSONFlagUsage));
  CORVANE_TRY(flags.Parse(args));
  // -n 0 reads no tail at all; only a negative count is refused.
  if (count < 0) return Fail("-n 必须是非负整数");
  app::LogLines tail;
  if (count > 0) {
    CORVANE_ASSIGN_OR_RETURN(auto read, app::TailLog(service, count));
    tail = std::move(read);
  }
  // In JSON each batch of lines is a LogLines object: the tail first, then each appended line.
  auto print = [&](const app::LogLines& lines) -> Result<void> {
    if (as_json) return PrintJSON(out, app::ToJSON(lines));
    for (const std::string& line : lines.Lines) out << text::VisibleControls(line) << "\n";
    out.flush();
    return {};
  };
  // With -n 0 the plain form prints nothing here, while JSON still prints an empty LogLines
  // object, so a script always gets the tail first.
  if (count > 0 || as_json) CORVANE_TRY(print(tail));
  if (!follow) return {};
  // Runs until the user interrupts it.
  return app::FollowLog(service, Context::Background(), [&](std::string_view line) -> Result<void> {
    // Each followed line is printed as a batch of one line, under the tail's path.
    return print(app::LogLines{tail.Path, {std::string(line)}});
  });
}

Result<void> stats(const app::Service& service, Args args, std::ostream& out, std::ostream& err) {
  const bool as_json = WantsJSON(args);
  FlagSet flags("stats", FlagOutput(as_json, err));
  bool& watch = flags.Bool("watch", false, "每秒刷新，直到中断");
  flags.Bool(std::string(kJSONFlag), false, std::string(kJSONFlagUsage));
  CORVANE_TRY(flags.Parse(args));
  // A single report ends after its first sample; a watch runs until the user interrupts it.
  const Context ctx =
      watch ? Context::Background() : Context::Background().WithTimeout(kCommandLimit);
  int samples = 0;
  Result<app::NodeDelay> delay = Fail("");
  std::optional<Failure> failure;
  CORVANE_TRY(app::FollowTraffic(service, ctx, [&](const app::TrafficSample& sample) {
    // The count is read before it is incremented, so latency is measured on the 1st, 11th, 21st
    // sample and so on, and the others reuse the last result.
    if (samples++ % kDelayEverySamples == 0) {
      // Each measurement gets its own deadline, apart from the stream's context, so it is bounded
      // even under a watch that has none.
      delay = app::TestNodeDelay(service, Context::Background().WithTimeout(kCommandLimit));
    }
    // A single report cancels the stream after its first sample, and that sample is still printed
    // below.
    if (!watch) ctx.Cancel();
    if (as_json) return PrintJSON(out, statsJSON(sample, delay));
    // Plain reports after the first are set apart by an empty line.
    if (samples > 1) out << "\n";
    out << statsBlock(sample, delay);
    out.flush();
    return Result<void>{};
  }));
  // A stream that ends without any sample is a failure rather than empty output.
  if (samples == 0) return Fail("sing-box 控制接口没有返回流量数据");
  return {};
}

Result<void> connections(const app::Service& service, Args args, std::ostream& out,
                         std::ostream& err) {
  const bool as_json = WantsJSON(args);
  const std::vector<std::string> rest = WithoutJSON(args);
  // Only --json is removed before this test, so "close" must be the first other argument.
  if (!rest.empty() && rest[0] == "close") {
    // No non-JSON argument comes before that "close", so the first match in the raw arguments is
    // the subcommand. What follows it, a later --json included, goes to closeConnections, while a
    // --json before it is carried in as_json.
    const auto close = std::find(args.begin(), args.end(), "close");
    return closeConnections(service, args.subspan(close - args.begin() + 1), as_json, out, err);
  }
  if (!rest.empty()) return Fail("用法：corvane connections [close <id>|--all]");
  CORVANE_ASSIGN_OR_RETURN(
      auto list, app::ListConnections(service, Context::Background().WithTimeout(kCommandLimit)));
  // JSON prints the list even when it is empty; only the plain form prints a message instead.
  if (as_json) return PrintJSON(out, app::ToJSON(list));
  if (list.List.empty()) {
    out << "当前没有连接。\n";
    return {};
  }
  // One clock reading serves all rows, so their ages are measured from the same instant.
  const app::Timestamp now = app::Timestamp::Now();
  std::string table = "ID\t目标\t规则\t链路\t上传\t下载\t时长\n";
  for (const app::Connection& c : list.List) {
    // Each row has the header's seven tab-separated cells, so AlignColumns pads the first six and
    // writes the age as it is.
    table += fmt::format("{}\t{}\t{}\t{}\t{}\t{}\t{}\n", text::VisibleControls(c.ID),
                         text::VisibleControls(destination(c.Metadata)),
                         text::VisibleControls(c.Rule), text::VisibleControls(chains(c.Chains)),
                         byteCount(c.Upload), byteCount(c.Download), age(c.Start, now));
  }
  out << AlignColumns(table);
  return {};
}

}  // namespace corvane::cli
