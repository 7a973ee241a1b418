#include "web/http_server.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "support/fs.h"
#include "support/http_client.h"

namespace corvane::web {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testsupport::ThreadCount;
using testsupport::FormatRequest;
using testsupport::HttpConnection;
using testsupport::HttpExchange;
using testsupport::HttpReply;
using testsupport::HttpRequest;


// Polls `condition` for up to `limit`.
template <class Condition>
bool Eventually(Condition condition, milliseconds limit = seconds(5)) {
  const auto deadline = Clock::now() + limit;
  while (!condition()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return true;
}

// A server on an ephemeral loopback port, serving on a thread of its own, with a handler that
// answers by path:
//   /echo     "<method> <target> <body size> <truncated>", and the X-Echo header back
//   /hold     waits until Release() (or until its context ends)
//   /context  waits for its context to end, then records that it did
class HttpServerTest : public ::testing::Test {
 protected:
  void Start(HttpServerOptions options = {}) {
    auto server = HttpServer::Listen(
        "127.0.0.1:0", [this](const Request& r, Response& w) { Handle(r, w); }, options);
    ASSERT_TRUE(server) << server.error().message();
    server_ = *server;
    port_ = server_->port();
    serving_ = std::async(std::launch::async, [this] { return server_->Serve(); });
  }

  void TearDown() override {
    Release();
    if (server_) {
      server_->Shutdown(seconds(5));
      EXPECT_TRUE(serving_.get());
    }
  }

  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

  void Handle(const Request& request, Response& response) {
    if (request.target == "/hold") {
      ++holding_;
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return released_ || request.context.Done(); });
      response.body = "released";
      return;
    }
    if (request.target == "/context") {
      while (request.context.SleepFor(seconds(1))) {
      }
      context_ended_ = true;
      response.body = "ended";
      return;
    }
    response.headers.Set("Content-Type", "text/plain");
    if (const auto* echo = request.headers.Find("x-echo")) response.headers.Set("X-Echo", *echo);
    response.body = request.method + " " + request.target + " " +
                    std::to_string(request.body.size()) + " " +
                    (request.body_truncated ? "truncated" : "whole");
  }

  std::shared_ptr<HttpServer> server_;
  int port_ = 0;
  std::future<corvane::Status> serving_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::atomic<int> holding_{0};
  std::atomic<bool> context_ended_{false};
};

TEST_F(HttpServerTest, KeepAliveConnectionServesSeveralRequestsAndHeadHasNoBody) {
  Start();
  HttpConnection connection(port_);
  ASSERT_TRUE(connection.Send(FormatRequest(
      port_, {.target = "/echo?x=1", .headers = {{"X-Echo", "one"}}}, /*close=*/false)));
  auto first = connection.Read();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->body, "GET /echo?x=1 0 whole");
  EXPECT_EQ(first->Header("X-Echo"), "one");

  ASSERT_TRUE(connection.Send(FormatRequest(port_, {.method = "HEAD", .target = "/echo"}, false)));
  auto head = connection.Read(seconds(10), /*head=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->Header("Content-Length"), "18");  // "HEAD /echo 0 whole"
  ASSERT_TRUE(connection.Send(FormatRequest(
      port_, {.method = "POST", .target = "/echo", .body = std::string(5000, 'x')}, false)));
  auto post = connection.Read();
  ASSERT_TRUE(post) << "the HEAD reply must not have carried a body";
  EXPECT_EQ(post->body, "POST /echo 5000 whole");
}

TEST_F(HttpServerTest, AnswersExpectContinueAndReadsChunkedBodies) {
  Start();
  HttpConnection connection(port_);
  ASSERT_TRUE(
      connection.Send("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\n"
                      "Expect: 100-continue\r\n\r\n"));
  ASSERT_TRUE(connection.Send("abc"));
  auto reply = connection.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "POST /echo 3 whole");

  ASSERT_TRUE(
      connection.Send("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                      "4\r\nabcd\r\n2\r\nef\r\n0\r\n\r\n"));
  reply = connection.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "POST /echo 6 whole");
}

TEST_F(HttpServerTest, KeepsTheFirstMebibyteOfABodyAndClosesAfterALongerOne) {
  Start();
  HttpConnection connection(port_);
  const std::string body(kMaxBodyBytes + 10, 'x');
  ASSERT_TRUE(connection.Send(
      FormatRequest(port_, {.method = "POST", .target = "/echo", .body = body}, /*close=*/false)));
  auto reply = connection.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "POST /echo " + std::to_string(kMaxBodyBytes) + " truncated");
  EXPECT_EQ(reply->Header("Connection"), "close");
  EXPECT_TRUE(connection.WaitClosed(seconds(5)));

  // Exactly the limit is a whole body.
  const HttpReply exact = HttpExchange(
      port_, {.method = "POST", .target = "/echo", .body = std::string(kMaxBodyBytes, 'y')});
  EXPECT_EQ(exact.body, "POST /echo " + std::to_string(kMaxBodyBytes) + " whole");
}

