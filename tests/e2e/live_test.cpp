// The live view through the real binary against a VPN started with the fake account service and
// the stand-in engine: the commands (stats, connections, logs) and the console's routes (traffic
// and log event streams, connections, delay).
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "base/json.h"
#include "support/fake_account.h"
#include "support/fake_engine.h"
#include "support/fs.h"
#include "support/http_client.h"
#include "support/reaper.h"
#include "support/run.h"
#include "support/sandbox.h"
#include "support/vpn_sandbox.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using Clock = std::chrono::steady_clock;
using testsupport::HttpExchange;
using testsupport::HttpReply;
using testsupport::RunCorvane;
using testsupport::RunResult;

constexpr const char* kSession =
    R"({"email":"a@b.c","token":"tok-1","vip_end_time":"2030-01-01","is_vip":true,"mb":1024})";
// The node's outbound keeps the tag the service gave it.
constexpr const char* kConnectionAnswer =
    R"({"code":200,"data":{"id":7,"name":"Tokyo","config":)"
    R"({"type":"socks","tag":"tokyo-01","server":"127.0.0.1","server_port":1080}}})";
constexpr const char* kConnections = R"([
  {"id":"aaaa-1","upload":1536,"download":3145728,"start":"2026-01-01T00:00:00Z",
   "chains":["tokyo-01"],"rule":"final","metadata":{"network":"tcp","host":"example.com",
   "destinationIP":"93.184.216.34","destinationPort":"443","processPath":"/usr/bin/curl"}},
  {"id":"bbbb-2","upload":10,"download":20,"start":"2026-01-01T00:00:00Z","chains":["direct"],
   "rule":"ip_cidr","metadata":{"host":"","destinationIP":"1.1.1.1","destinationPort":"853"}},
  {"id":"cccc-3","upload":0,"download":0,"start":"","chains":[],"rule":"",
   "metadata":{"host":"evil\u001b[31m.example","destinationPort":"80"}}])";

class LiveCommandsTest : public testsupport::VpnTest {
 protected:
  void SetUp() override {
    VpnTest::SetUp();
    account_.Answer("POST", "/node/vip-connection-info/v2", 200, kConnectionAnswer);
    testsupport::WriteFile(box_.session_path(), kSession, 0600);
    extra_env_["FAKE_ENGINE_TRAFFIC"] = "2048:1048576";
    extra_env_["FAKE_ENGINE_CONNECTIONS"] = kConnections;
  }

  RunResult Corvane(const std::vector<std::string>& args) {
    return RunCorvane(args, {.env = Env(), .timeout = 20000ms});
  }

  void StartVPN() {
    auto start = Corvane({"start"});
    ASSERT_EQ(start.exit_code, 0) << start;
  }

  std::string LogPath() const { return box_.state_dir() + "/sing-box.log"; }

  std::string RuntimeConfig() const { return box_.state_dir() + "/singbox.runtime.json"; }

  // Puts a secret the engine does not know into the runtime configuration; returns the file's
  // text as it was.
  std::string PlantWrongSecret() {
    const std::string config = testsupport::ReadFile(RuntimeConfig());
    auto parsed = json::Parse(config);
    EXPECT_TRUE(parsed) << config;
    if (!parsed) return config;
    parsed->Find("experimental")->Find("clash_api")->Set("secret", json::Value("wrong"));
    testsupport::WriteFile(RuntimeConfig(), json::Write(*parsed), 0600);
    return config;
  }
};

