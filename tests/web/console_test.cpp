// The web console as a real process (corvane web --listen 127.0.0.1:<port>), driven over HTTP
// against the fake account service and, for starts, the stand-in engine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "support/fake_account.h"
#include "support/fake_engine.h"
#include "support/fs.h"
#include "support/http_client.h"
#include "support/reaper.h"
#include "support/run.h"
#include "support/sandbox.h"

namespace corvane {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;
using testsupport::FakeAccount;
using testsupport::HttpConnection;
using testsupport::HttpExchange;
using testsupport::HttpReply;
using testsupport::HttpRequest;
using testsupport::ReadFile;
using testsupport::WriteFile;

// The console's replies for a body it cannot decode and for a method a route does not take; tests
// compare whole bodies, including the trailing newline.
constexpr const char* kBadBody = "{\"error\":\"请求数据格式不正确\"}\n";
constexpr const char* kWrongMethod = "{\"error\":\"请求方法不支持\"}\n";
// The fake service's answer to a login; its mb value of 10.5 comes back in the session that the
// console returns.
constexpr const char* kLoginAnswer =
    R"({"code":200,"data":{"token":"tok-123","vip_end_time":"2030-01-01","is_vip":true,)"
    R"("mb":10.5},"msg":"ok"})";
// A signed-in session that tests write into the sandbox, so that routes needing a session get past
// the sign-in check.
constexpr const char* kSession =
    R"({"email":"a@b.c","token":"tok-123","vip_end_time":"","is_vip":true,"mb":0})";

// Every reply of the console carries these, whatever its route or status.
void ExpectSecurityHeaders(const HttpReply& reply) {
  EXPECT_EQ(reply.Header("Cache-Control"), "no-store") << reply;
  EXPECT_EQ(reply.Header("X-Content-Type-Options"), "nosniff") << reply;
  EXPECT_EQ(reply.Header("X-Frame-Options"), "DENY") << reply;
  EXPECT_EQ(reply.Header("Content-Security-Policy"),
            "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
            "img-src 'self'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'")
      << reply;
  EXPECT_EQ(reply.Header("Referrer-Policy"), "no-referrer") << reply;
}

// Checks the status, the exact body and the JSON content type, then the security headers.
void ExpectJSON(const HttpReply& reply, int status, const std::string& body) {
  EXPECT_EQ(reply.status, status) << reply;
  EXPECT_EQ(reply.body, body) << reply;
  EXPECT_EQ(reply.Header("Content-Type"), "application/json; charset=utf-8") << reply;
  ExpectSecurityHeaders(reply);
}

class ConsoleTest : public ::testing::Test {
 protected:
  // Runs once for the whole suite, so the fake service and the subreaper role are shared by every
  // test; as subreaper, this process can reap descendants the console leaves behind.
  static void SetUpTestSuite() {
    testsupport::BecomeChildSubreaper();
    account_ = std::make_unique<FakeAccount>();
  }
  static void TearDownTestSuite() { account_.reset(); }

  void SetUp() override {
    // The fake service is shared across tests, so this index marks where the current test's
    // requests begin; NewAccountRequests slices from it.
    requests_before_ = account_->Requests().size();
    // Each test gets its own console process, a fresh loopback port and a fresh sandbox.
    port_ = testsupport::FreeLoopbackPort();
    auto env = box_.Env();
    env["CORVANE_API_BASE_URL"] = account_->BaseURL();
    // The service settles on its engine directory when the console starts.
    testsupport::MakeEngineDir(box_.Path("engine"));
    env["CORVANE_SINGBOX_DIR"] = box_.Path("engine");
    // The console's output and errors go to files in the sandbox, read by PrintsItsAddressAsTyped
    // and by the failure message below.
    console_ = testsupport::BackgroundProcess::Start(
        CORVANE_BINARY, {"web", "--listen", "127.0.0.1:" + std::to_string(port_)}, {.env = env},
        box_.Path("console.out"), box_.Path("console.err"));
    // Tests begin only once the console accepts connections; if it does not within ten seconds,
    // its error output is shown.
    ASSERT_TRUE(testsupport::WaitPortOpen(port_, seconds(10)))
        << ReadFile(box_.Path("console.err"));
  }