TEST_F(HttpServerTest, BodyThatBreaksOffIsMarkedAndStillAnswered) {
  Start();
  HttpConnection connection(port_);
  ASSERT_TRUE(connection.Send(
      "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n{\"id\":1}"));
  connection.ShutdownWrite();
  auto reply = connection.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "POST /echo 8 truncated");
}

TEST_F(HttpServerTest, MalformedRequestGets400AndTheConnectionCloses) {
  Start();
  HttpConnection connection(port_);
  ASSERT_TRUE(connection.Send("NOT A REQUEST\r\n\r\n"));
  auto reply = connection.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 400);
  EXPECT_TRUE(connection.WaitClosed(seconds(5)));
}

TEST_F(HttpServerTest, HeaderNotFinishedInTimeIsDroppedButIdleKeepAliveIsNot) {
  Start({.header_timeout = milliseconds(300)});
  HttpConnection silent(port_);  // never sends anything
  HttpConnection partial(port_);
  ASSERT_TRUE(partial.Send("GET /echo HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
  HttpConnection idle(port_);
  ASSERT_TRUE(idle.Send(FormatRequest(port_, {.target = "/echo"}, /*close=*/false)));
  ASSERT_TRUE(idle.Read());

  const auto start = Clock::now();
  EXPECT_TRUE(partial.WaitClosed(seconds(3)));
  EXPECT_GE(Clock::now() - start, milliseconds(200));
  EXPECT_TRUE(silent.WaitClosed(seconds(3)));

  // Idle between requests for longer than the header limit, then a header sent slowly but in
  // time: still served.
  std::this_thread::sleep_for(milliseconds(600));
  ASSERT_TRUE(idle.Send("GET /echo HTTP/1.1\r\n"));
  std::this_thread::sleep_for(milliseconds(100));
  ASSERT_TRUE(idle.Send("Host: 127.0.0.1\r\n\r\n"));
  auto reply = idle.Read();
  ASSERT_TRUE(reply) << "idle keep-alive connection was dropped";
  EXPECT_EQ(reply->body, "GET /echo 0 whole");
}

TEST_F(HttpServerTest, SlowRequestDoesNotHoldUpOthers) {
  Start();
  HttpConnection slow(port_);
  ASSERT_TRUE(slow.Send(FormatRequest(port_, {.target = "/hold"})));
  ASSERT_TRUE(Eventually([&] { return holding_ == 1; }));
  std::vector<std::future<HttpReply>> others;
  for (int i = 0; i < 8; ++i) {
    others.push_back(std::async(std::launch::async, [this] {
      return HttpExchange(port_, {.target = "/echo"}, seconds(5));
    }));
  }
  for (auto& other : others) EXPECT_EQ(other.get().status, 200);
  Release();
  auto reply = slow.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "released");
}

TEST_F(HttpServerTest, ClientThatGoesAwayCancelsItsRequestContext) {
  Start();
  {
    HttpConnection client(port_);
    ASSERT_TRUE(client.Send(FormatRequest(port_, {.target = "/context"})));
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_FALSE(context_ended_);
  }
  EXPECT_TRUE(Eventually([&] { return context_ended_.load(); }, seconds(3)));
}

TEST_F(HttpServerTest, ConnectionThreadsEndWithTheirConnections) {
  Start();
  ASSERT_EQ(HttpExchange(port_, {.target = "/echo"}).status, 200);  // warm up
  ASSERT_TRUE(Eventually([&] { return server_->OpenConnections() == 0; }));
  const std::size_t baseline = ThreadCount();
  {
    std::vector<std::unique_ptr<HttpConnection>> open;
    for (int i = 0; i < 20; ++i) {
      open.push_back(std::make_unique<HttpConnection>(port_));
      ASSERT_TRUE(open.back()->Send(FormatRequest(port_, {.target = "/echo"}, false)));
      ASSERT_TRUE(open.back()->Read());
    }
    EXPECT_EQ(server_->OpenConnections(), 20u);
    EXPECT_GT(ThreadCount(), 20u);  // one per connection, besides the test's and the server's
  }
  EXPECT_TRUE(Eventually([&] { return server_->OpenConnections() == 0; }));
  EXPECT_TRUE(Eventually([&] { return ThreadCount() <= baseline; }))
      << ThreadCount() << " threads, " << baseline << " before";
}

TEST_F(HttpServerTest, ShutdownClosesIdleConnectionsAndLetsRunningRequestsFinish) {
  Start();
  HttpConnection idle(port_);
  ASSERT_TRUE(idle.Send(FormatRequest(port_, {.target = "/echo"}, /*close=*/false)));
  ASSERT_TRUE(idle.Read());
  HttpConnection running(port_);
  ASSERT_TRUE(running.Send(FormatRequest(port_, {.target = "/hold"}, /*close=*/false)));
  ASSERT_TRUE(Eventually([&] { return holding_ == 1; }));

  auto shutdown = std::async(std::launch::async, [this] { server_->Shutdown(seconds(5)); });
  // Accepting stops at once, and idle connections go.
  ASSERT_EQ(serving_.wait_for(seconds(2)), std::future_status::ready);
  EXPECT_TRUE(serving_.get());
  EXPECT_TRUE(idle.WaitClosed(seconds(2)));
  EXPECT_FALSE(HttpConnection(port_).connected()) << "the listener is still open";
  EXPECT_EQ(shutdown.wait_for(milliseconds(200)), std::future_status::timeout);

  Release();
  auto reply = running.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "released");
  EXPECT_EQ(reply->Header("Connection"), "close");
  EXPECT_EQ(shutdown.wait_for(seconds(2)), std::future_status::ready);
  server_.reset();  // already shut down
}