TEST_F(LiveCommandsTest, StatsShowRatesTotalsConnectionsAndTheNodesLatency) {
  StartVPN();
  auto stats = Corvane({"stats"});
  ASSERT_EQ(stats.exit_code, 0) << stats;
  EXPECT_THAT(stats.out, MatchesRegex("上传速度：2.0 KB/s，下载速度：1.0 MB/s\n"
                                      "累计上传：[0-9.]+ KB，累计下载：[0-9.]+ MB\n"
                                      "连接数：3\n"
                                      "节点延迟：87 ms（tokyo-01）\n"))
      << stats;
  // The latency was measured through the node's own outbound.
  bool asked = false;
  for (const auto& r : testsupport::ReadControllerRecord(box_.Path("controller.log"))) {
    if (r.path.starts_with("/proxies/tokyo-01/delay?")) asked = true;
  }
  EXPECT_TRUE(asked);

  // For scripts: one object with the same figures.
  auto as_json = Corvane({"stats", "--json"});
  ASSERT_EQ(as_json.exit_code, 0) << as_json;
  auto report = json::Parse(as_json.out);
  ASSERT_TRUE(report) << as_json;
  EXPECT_EQ(report->Find("up")->number_literal(), "2048");
  EXPECT_EQ(report->Find("down")->number_literal(), "1048576");
  EXPECT_EQ(report->Find("connections")->number_literal(), "3");
  EXPECT_EQ(json::Write(*report->Find("delay")), R"({"tag":"tokyo-01","delay_ms":87})");

  // A watch repeats the report each second until it is interrupted.
  auto watch = RunCorvane({"stats", "--watch"}, {.env = Env(), .timeout = 3500ms});
  EXPECT_TRUE(watch.timed_out) << watch;
  EXPECT_GE(std::count(watch.out.begin(), watch.out.end(), '\n'), 2 * 5 - 1) << watch;
}

TEST_F(LiveCommandsTest, ConnectionsAreListedAndClosed) {
  StartVPN();
  auto list = Corvane({"connections"});
  ASSERT_EQ(list.exit_code, 0) << list;
  EXPECT_THAT(
      list.out,
      MatchesRegex("ID +目标 +规则 +链路 +上传 +下载 +时长\n"
                   "aaaa-1 +example.com:443 +final +tokyo-01 +1.5 KB +3.0 MB +[0-9]+h[0-9]{2}m\n"
                   "bbbb-2 +1.1.1.1:853 +ip_cidr +direct +10 B +20 B +[0-9]+h[0-9]{2}m\n"
                   "cccc-3 +evil\\\\x1b\\[31m.example:80 +0 B +0 B +-\n"))
      << list;

  auto as_json = Corvane({"connections", "--json"});
  ASSERT_EQ(as_json.exit_code, 0) << as_json;
  auto listed = json::Parse(as_json.out);
  ASSERT_TRUE(listed) << as_json;
  ASSERT_EQ(listed->Find("connections")->as_array().size(), 3u);
  EXPECT_EQ(listed->Find("connections")->as_array()[2].Find("host")->as_string(),
            "evil\x1b[31m.example");

  auto close = Corvane({"connections", "close", "bbbb-2"});
  ASSERT_EQ(close.exit_code, 0) << close;
  EXPECT_EQ(close.out, "已关闭连接：bbbb-2\n");
  list = Corvane({"connections"});
  EXPECT_THAT(list.out, HasSubstr("aaaa-1"));
  EXPECT_THAT(list.out, Not(HasSubstr("bbbb-2")));

  auto all = Corvane({"connections", "--json", "close", "--all"});
  ASSERT_EQ(all.exit_code, 0) << all;
  EXPECT_EQ(all.out, "{\"ok\":true}\n");
  EXPECT_EQ(Corvane({"connections"}).out, "当前没有连接。\n");

  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"connections", "close"},
                                             {"connections", "close", "--all", "x"},
                                             {"connections", "x"}}) {
    auto r = Corvane(args);
    EXPECT_EQ(r.exit_code, 1) << r;
    EXPECT_THAT(r.err, HasSubstr("用法：corvane connections")) << r;
  }
}

TEST_F(LiveCommandsTest, LogsShowTheTailAndFollowWhatIsAppended) {
  testsupport::WriteFile(LogPath(), "one\ntwo\nthree\x1b[2J\n");
  auto tail = Corvane({"logs", "-n", "2"});
  ASSERT_EQ(tail.exit_code, 0) << tail;
  EXPECT_EQ(tail.out, "two\nthree\\x1b[2J\n");

  // Following: the tail, then what is appended while it runs, until it is interrupted.
  std::thread writer([&] {
    std::this_thread::sleep_for(1000ms);
    std::ofstream(LogPath(), std::ios::app) << "four\n";
  });
  auto follow = RunCorvane({"logs", "-n", "1", "-f"}, {.env = Env(), .timeout = 2500ms});
  writer.join();
  EXPECT_TRUE(follow.timed_out) << follow;
  EXPECT_EQ(follow.out, "three\\x1b[2J\nfour\n") << follow;

  auto as_json = Corvane({"logs", "-n", "1", "--json"});
  ASSERT_EQ(as_json.exit_code, 0) << as_json;
  EXPECT_EQ(as_json.out, R"({"path":")" + LogPath() +
                             R"(","lines":["four"]})"
                             "\n");

  auto negative = Corvane({"logs", "-n", "-1"});
  EXPECT_EQ(negative.exit_code, 1);
  EXPECT_EQ(negative.err, "-n 必须是非负整数\n");
}

