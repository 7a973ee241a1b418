/*
 * Exercises the in-process HTTP server in two ways: serveHandler with a test handler, and Serve
 * with a service built from a sandboxed environment. The first test holds one request open on a
 * mutex and condition variable, then cancels the context. It checks that serving returns within
 * two seconds and closes the listener, that the held request still finishes with Connection:
 * close, and that no extra threads are left. The fixture points HOME and the XDG directories at a
 * sandbox before building the service, so the address checks and a bind conflict are tested apart
 * from the user's own files.
 */
#include <dirent.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "support/fs.h"
#include "support/http_client.h"
#include "support/sandbox.h"
#include "web/console.h"

namespace corvane::web {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testsupport::FormatRequest;
using testsupport::HttpConnection;
using testsupport::HttpExchange;
using testsupport::ThreadCount;

// A connection to the server on `port`, retried while the server is still coming up.
std::unique_ptr<HttpConnection> ConnectWhenListening(int port) {
  // Each attempt builds a new connection instead of retrying one that failed; 500 tries 10 ms
  // apart give the server about five seconds to start listening.
  auto connection = std::make_unique<HttpConnection>(port);
  for (int i = 0; i < 500 && !connection->connected(); ++i) {
    std::this_thread::sleep_for(milliseconds(10));
    connection = std::make_unique<HttpConnection>(port);
  }
  return connection;
}

TEST(ServeTest, CancellingReturnsAtOnceWhileARunningRequestFinishes) {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false;
  bool released = false;
  // A /hold request marks itself entered and then blocks until the test sets released, so the test
  // knows a request is in flight when it cancels; other targets answer at once.
  const HandlerFunc handler = [&](const Request& request, Response& response) {
    if (request.target == "/hold") {
      std::unique_lock lock(mu);
      entered = true;
      cv.notify_all();
      cv.wait(lock, [&] { return released; });
    }
    response.body = "done " + request.target;
  };
  // A sanitizer's runtime starts a helper thread of its own with the process's first thread:
  // start and end one first, so that the baseline counts it.
  std::thread([] {}).join();
  // Taken after the warm-up thread and before serving starts, so the final loop waits only for the
  // server's own threads to end.
  const std::size_t threads_before = ThreadCount();
  const int port = testsupport::FreeLoopbackPort();
  const Context ctx = Context::Background().WithCancel();
  // serveHandler blocks until ctx is cancelled, so it runs on its own thread and the future
  // carries its result back.
  auto serving = std::async(std::launch::async, [&] {
    return serveHandler(ctx, handler, "127.0.0.1:" + std::to_string(port));
  });
  const auto connection = ConnectWhenListening(port);
  HttpConnection& running = *connection;
  // The request does not ask to close, so a Connection: close on the reply comes from the server
  // shutting down.
  ASSERT_TRUE(running.Send(FormatRequest(port, {.target = "/hold"}, /*close=*/false)));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, seconds(5), [&] { return entered; }));
  }

  // released is still false here, so the handler is still blocked; a serve that waited for running
  // requests would miss the two-second deadline below.
  ctx.Cancel();
  ASSERT_EQ(serving.wait_for(seconds(2)), std::future_status::ready)
      << "Serve waited for the running request";
  EXPECT_TRUE(serving.get());
  // A new connection must fail, because cancelling closes the listening socket before the held
  // request ends.
  EXPECT_FALSE(HttpConnection(port).connected()) << "the listener is still open";

  {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
  // Only now does the handler return, and its reply must still arrive on the old connection.
  const auto reply = running.Read();
  ASSERT_TRUE(reply) << "the running request was cut off inside the grace period";
  EXPECT_EQ(reply->body, "done /hold");
  EXPECT_EQ(reply->Header("Connection"), "close");
  EXPECT_TRUE(running.WaitClosed(seconds(2)));

  // The shutdown watcher and the connection's thread end too.
  for (int i = 0; i < 500 && ThreadCount() > threads_before; ++i) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_LE(ThreadCount(), threads_before);
}

class ServeServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // These are set before NewFromEnvironment, which reads them, so the service finds its home,
    // config and state under the sandbox.
    env_.Set("HOME", box_.home());
    env_.Set("XDG_CONFIG_HOME", box_.config_home());
    env_.Set("XDG_STATE_HOME", box_.state_home());
    auto service = app::NewFromEnvironment();
    ASSERT_TRUE(service) << service.error().message();
    service_ = *service;
  }

  testsupport::Sandbox box_;
  testsupport::ScopedEnv env_;
  std::shared_ptr<const app::Service> service_;
};

TEST_F(ServeServiceTest, ValidatesAndOpensBeforeServing) {
  const std::string port = std::to_string(testsupport::FreeLoopbackPort());
  const Context never = Context::Background();
  auto refused = Serve(never, service_, "0.0.0.0:" + port, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "Web UI 只允许监听 127.0.0.1、localhost 或 ::1；如需局域网访问请添加 --lan");
  EXPECT_FALSE(HttpConnection(std::stoi(port)).connected());

  // A port above 65535 fails while the address is parsed, with a message in the listener's own
  // format.
  auto out_of_range = Serve(never, service_, "127.0.0.1:99999", false);
  ASSERT_FALSE(out_of_range);
  EXPECT_EQ(out_of_range.error().message(),
            "listen tcp 127.0.0.1:99999: address 99999: invalid port");
}

TEST_F(ServeServiceTest, ServesTheConsoleUntilCancelled) {
  const int port = testsupport::FreeLoopbackPort();
  const Context ctx = Context::Background().WithCancel();
  auto serving = std::async(std::launch::async, [&] {
    return Serve(ctx, service_, "localhost:" + std::to_string(port), false);
  });
  testsupport::HttpReply reply;
  // status stays 0 while nothing answers, so this retries until any reply arrives, for up to about
  // five seconds.
  for (int i = 0; i < 500 && reply.status == 0; ++i) {
    std::this_thread::sleep_for(milliseconds(10));
    reply = HttpExchange(port, {.target = "/api/status"});
  }
  EXPECT_EQ(reply.status, 200) << reply;
  // A fresh sandbox has no selected node and no engine, so status holds only the default route
  // mode.
  EXPECT_EQ(reply.body, "{\"saved_route_mode\":\"global\",\"vpn\":{\"running\":false}}\n");

  // A second console on the same address fails with the listener's error.
  auto second = Serve(Context::Background(), service_, "localhost:" + std::to_string(port), false);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(),
            "listen tcp localhost:" + std::to_string(port) + ": bind: address already in use");

  ctx.Cancel();
  ASSERT_EQ(serving.wait_for(seconds(2)), std::future_status::ready);
  // Cancelling ends the first console's Serve with a success value, while the second Serve call
  // failed on its own.
  EXPECT_TRUE(serving.get());
}

}  // namespace
}  // namespace corvane::web