  void TearDown() override {
    console_.Stop();
    // After the console stops, this collects any children that have exited, including ones handed
    // to this process as subreaper.
    testsupport::ReapExitedChildren();
  }

  // Sends one request on a new connection; extra headers such as Host, Origin or Sec-Fetch-Site
  // let tests pose as other sites.
  HttpReply Call(const std::string& method, const std::string& target,
                 std::optional<std::string> body = std::nullopt,
                 std::vector<std::pair<std::string, std::string>> headers = {}) {
    return HttpExchange(port_, {.method = method,
                                .target = target,
                                .headers = std::move(headers),
                                .body = std::move(body)});
  }

  std::vector<testsupport::RecordedRequest> NewAccountRequests() const {
    auto all = account_->Requests();
    // Relies on the recorded list only growing, so entries before requests_before_ belong to
    // earlier tests.
    return {all.begin() + static_cast<std::ptrdiff_t>(requests_before_), all.end()};
  }

  testsupport::Sandbox box_;
  testsupport::BackgroundProcess console_;
  int port_ = 0;
  size_t requests_before_ = 0;
  // Static, so that one fake service lives through every test of the suite; it is defined outside
  // the class below.
  static std::unique_ptr<FakeAccount> account_;
};
std::unique_ptr<FakeAccount> ConsoleTest::account_;

TEST_F(ConsoleTest, PrintsItsAddressAsTyped) {
  EXPECT_EQ(ReadFile(box_.Path("console.out")),
            "Corvane Web UI: http://127.0.0.1:" + std::to_string(port_) + "\n");
}

TEST_F(ConsoleTest, EveryRouteRefusesOtherMethods) {
  struct Case {
    std::string path;
    std::string allowed;
  } routes[] = {
      {"/api/status", "GET"},  {"/api/login", "POST"},       {"/api/logout", "POST"},
      {"/api/nodes", "GET"},   {"/api/select-node", "POST"}, {"/api/route-mode", "POST"},
      {"/api/start", "POST"},  {"/api/stop", "POST"},        {"/api/logs", "GET"},
      {"/api/traffic", "GET"}, {"/api/connections", "GET"},  {"/api/connections/close", "POST"},
      {"/api/delay", "GET"},   {"/api/logs/follow", "GET"},
  };
  for (const auto& route : routes) {
    // Lowercase get is listed to show that method names are matched with case; each wrong method
    // gets a 405 with the one allowed method in Allow.
    for (const std::string wrong : {"GET", "POST", "PUT", "DELETE", "get"}) {
      if (wrong == route.allowed) continue;
      // GET is sent without a body and every other method with {}, so a refusal cannot come from a
      // missing or unexpected body.
      const HttpReply reply =
          Call(wrong, route.path, wrong == "GET" ? std::nullopt : std::optional<std::string>("{}"));
      SCOPED_TRACE(wrong + " " + route.path);
      ExpectJSON(reply, 405, kWrongMethod);
      EXPECT_EQ(reply.Header("Allow"), route.allowed);
    }
  }
  // HEAD is not GET.
  const HttpReply head = Call("HEAD", "/api/status");
  EXPECT_EQ(head.status, 405) << head;
  EXPECT_EQ(head.Header("Allow"), "GET");
  ExpectSecurityHeaders(head);
  EXPECT_EQ(head.body, "");
  // A refused method never reaches the service.
  EXPECT_TRUE(NewAccountRequests().empty());
}

TEST_F(ConsoleTest, RefusesBodiesThatAreNotOneRecord) {
  // 2 << 20 is 2 MiB of letters, twice the one-mebibyte body limit, so the value cannot end inside
  // the bytes the server keeps.
  const std::string oversized =
      R"({"email":")" + std::string(2 << 20, 'a') + R"(","password":"p"})";
  // (1 << 20) - 4 spaces leave four bytes for the record, so it starts inside the limit but ends
  // past it.
  const std::string past_limit = std::string((1 << 20) - 4, ' ') + R"({"email":"a"})";
  for (const std::string& body :
       {std::string(), std::string("{"), std::string(R"({"email":"a",)"),
        std::string(R"({"email":"a","password":"b","x":1})"), std::string(R"({"email":5})"),
        std::string("[]"), oversized, past_limit}) {
    SCOPED_TRACE(body.substr(0, 60));
    ExpectJSON(Call("POST", "/api/login", body), 400, kBadBody);
  }
  // The ID must be a plain integer in range: a string, a fraction, or 1e400, which overflows every
  // number type, is refused.
  for (const std::string body : {R"({"id":"5"})", R"({"id":1.5})", R"({"id":1e400})"}) {
    SCOPED_TRACE(body);
    ExpectJSON(Call("POST", "/api/select-node", body), 400, kBadBody);
  }
  ExpectJSON(Call("POST", "/api/start", R"({"node_id":"7"})"), 400, kBadBody);
  ExpectJSON(Call("POST", "/api/route-mode", R"({"mode":["rule"]})"), 400, kBadBody);
  EXPECT_TRUE(NewAccountRequests().empty());

  // A body sent as a fragment of what it announced, then the client stops sending.
  HttpConnection cut(port_);
  // Content-Length announces 50 bytes but only 6 follow; once the write side is shut, the server
  // must answer 400 instead of waiting or acting on the fragment.
  ASSERT_TRUE(
      cut.Send("POST /api/select-node HTTP/1.1\r\nHost: 127.0.0.1\r\n"
               "Content-Length: 50\r\n\r\n{\"id\":"));
  cut.ShutdownWrite();
  const auto reply = cut.Read();
  ASSERT_TRUE(reply);
  ExpectJSON(*reply, 400, kBadBody);
  // No settings file was written, so the cut-short body never selected a node.
  EXPECT_FALSE(testsupport::Exists(box_.settings_path()));
}

TEST_F(ConsoleTest, ValidBodiesReachTheService) {
  // Keys in any letter case, content type ignored, trailing bytes after the value ignored.
  ExpectJSON(
      Call("POST", "/api/select-node", R"({"ID":3} and more)", {{"Content-Type", "text/plain"}}),
      200, "{\"ok\":true}\n");
  // The chosen ID reaches the settings file, which has a space after each key's colon.
  EXPECT_THAT(ReadFile(box_.settings_path()), HasSubstr("\"selected_node_id\": 3"));
  // A valid body the service refuses: its message, 400.
  ExpectJSON(Call("POST", "/api/select-node", R"({"id":0})"), 400,
             "{\"error\":\"节点 ID 必须是正整数\"}\n");

  // The mode is trimmed and lowercased, so " Rule " is saved and returned as rule.
  ExpectJSON(Call("POST", "/api/route-mode", R"({"mode":" Rule "})"), 200, "{\"mode\":\"rule\"}\n");
  ExpectJSON(Call("POST", "/api/route-mode", R"({"mode":"direct"})"), 400,
             "{\"error\":\"路由模式只支持 rule 或 global\"}\n");
  // Status now shows both saved choices: node 3 from the first call, and rule mode.
  ExpectJSON(
      Call("GET", "/api/status"), 200,
      "{\"selected_node_id\":3,\"saved_route_mode\":\"rule\",\"vpn\":{\"running\":false}}\n");

  // logout reads no body at all; null is an empty record.
  ExpectJSON(Call("POST", "/api/logout"), 200, "{\"ok\":true}\n");
  // A body that is not JSON still succeeds, because logout never decodes one.
  ExpectJSON(Call("POST", "/api/logout", "not json"), 200, "{\"ok\":true}\n");
  // null decodes to a record with ID 0, which the service then refuses just like an explicit 0.
  ExpectJSON(Call("POST", "/api/select-node", "null"), 400,
             "{\"error\":\"节点 ID 必须是正整数\"}\n");
}

TEST_F(ConsoleTest, AccountRoutesAndTheirErrorStatuses) {
  // Signed out: 401, with < and > escaped inside the JSON string.
  ExpectJSON(Call("GET", "/api/nodes"), 401,
             "{\"error\":\"请先登录：corvane login --email \\u003cemail\\u003e\"}\n");

  // The console returns the session without its token, although the service's answer carried one.
  account_->Answer("PUT", "/user/login", 200, kLoginAnswer);
  ExpectJSON(Call("POST", "/api/login", R"({"email":" a@b.c ","password":" pw "})"), 200,
             "{\"session\":{\"email\":\"a@b.c\",\"vip_end_time\":\"2030-01-01\",\"is_vip\":true,"
             "\"mb\":10.5}}\n");
  const auto requests = NewAccountRequests();
  ASSERT_EQ(requests.size(), 1u);
  // The email is trimmed before it goes to the service, but the password is sent as typed, spaces
  // included.
  EXPECT_EQ(requests[0].body, R"({"email":"a@b.c","password":" pw "})");

  account_->Answer("GET", "/node/list/v2", 200,
                   R"({"code":200,"data":{"items":[{"id":7,"name":"<b>东京</b>","is_free":"1"},)"
                   R"({"id":8,"name":"x"}]}})");
  // A missing is_free comes back as an empty string, and the < and > in a node's name are escaped.
  ExpectJSON(Call("GET", "/api/nodes"), 200,
             "{\"items\":[{\"id\":7,\"name\":\"\\u003cb\\u003e东京\\u003c/b\\u003e\",\"is_free\":"
             "\"1\"},{\"id\":8,\"name\":\"x\",\"is_free\":\"\"}]}\n");
  // An empty list comes back as [], unlike the absent or null lists below.
  account_->Answer("GET", "/node/list/v2", 200, R"({"code":200,"data":{"items":[]}})");
  ExpectJSON(Call("GET", "/api/nodes"), 200, "{\"items\":[]}\n");
  // A list the service left out, or sent as null, stays null.
  account_->Answer("GET", "/node/list/v2", 200, R"({"code":200,"data":{}})");
  ExpectJSON(Call("GET", "/api/nodes"), 200, "{\"items\":null}\n");
  account_->Answer("GET", "/node/list/v2", 200, R"({"code":200,"data":{"items":null}})");
  ExpectJSON(Call("GET", "/api/nodes"), 200, "{\"items\":null}\n");

  // The service's own failure texts: 400 unless they ask the user to sign in.
  account_->Answer("GET", "/node/list/v2", 500, "");
  // An HTTP error with no body becomes a generic message naming the status code, answered as 400.
  ExpectJSON(Call("GET", "/api/nodes"), 400, "{\"error\":\"请求失败（HTTP 500）。\"}\n");
  account_->Answer("GET", "/node/list/v2", 200, R"({"code":401,"msg":"登录已过期，请先登录"})");
  // An HTTP 200 whose code field is 401 counts as an authorization failure, and the console
  // replies with 401.
  ExpectJSON(Call("GET", "/api/nodes"), 401, "{\"error\":\"登录已过期，请先登录\"}\n");
  // That authorization failure dropped the session.
  EXPECT_FALSE(testsupport::Exists(box_.session_path()));

  account_->Answer("PUT", "/user/login", 200, R"({"code":403,"msg":"密码错误"})");
  ExpectJSON(Call("POST", "/api/login", R"({"email":"a@b.c","password":"x"})"), 400,
             "{\"error\":\"密码错误\"}\n");
}

// 2500 lines are more than the largest limit, so in every case the cap comes from the limit and
// not from the log's length.
TEST_F(ConsoleTest, LogsLimitIsReadWithSaturation) {
  std::string log;
  for (int i = 1; i <= 2500; ++i) log += "line " + std::to_string(i) + "\n";
  WriteFile(box_.state_dir() + "/sing-box.log", log);
  struct Case {
    std::string query;
    std::size_t lines;
  } cases[] = {
      {"", 200},
      {"?limit=", 200},
      {"?limit=abc", 200},
      {"?limit=3", 3},
      {"?limit=%2B3", 3},
      {"?limit=%33", 3},
      {"?limit=3&limit=9", 3},
      {"?limit=-5", 200},
      {"?limit=5000", 2000},
      {"?limit=99999999999999999999", 2000},
      {"?limit=-99999999999999999999", 200},
      {"?limit=+3", 200},  // a form-encoded space
      {"?limit=%203", 200},
  };
  // With no limit or one that cannot be read, the reply has 200 lines; values above 2000, even
  // past the integer range, are cut to 2000, and negatives fall back to 200. Percent-decoding
  // applies, so %2B3 is +3 and %33 is 3, while a raw + decodes to a space and spoils the value.
  // Only the first limit counts.
  for (const auto& c : cases) {
    const HttpReply reply = Call("GET", "/api/logs" + c.query);
    ASSERT_EQ(reply.status, 200) << c.query << reply;
    const std::string prefix = "{\"path\":\"" + box_.state_dir() + "/sing-box.log\",\"lines\":[";
    ASSERT_TRUE(reply.body.starts_with(prefix)) << reply.body.substr(0, 200);
    std::size_t count = 0;
    // Counts each array entry by the quoted "line prefix it starts with; at moves past each hit.
    for (std::size_t at = 0; (at = reply.body.find("\"line ", at)) != std::string::npos; ++at) {
      ++count;
    }
    EXPECT_EQ(count, c.lines) << c.query;
    EXPECT_TRUE(reply.body.ends_with("\"line 2500\"]}\n")) << c.query;
  }
}

// The reply follows the log through every kind of change, also once the console has had time to
// keep a reply of the unchanged log.
TEST_F(ConsoleTest, LogsFollowTheLogThroughChanges) {
  // The console reads sing-box.log from the sandbox's state directory.
  const std::string log = box_.state_dir() + "/sing-box.log";
  const auto lines = [](int from, int to) {
    std::string text;
    for (int i = from; i <= to; ++i) text += "INFO line " + std::to_string(i) + "\n";
    return text;
  };
  const auto reply = [&](int from, int to) {
    std::string body = "{\"path\":\"" + log + "\",\"lines\":[";
    for (int i = from; i <= to; ++i) {
      body += (i > from ? ",\"INFO line " : "\"INFO line ") + std::to_string(i) + "\"";
    }
    return body + "]}\n";
  };
  WriteFile(log, lines(100, 399));
  std::this_thread::sleep_for(milliseconds(2100));  // longer than the log must stand still
  for (int round = 0; round < 2; ++round) {
    // Asked twice, so the second reply may come from whatever the console keeps of the unchanged
    // log.
    ExpectJSON(Call("GET", "/api/logs"), 200, reply(200, 399));
  }
  {
    std::ofstream append(log, std::ios::app);
    append << "INFO line 400\n";
  }
  ExpectJSON(Call("GET", "/api/logs"), 200, reply(201, 400));
  // Rewriting the same path with fewer lines shrinks the file, and a reply kept for the larger
  // file must not hide that.
  WriteFile(log, lines(100, 149));  // cut short in place
  ExpectJSON(Call("GET", "/api/logs?limit=10"), 200, reply(140, 149));
  WriteFile(log + ".next", lines(500, 549));  // the same size, in another file put in its place
  ASSERT_EQ(std::rename((log + ".next").c_str(), log.c_str()), 0);
  ExpectJSON(Call("GET", "/api/logs?limit=10"), 200, reply(540, 549));
}

TEST_F(ConsoleTest, ServesThePageFilesAndNothingElse) {
  struct Case {
    std::string path;
    std::string file;
    std::string type;
  } files[] = {
      {"/", "index.html", "text/html; charset=utf-8"},
      {"/app.js", "app.js", "text/javascript; charset=utf-8"},
      {"/app.css", "app.css", "text/css; charset=utf-8"},
  };
  for (const auto& f : files) {
    const HttpReply reply = Call("GET", f.path);
    EXPECT_EQ(reply.status, 200) << f.path;
    EXPECT_EQ(reply.Header("Content-Type"), f.type) << f.path;
    // Each page file must match, byte for byte, the file under src/web/static in the source tree.
    EXPECT_EQ(reply.body, ReadFile(std::string(CORVANE_SOURCE_DIR) + "/src/web/static/" + f.file));
    ExpectSecurityHeaders(reply);
  }
  // Only the exact paths above are served: a trailing slash, a bare /api, a /static prefix, a
  // climb with .. and an unknown API route each give 404.
  for (const std::string path :
       {"/nothing", "/api/status/", "/api", "/static/app.js", "/../app.js", "/api/unknown"}) {
    const HttpReply reply = Call("GET", path);
    EXPECT_EQ(reply.status, 404) << path;
    ExpectSecurityHeaders(reply);
  }
  // The page files answer GET and HEAD only.
  for (const auto& [method, path] : {std::pair{"TRACE", "/"},
                                     {"POST", "/"},
                                     {"PUT", "/app.js"},
                                     {"DELETE", "/app.css"},
                                     {"get", "/"}}) {
    const HttpReply reply = Call(method, path);
    EXPECT_EQ(reply.status, 405) << method << " " << path << reply;
    EXPECT_EQ(reply.Header("Allow"), "GET, HEAD");
    EXPECT_EQ(reply.body.find("<html"), std::string::npos);
    ExpectSecurityHeaders(reply);
  }
  // HEAD is sent on a raw connection and read with head=true, so the reader does not expect the
  // body that Content-Length announces.
  HttpConnection head(port_);
  ASSERT_TRUE(head.Send(testsupport::FormatRequest(port_, {.method = "HEAD", .target = "/"})));
  const auto reply = head.Read(seconds(10), /*head=*/true);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  // Content-Length equals the size of index.html, as a GET would report, even though no body is
  // sent.
  EXPECT_EQ(reply->Header("Content-Length"),
            std::to_string(
                ReadFile(std::string(CORVANE_SOURCE_DIR) + "/src/web/static/index.html").size()));
  EXPECT_TRUE(head.WaitClosed(seconds(5))) << "the HEAD reply carried a body";
}

// The replies the server writes before any route sees the request carry the same fields.
TEST_F(ConsoleTest, RefusedRequestsCarryTheSecurityHeaders) {
  // Two requests the server refuses before routing: one with a repeated Host (400), and one with a
  // 70 KiB header, too large for the server (431).
  struct Case {
    std::string bytes;
    int status;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: 127.0.0.1\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX: " + std::string(70 * 1024, 'x') + "\r\n\r\n", 431},
  };
  for (const auto& c : cases) {
    HttpConnection connection(port_);
    ASSERT_TRUE(connection.Send(c.bytes));
    const auto reply = connection.Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    ExpectSecurityHeaders(*reply);
  }
}

TEST_F(ConsoleTest, RefusesRequestsFromOtherSites) {
  // The session file lets the checks below tell whether a refused request reached the service.
  WriteFile(box_.session_path(), kSession, 0600);
  // DNS rebinding: a page on another name that resolves to the console.
  const HttpReply rebound = Call("GET", "/api/status", std::nullopt, {{"Host", "evil.example:80"}});
  EXPECT_EQ(rebound.status, 403) << rebound;
  EXPECT_THAT(rebound.body, HasSubstr("\"error\":"));
  ExpectSecurityHeaders(rebound);
  EXPECT_EQ(Call("GET", "/", std::nullopt, {{"Host", "evil.example"}}).status, 403);

  // A form on another origin posting to the console.
  const HttpReply forged =
      Call("POST", "/api/logout", "{}",
           {{"Origin", "http://evil.example"}, {"Sec-Fetch-Site", "cross-site"}});
  EXPECT_EQ(forged.status, 403) << forged;
  // Sec-Fetch-Site: cross-site alone is enough for a refusal, with no Origin.
  EXPECT_EQ(Call("POST", "/api/logout", "{}", {{"Sec-Fetch-Site", "cross-site"}}).status, 403);
  // The session survives both forged logouts, so neither of them reached the service.
  EXPECT_TRUE(testsupport::Exists(box_.session_path()));
  // A read from another site never reaches the service either (a refused node list would
  // drop the session).
  account_->Answer("GET", "/node/list/v2", 200, R"({"code":401,"msg":"登录已过期，请先登录"})");
  // The service is set to answer 401, which would drop the session, so a session still there
  // afterwards shows that the console stopped the read.
  const HttpReply read =
      Call("GET", "/api/nodes", std::nullopt, {{"Sec-Fetch-Site", "cross-site"}});
  EXPECT_EQ(read.status, 403) << read;
  ExpectSecurityHeaders(read);
  EXPECT_TRUE(NewAccountRequests().empty());
  EXPECT_TRUE(testsupport::Exists(box_.session_path()));

  // The page itself, and clients that send no Origin, keep working.
  const std::string own = "http://127.0.0.1:" + std::to_string(port_);
  // localhost with the console's port counts as the console's own host, even though it listens on
  // 127.0.0.1.
  EXPECT_EQ(
      Call("GET", "/api/status", std::nullopt, {{"Host", "localhost:" + std::to_string(port_)}})
          .status,
      200);
  // An Origin equal to the console's own address, with same-origin, passes, and the logout then
  // removes the session.
  ExpectJSON(
      Call("POST", "/api/logout", "{}", {{"Origin", own}, {"Sec-Fetch-Site", "same-origin"}}), 200,
      "{\"ok\":true}\n");
  EXPECT_FALSE(testsupport::Exists(box_.session_path()));
}

// The header never ends with an empty line, so only the server's header timeout can close the
// connection.
TEST_F(ConsoleTest, DropsAClientThatNeverFinishesItsHeader) {
  HttpConnection stalled(port_);
  ASSERT_TRUE(stalled.Send("GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
  const auto start = Clock::now();
  EXPECT_TRUE(stalled.WaitClosed(seconds(15)));
  const auto waited = Clock::now() - start;
  // The close must come between 4.5 and 10 seconds after the last bytes, so the timeout is neither
  // skipped nor far longer.
  EXPECT_GE(waited, milliseconds(4500));
  EXPECT_LE(waited, seconds(10));
  // Meanwhile and afterwards the console serves as usual.
  EXPECT_EQ(Call("GET", "/api/status").status, 200);
}

// Runs a second console in the foreground on the port that the fixture's console already holds.
TEST_F(ConsoleTest, SecondConsoleOnTheSamePortFailsAfterPrintingItsAddress) {
  const std::string listen = "127.0.0.1:" + std::to_string(port_);
  const auto r = testsupport::RunCorvane({"web", "--listen", listen}, {.env = box_.Env()});
  EXPECT_EQ(r.exit_code, 1) << r;
  // The address is printed before the bind fails; the listener's error then goes to standard
  // error, and the exit code is 1.
  EXPECT_EQ(r.out, "Corvane Web UI: http://" + listen + "\n");
  EXPECT_EQ(r.err, "listen tcp " + listen + ": bind: address already in use\n");
}

TEST_F(ConsoleTest, StartsAndStopsTheEngineAndASlowStartBlocksNothingElse) {
  WriteFile(box_.session_path(), kSession, 0600);
  const std::string info =
      R"({"code":200,"data":{"id":7,"name":"东京","config":{"type":"direct","tag":"proxy"}}})";
  // The connection-info answer is held back three seconds, so the start stays in flight while
  // other requests are made.
  testsupport::Answer slow{.status = 200, .body = info, .delay_seconds = 3};
  account_->Answer("POST", "/node/vip-connection-info/v2", slow);

  // The start runs on its own thread so the test can make other calls while it waits.
  auto start = std::async(std::launch::async,
                          [&] { return Call("POST", "/api/start", R"({"node_id":7})"); });
  // While the start waits for the account service, the console answers other requests.
  for (int i = 0; i < 500 && NewAccountRequests().empty(); ++i) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  // Waits until the console has asked the account service, which means the start is now blocked on
  // the slow answer.
  ASSERT_FALSE(NewAccountRequests().empty()) << start.get();
  EXPECT_EQ(Call("GET", "/api/status").status, 200);
  // The start must still be pending after status has been answered, so status did not wait behind
  // it.
  EXPECT_EQ(start.wait_for(milliseconds(0)), std::future_status::timeout)
      << "status was answered only after the start";

  ExpectJSON(start.get(), 200,
             "{\"node_id\":7,\"node_name\":\"东京\",\"route_mode\":\"global\"}\n");
  // The console asks for connection info with the node ID as the request body.
  EXPECT_EQ(NewAccountRequests().back().body, R"({"id":7})");
  ExpectJSON(Call("POST", "/api/stop", "{}"), 200, "{\"stopped\":true}\n");

  // null (like an absent node_id) starts the default node, saved by the first start.
  account_->Answer("POST", "/node/vip-connection-info/v2", 200, info);
  ExpectJSON(Call("POST", "/api/start", R"({"node_id":null})"), 200,
             "{\"node_id\":7,\"node_name\":\"东京\",\"route_mode\":\"global\"}\n");
  EXPECT_EQ(NewAccountRequests().back().body, R"({"id":7})");
  // A start while the engine is already running is refused with 400.
  const HttpReply again = Call("POST", "/api/start", "{}");
  EXPECT_EQ(again.status, 400) << again;
  EXPECT_THAT(again.body, HasSubstr("VPN 已在运行"));
  ExpectJSON(Call("POST", "/api/stop"), 200, "{\"stopped\":true}\n");
  // Stopping twice is not an error; the second stop reports stopped as false.
  ExpectJSON(Call("POST", "/api/stop"), 200, "{\"stopped\":false}\n");
}

}  // namespace
}  // namespace corvane