// Each failure is one clear message and exit status 1, well before any hang.
TEST_F(LiveCommandsTest, FailuresAreClearMessages) {
  const std::vector<std::vector<std::string>> commands = {
      {"stats"}, {"connections"}, {"connections", "close", "--all"}};
  for (const auto& args : commands) {
    auto r = Corvane(args);
    EXPECT_EQ(r.exit_code, 1) << r;
    EXPECT_EQ(r.err, "VPN 未运行\n") << r;
  }
  auto as_json = Corvane({"stats", "--json"});
  EXPECT_EQ(as_json.exit_code, 1) << as_json;
  EXPECT_EQ(as_json.err, R"({"error":"VPN 未运行"})"
                         "\n")
      << as_json;

  StartVPN();
  const std::string config = PlantWrongSecret();
  for (const auto& args : commands) {
    auto r = Corvane(args);
    EXPECT_EQ(r.exit_code, 1) << r;
    EXPECT_EQ(r.err, "sing-box 控制接口拒绝了访问密钥（HTTP 401）\n") << r;
  }
  testsupport::WriteFile(RuntimeConfig(), config, 0600);

  // An engine that stops answering.
  ASSERT_EQ(kill(RecordedPID(), SIGSTOP), 0);
  for (const auto& args : commands) {
    auto started = std::chrono::steady_clock::now();
    auto r = Corvane(args);
    EXPECT_EQ(r.exit_code, 1) << r;
    EXPECT_EQ(r.err, "sing-box 控制接口 3 秒内没有响应\n") << r;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);
  }
  kill(RecordedPID(), SIGCONT);
}

TEST_F(LiveCommandsTest, ATrafficLineThatIsNotJSONFailsTheStats) {
  extra_env_["FAKE_ENGINE_TRAFFIC_LINE"] = "{\"up\":1,";
  StartVPN();
  auto r = Corvane({"stats"});
  EXPECT_EQ(r.exit_code, 1) << r;
  EXPECT_THAT(r.err, ::testing::StartsWith("sing-box 控制接口返回的流量数据不是有效的 JSON："))
      << r;
}

constexpr const char* kTooMany =
    R"({"error":"实时数据流过多：最多同时打开 32 个，请关闭其他页面后重试"})"
    "\n";

// One event stream read from the console over a raw connection: the reply's head, then the
// events as they arrive. Reads are bounded by the deadlines given.
class EventStream {
 public:
  EventStream(int port, const std::string& target) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    const std::string request =
        "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    (void)!::write(fd_, request.data(), request.size());
  }
  ~EventStream() { Close(); }

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // The status line and header fields, once they have arrived.
  std::string Head(std::chrono::milliseconds timeout = 5s) {
    const auto deadline = Clock::now() + timeout;
    while (head_.empty() && Fill(deadline)) {
      if (const auto end = buffer_.find("\r\n\r\n"); end != std::string::npos) {
        head_ = buffer_.substr(0, end + 2);
        buffer_.erase(0, end + 4);
      }
    }
    return head_;
  }

  // The next event's text (without its blank line), or nothing when the stream ends or no
  // event comes in time. Comments are skipped.
  std::optional<std::string> Next(std::chrono::milliseconds timeout = 5s) {
    const auto deadline = Clock::now() + timeout;
    if (Head(timeout).empty()) return std::nullopt;
    for (;;) {
      if (const auto end = buffer_.find("\n\n"); end != std::string::npos) {
        std::string event = buffer_.substr(0, end);
        buffer_.erase(0, end + 2);
        if (event.starts_with(":")) continue;
        return event;
      }
      if (!Fill(deadline)) return std::nullopt;
    }
  }

  // True when the server ends the connection within `timeout`.
  bool Ended(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (Fill(deadline)) {
    }
    return closed_;
  }

 private:
  bool Fill(Clock::time_point deadline) {
    if (fd_ < 0 || closed_) return false;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= 0ms) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char chunk[4096];
    const ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool closed_ = false;
  std::string head_;
  std::string buffer_;
};