TEST_F(HttpServerTest, ShutdownCutsOffRequestsThatOutlastTheGrace) {
  Start();
  HttpConnection running(port_);
  ASSERT_TRUE(running.Send(FormatRequest(port_, {.target = "/context"})));
  std::this_thread::sleep_for(milliseconds(100));
  const auto start = Clock::now();
  server_->Shutdown(milliseconds(300));
  EXPECT_GE(Clock::now() - start, milliseconds(250));
  EXPECT_TRUE(Eventually([&] { return context_ended_.load(); }, seconds(2)));
  EXPECT_TRUE(running.WaitClosed(seconds(2)));
  EXPECT_TRUE(serving_.get());
  server_.reset();
}

TEST(HttpServerListenTest, ReportsTheListenersOwnErrors) {
  auto first = HttpServer::Listen("127.0.0.1:0", [](const Request&, Response&) {});
  ASSERT_TRUE(first);
  const std::string taken = "127.0.0.1:" + std::to_string((*first)->port());
  auto second = HttpServer::Listen(taken, [](const Request&, Response&) {});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "listen tcp " + taken + ": bind: address already in use");

  auto out_of_range = HttpServer::Listen("127.0.0.1:99999", [](const Request&, Response&) {});
  ASSERT_FALSE(out_of_range);
  EXPECT_EQ(out_of_range.error().message(),
            "listen tcp 127.0.0.1:99999: address 99999: invalid port");

  auto localhost = HttpServer::Listen("LocalHost:0", [](const Request&, Response&) {});
  EXPECT_TRUE(localhost) << localhost.error().message();
}

}  // namespace
}  // namespace corvane::web