int CountEntries(const std::string& dir) {
  int n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

// The same sandbox with a console (`corvane web`) serving the live view.
class LiveConsoleTest : public LiveCommandsTest {
 protected:
  void TearDown() override {
    console_.Stop();
    LiveCommandsTest::TearDown();
  }

  void StartConsole() {
    port_ = testsupport::FreeLoopbackPort();
    console_ = testsupport::BackgroundProcess::Start(
        CORVANE_BINARY, {"web", "--listen", "127.0.0.1:" + std::to_string(port_)}, {.env = Env()},
        box_.Path("console.out"), box_.Path("console.err"));
    ASSERT_TRUE(testsupport::WaitPortOpen(port_, 10s))
        << testsupport::ReadFile(box_.Path("console.err"));
  }

  HttpReply Call(const std::string& method, const std::string& target,
                 std::optional<std::string> body = std::nullopt) {
    return HttpExchange(port_, {.method = method, .target = target, .body = std::move(body)});
  }

  std::string Proc(const std::string& what) const {
    return "/proc/" + std::to_string(console_.pid()) + "/" + what;
  }

  // The console's threads by name, for failure messages.
  std::string ThreadNames() const {
    std::string names;
    for (const auto& task : std::filesystem::directory_iterator(Proc("task"))) {
      names += " " + testsupport::ReadFile((task.path() / "comm").string());
    }
    return names;
  }

  testsupport::BackgroundProcess console_;
  int port_ = 0;
};

TEST_F(LiveConsoleTest, TrafficStreamsEachSecondsRatesAndTotals) {
  StartVPN();
  StartConsole();
  EventStream stream(port_, "/api/traffic");
  const std::string head = stream.Head();
  EXPECT_THAT(head, ::testing::StartsWith("HTTP/1.1 200 "));
  EXPECT_THAT(head, HasSubstr("Content-Type: text/event-stream; charset=utf-8\r\n"));
  EXPECT_THAT(head, HasSubstr("Cache-Control: no-store\r\n"));
  EXPECT_THAT(head, Not(HasSubstr("Content-Length")));
  for (int i = 0; i < 2; ++i) {
    auto event = stream.Next();
    ASSERT_TRUE(event) << "event " << i;
    EXPECT_THAT(*event, MatchesRegex(R"(data: \{"up":2048,"down":1048576,"up_total":[0-9]+,)"
                                     R"("down_total":[0-9]+,"connections":3\})"));
  }

  // Stopping the VPN ends the stream, and not as a failure.
  auto stop = Corvane({"stop"});
  ASSERT_EQ(stop.exit_code, 0) << stop;
  for (int i = 0; i < 10; ++i) {
    auto event = stream.Next(5s);
    if (!event) break;
    EXPECT_THAT(*event, Not(HasSubstr("error")));
  }
  EXPECT_TRUE(stream.Ended(100ms));
}

TEST_F(LiveConsoleTest, ConnectionsAreListedClosedAndTheNodeTimed) {
  StartVPN();
  StartConsole();
  auto list = Call("GET", "/api/connections");
  ASSERT_EQ(list.status, 200) << list;
  auto parsed = json::Parse(list.body);
  ASSERT_TRUE(parsed) << list;
  ASSERT_EQ(parsed->Find("connections")->as_array().size(), 3u) << list;
  // Engine text is relayed as JSON text, control characters escaped.
  EXPECT_THAT(list.body, HasSubstr(R"("host":"evil\u001b[31m.example")"));
  EXPECT_THAT(list.body, HasSubstr(R"({"id":"aaaa-1","upload":1536,"download":3145728,)"
                                   R"("start":"2026-01-01T00:00:00Z","chains":["tokyo-01"],)"
                                   R"("rule":"final","network":"tcp")"));

  struct Case {
    std::string body;
    int status;
    std::string reply;
  } cases[] = {
      {R"({})", 400, R"({"error":"请给出要关闭的连接 ID，或以 all 关闭全部连接"})"},
      {R"({"id":"aaaa-1","all":true})", 400,
       R"({"error":"请给出要关闭的连接 ID，或以 all 关闭全部连接"})"},
      {R"({"id":7})", 400, R"({"error":"请求数据格式不正确"})"},
      {R"({"id":"../x"})", 400, R"({"error":"连接 ID 不正确：../x"})"},
      {R"({"id":"bbbb-2"})", 200, R"({"ok":true})"},
  };
  for (const Case& c : cases) {
    auto reply = Call("POST", "/api/connections/close", c.body);
    EXPECT_EQ(reply.status, c.status) << c.body << reply;
    EXPECT_EQ(reply.body, c.reply + "\n") << c.body;
  }
  list = Call("GET", "/api/connections");
  EXPECT_THAT(list.body, HasSubstr("aaaa-1"));
  EXPECT_THAT(list.body, Not(HasSubstr("bbbb-2")));

  EXPECT_EQ(Call("POST", "/api/connections/close", R"({"all":true})").body, "{\"ok\":true}\n");
  // The totals go on growing with the stand-in's traffic; the list is empty.
  EXPECT_THAT(
      Call("GET", "/api/connections").body,
      MatchesRegex(R"(\{"upload_total":[0-9]+,"download_total":[0-9]+,"connections":\[\]\}\s)"));

  auto delay = Call("GET", "/api/delay");
  EXPECT_EQ(delay.status, 200) << delay;
  EXPECT_EQ(delay.body, "{\"tag\":\"tokyo-01\",\"delay_ms\":87}\n");
}

// Each failure of the engine is the JSON error on the plain routes, and on the traffic stream an
// error event and then the end of the stream.
TEST_F(LiveConsoleTest, EngineFailuresAreClearMessages) {
  StartConsole();
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"GET", "/api/connections"}, {"POST", "/api/connections/close"}, {"GET", "/api/delay"}};
  auto expectEverywhere = [&](const std::string& message, bool stream_refused) {
    const std::string error = json::Write(json::Object{{"error", message}}) + "\n";
    for (const auto& [method, target] : routes) {
      auto started = Clock::now();
      auto reply = Call(method, target, method == "POST" ? R"({"all":true})" : "");
      EXPECT_EQ(reply.status, 400) << target << reply;
      EXPECT_EQ(reply.body, error) << target;
      EXPECT_LT(Clock::now() - started, 6s) << target;
    }
    EventStream stream(port_, "/api/traffic");
    if (stream_refused) {
      EXPECT_THAT(stream.Head(), ::testing::StartsWith("HTTP/1.1 400 "));
      return;
    }
    EXPECT_THAT(stream.Head(), ::testing::StartsWith("HTTP/1.1 200 "));
    EXPECT_EQ(stream.Next(8s), "event: error\ndata: " + error.substr(0, error.size() - 1));
    EXPECT_TRUE(stream.Ended(2s)) << "the stream goes on after its error";
  };

  expectEverywhere("VPN 未运行", true);

  StartVPN();
  const std::string config = PlantWrongSecret();
  expectEverywhere("sing-box 控制接口拒绝了访问密钥（HTTP 401）", false);
  testsupport::WriteFile(RuntimeConfig(), config, 0600);

  ASSERT_EQ(kill(testsupport::RecordedEnginePID(box_), SIGSTOP), 0);
  expectEverywhere("sing-box 控制接口 3 秒内没有响应", false);
}

TEST_F(LiveConsoleTest, ATrafficLineThatIsNotJSONEndsTheStreamWithAnError) {
  extra_env_["FAKE_ENGINE_TRAFFIC_LINE"] = "{\"up\":1,";
  StartVPN();
  StartConsole();
  EventStream stream(port_, "/api/traffic");
  auto event = stream.Next(8s);
  ASSERT_TRUE(event);
  EXPECT_THAT(*event, MatchesRegex("event: error\ndata: \\{\"error\":\"sing-box "
                                   "控制接口返回的流量数据不是有效的 JSON：.*\"\\}"));
  EXPECT_TRUE(stream.Ended(2s));
}

// Lines appended from now on, through the log's creation, growth and truncation; what was there
// before is not sent, and control characters arrive escaped inside the JSON.
TEST_F(LiveConsoleTest, TheLogIsFollowedThroughCreationAndTruncation) {
  StartConsole();
  std::filesystem::create_directories(box_.state_dir());
  EventStream stream(port_, "/api/logs/follow");
  ASSERT_THAT(stream.Head(), HasSubstr("Content-Type: text/event-stream; charset=utf-8\r\n"));

  auto linesOf = [&](int want) {
    std::vector<std::string> lines;
    const auto deadline = Clock::now() + 5s;
    while (static_cast<int>(lines.size()) < want && Clock::now() < deadline) {
      auto event = stream.Next(1s);
      if (!event) continue;
      EXPECT_TRUE(event->starts_with("data: ")) << *event;
      auto data = json::Parse(event->substr(6));
      if (!data || !data->Find("lines")) {
        ADD_FAILURE() << *event;
        break;
      }
      for (const auto& line : data->Find("lines")->as_array()) lines.push_back(line.as_string());
    }
    return lines;
  };

  struct Step {
    std::ios::openmode mode;
    std::string text;
    std::vector<std::string> lines;
  } steps[] = {
      {std::ios::trunc, "first\n", {"first"}},                        // created
      {std::ios::app, "second\nthi", {"second"}},                     // a partial line waits
      {std::ios::app, "rd\x1b[2J\n", {"third\x1b[2J"}},               // ... for its end
      {std::ios::trunc, "after truncation\n", {"after truncation"}},  // cut short
  };
  for (const Step& step : steps) {
    std::this_thread::sleep_for(400ms);  // the follower sees each change on its own
    std::ofstream(LogPath(), std::ios::out | step.mode) << step.text;
    EXPECT_EQ(linesOf(static_cast<int>(step.lines.size())), step.lines) << step.text;
  }
}

// The streams are capped; a client that goes away frees its stream and leaves no descriptor or
// thread behind; shutting the console down ends the streams still open.
TEST_F(LiveConsoleTest, StreamsAreCappedAndEndWithTheirClients) {
  StartVPN();
  StartConsole();
  // The idle counts, once the console's start-up has settled (its threads start after it
  // listens): two equal readings in a row, within a bounded wait.
  auto counts = [&] { return std::pair{CountEntries(Proc("fd")), CountEntries(Proc("task"))}; };
  auto idle = counts();
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(300ms);
    const auto now = counts();
    if (now == idle) break;
    idle = now;
  }
  const auto [fds_idle, threads_idle] = idle;

  // One traffic stream (which starts the relay's thread) and log streams up to the cap.
  std::vector<std::unique_ptr<EventStream>> streams;
  streams.push_back(std::make_unique<EventStream>(port_, "/api/traffic"));
  ASSERT_TRUE(streams.back()->Next(5s));
  for (int i = 1; i < 32; ++i) {
    streams.push_back(std::make_unique<EventStream>(port_, "/api/logs/follow"));
    ASSERT_THAT(streams.back()->Head(), ::testing::StartsWith("HTTP/1.1 200 ")) << i;
  }
  for (const std::string target : {"/api/logs/follow", "/api/traffic"}) {
    auto refused = Call("GET", target);
    EXPECT_EQ(refused.status, 503) << refused;
    EXPECT_EQ(refused.body, kTooMany);
  }

  streams.clear();
  // Bounded wait: the streams notice their clients within a poll step, the relay at its next
  // sample.
  bool settled = false;
  for (int i = 0; i < 50 && !settled; ++i) {
    settled = CountEntries(Proc("fd")) == fds_idle && CountEntries(Proc("task")) == threads_idle;
    if (!settled) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(settled) << "descriptors " << CountEntries(Proc("fd")) << " (idle " << fds_idle
                       << "), threads " << CountEntries(Proc("task")) << " (idle " << threads_idle
                       << "):" << ThreadNames();

  EventStream again(port_, "/api/traffic");
  ASSERT_TRUE(again.Next(5s)) << "a stream is free again";
  EventStream log(port_, "/api/logs/follow");
  ASSERT_THAT(log.Head(), ::testing::StartsWith("HTTP/1.1 200 "));

  // The console shuts down: both streams end, and so does the console, promptly.
  ASSERT_EQ(kill(console_.pid(), SIGTERM), 0);
  EXPECT_TRUE(again.Ended(5s));
  EXPECT_TRUE(log.Ended(5s));
  EXPECT_TRUE(console_.WaitForExit(5s));
}

}  // namespace
}  // namespace corvane
