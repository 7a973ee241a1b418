/*
 * Drives HttpServer over real loopback sockets, sending raw or formatted bytes through the
 * HttpConnection and HttpExchange helpers and checking status, headers, body and when the server
 * closes. The fixture starts a server on an ephemeral port, runs Serve on an async thread and
 * answers with Handle, which routes by path; its lane function sends /hold and /context to the
 * slow lane and everything else to the quick one. Blocking handlers wait on mu_ and cv_ until
 * Release or the end of their request context, and atomic counters shared with the handlers let a
 * test see how many requests ran or are held. TearDown calls Release before Shutdown, then expects
 * Serve to have returned success.
 */
#include "web/http_server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "support/fs.h"
#include "support/http_client.h"

namespace corvane::web {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testsupport::FormatRequest;
using testsupport::HttpConnection;
using testsupport::HttpExchange;
using testsupport::HttpReply;
using testsupport::HttpRequest;
using testsupport::ThreadCount;

// Polls `condition` for up to `limit`.
template <class Condition>
bool Eventually(Condition condition, milliseconds limit = seconds(5)) {
  // The condition is tested at least once, even with a zero limit, and then every 10 ms; false
  // means the deadline passed while it still did not hold.
  const auto deadline = Clock::now() + limit;
  while (!condition()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return true;
}

// A descriptor closed when it goes.
class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  // A moved-from holder keeps -1, so only one destructor closes the descriptor; moving is what
  // lets holders live in a vector.
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  // With assignment deleted and copying implicitly deleted by the move constructor, a descriptor
  // changes hands only by construction.
  UniqueFd& operator=(UniqueFd&&) = delete;
  ~UniqueFd() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

std::size_t OpenDescriptors() {
  std::size_t count = 0;
  // Counts the entries of /proc/self/fd, which include . and .. and the descriptor opendir holds,
  // so the result runs a few above the descriptors in use; it is 0 if the directory cannot be
  // opened.
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (readdir(dir) != nullptr) ++count;
    closedir(dir);
  }
  return count;
}

// Streams "data: <n>" events 20 ms apart, from `n` up to `last` (forever when it is 0).
void StreamEvents(const std::shared_ptr<ReplyStream>& writer, int n, int last) {
  // Each call writes one event and, unless it was the last, schedules the next 20 ms later; the
  // lambda copies the shared_ptr, so the writer lives as long as events remain. With last 3 it
  // writes 1, 2, 3 and ends after 3; with last 0, n starts at 1 and only grows, so End is never
  // reached.
  writer->Write("data: " + std::to_string(n) + "\n\n");
  if (n == last) return writer->End();
  writer->After(milliseconds(20), [writer, n, last] { StreamEvents(writer, n + 1, last); });
}

// A server on an ephemeral loopback port, serving on a thread of its own, with a handler that
// answers by path:
//   /echo     "<method> <target> <body size> <truncated>", and the X-Echo header back
//   /big      a body of 16 MiB
//   /stream   three events, then the end; /stream-forever events until the client goes
//   /hold     waits until Release() (or until its context ends); slow
//   /context  waits for its context to end, then records that it did; slow
class HttpServerTest : public ::testing::Test {
 protected:
  void Start(HttpServerOptions options = {}) {
    // Overrides any lane the caller passed, so every test gets the same routing; only the exact
    // targets /hold and /context are slow.
    options.lane = [](const Request& r) {
      return r.target == "/hold" || r.target == "/context" ? Lane::kSlow : Lane::kQuick;
    };
    // Port 0 lets the system pick a free port, read back below through port().
    auto server = HttpServer::Listen(
        "127.0.0.1:0", [this](const Request& r, Response& w) { Handle(r, w); }, options);
    ASSERT_TRUE(server) << server.error().message();
    server_ = *server;
    port_ = server_->port();
    // Serve blocks until shutdown; its result stays in serving_ for TearDown or the test to check.
    serving_ = std::async(std::launch::async, [this] { return server_->Serve(); });
  }

  // `count` new connections, each with a keep-alive request for `target` sent on it.
  std::vector<std::unique_ptr<HttpConnection>> SendOnNewConnections(int count,
                                                                    const std::string& target) {
    std::vector<std::unique_ptr<HttpConnection>> connections;
    for (int i = 0; i < count; ++i) {
      connections.push_back(std::make_unique<HttpConnection>(port_));
      // EXPECT rather than ASSERT, since ASSERT cannot return from a function that yields a value;
      // close=false keeps each connection open after its reply.
      EXPECT_TRUE(connections.back()->Send(FormatRequest(port_, {.target = target}, false)));
    }
    return connections;
  }

  void TearDown() override {
    // Release comes before Shutdown, because a /hold handler still waiting could otherwise hold
    // shutdown for up to its 5 s grace.
    Release();
    if (server_) {
      server_->Shutdown(seconds(5));
      // A future's get() may be called only once, so tests that read serving_ themselves also
      // reset server_ to skip this.
      EXPECT_TRUE(serving_.get());
    }
  }

  void Release() {
    // The flag is set under mu_, so a handler between testing its predicate and going to sleep
    // cannot miss the wake-up.
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

  void Handle(const Request& request, Response& response) {
    // Counts every request that reached the handler; tests compare it before and after to prove
    // that a refused or stalled request never ran.
    ++handled_;
    // The prefix covers both /stream (last 3) and /stream-forever (last 0); the reply gets a
    // stream instead of a body, and the tests expect it to carry no Content-Length.
    if (request.target.starts_with("/stream")) {
      response.headers.Set("Content-Type", "text/event-stream");
      const int last = request.target == "/stream" ? 3 : 0;
      response.stream = [last](std::shared_ptr<ReplyStream> writer) {
        StreamEvents(writer, 1, last);
      };
      return;
    }
    if (request.target == "/big") {
      // 16 << 20 is 16,777,216 bytes, enough to fill the socket buffers of a client that does not
      // read, so the server's write stalls.
      response.body.assign(16 << 20, 'b');
      return;
    }
    if (request.target == "/hold") {
      // Counted before waiting, so a test that sees holding_ reach n knows n handlers are held.
      ++holding_;
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return released_ || request.context.Done(); });
      response.body = "released";
      return;
    }
    if (request.target == "/context") {
      // Loops while SleepFor returns true, a second at a time, so the handler ends only once its
      // context does, when the client leaves or shutdown cuts it off.
      while (request.context.SleepFor(seconds(1))) {
      }
      // Set just before returning, so a test can tell that the end of the context reached the
      // handler.
      context_ended_ = true;
      response.body = "ended";
      return;
    }
    response.headers.Set("Content-Type", "text/plain");
    if (const auto* echo = request.headers.Find("x-echo")) response.headers.Set("X-Echo", *echo);
    // Example: GET /echo?x=1 with no body gives "GET /echo?x=1 0 whole"; a body cut short reports
    // the bytes kept and "truncated".
    response.body = request.method + " " + request.target + " " +
                    std::to_string(request.body.size()) + " " +
                    (request.body_truncated ? "truncated" : "whole");
  }

  std::shared_ptr<HttpServer> server_;
  int port_ = 0;
  // Holds the result Serve returns when it stops.
  std::future<Result<void>> serving_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  // holding_ counts /hold handlers that have begun waiting, and context_ended_ is set by /context
  // handlers; server threads write them and the test reads them, hence atomic.
  std::atomic<int> holding_{0};
  std::atomic<int> handled_{0};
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
  // Read is told that this reply answers a HEAD, with a 10 s limit.
  auto head = connection.Read(seconds(10), /*head=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->Header("Content-Length"), "18");  // "HEAD /echo 0 whole"
  // A 5000-byte POST on the same connection; any body bytes after the HEAD reply would be read as
  // the start of this reply.
  ASSERT_TRUE(connection.Send(FormatRequest(
      port_, {.method = "POST", .target = "/echo", .body = std::string(5000, 'x')}, false)));
  auto post = connection.Read();
  ASSERT_TRUE(post) << "the HEAD reply must not have carried a body";
  EXPECT_EQ(post->body, "POST /echo 5000 whole");
}

TEST_F(HttpServerTest, AnswersExpectContinueAndReadsChunkedBodies) {
  Start();
  HttpConnection connection(port_);
  // The body follows the header at once, without waiting for an interim 100 Continue, and must
  // still be read as this request's 3 bytes.
  ASSERT_TRUE(
      connection.Send("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\n"
                      "Expect: 100-continue\r\n\r\n"));
  ASSERT_TRUE(connection.Send("abc"));
  auto reply = connection.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "POST /echo 3 whole");

  // Chunks of 4 and 2 bytes and the zero-length last chunk: 6 bytes in all.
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
  // Ten bytes past the limit: the first kMaxBodyBytes reach the handler marked truncated, and the
  // connection is closed after the reply rather than kept alive.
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
  // Content-Length promises 100 bytes, but only the 8 of {"id":1} come before the write side is
  // shut, so the server meets end of input mid-body.
  ASSERT_TRUE(connection.Send(
      "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n{\"id\":1}"));
  connection.ShutdownWrite();
  auto reply = connection.Read();
  ASSERT_TRUE(reply);
  // End of input mid-body still reaches the handler with what arrived, unlike a body that merely
  // stalls, which times out unanswered in a later test.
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
  // A 300 ms limit for a whole header to arrive.
  Start({.header_timeout = milliseconds(300)});
  HttpConnection silent(port_);  // never sends anything
  HttpConnection partial(port_);
  ASSERT_TRUE(partial.Send("GET /echo HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
  HttpConnection idle(port_);
  ASSERT_TRUE(idle.Send(FormatRequest(port_, {.target = "/echo"}, /*close=*/false)));
  ASSERT_TRUE(idle.Read());

  const auto start = Clock::now();
  // The partial header is dropped, but not before about 200 ms; the bound sits below 300 ms to
  // allow for timing slack.
  EXPECT_TRUE(partial.WaitClosed(seconds(3)));
  EXPECT_GE(Clock::now() - start, milliseconds(200));
  EXPECT_TRUE(silent.WaitClosed(seconds(3)));

  // Idle between requests for longer than the header limit, then a header sent slowly but in
  // time: still served.
  std::this_thread::sleep_for(milliseconds(600));
  // 600 ms of idling exceeds the header limit, so the header clock must start with the new
  // request's first bytes; the two halves arrive 100 ms apart, well inside 300 ms.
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
  // /hold runs on the slow lane and blocks until Release, while /echo runs on the quick lane.
  ASSERT_TRUE(slow.Send(FormatRequest(port_, {.target = "/hold"})));
  ASSERT_TRUE(Eventually([&] { return holding_ == 1; }));
  std::vector<std::future<HttpReply>> others;
  // Eight concurrent /echo exchanges, each allowed 5 s, must all be answered while /hold is still
  // held.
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
    // After 100 ms the handler is still sleeping on a live context; leaving the block destroys
    // client and closes its socket.
    HttpConnection client(port_);
    ASSERT_TRUE(client.Send(FormatRequest(port_, {.target = "/context"})));
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_FALSE(context_ended_);
  }
  // The server must notice the closed socket and end the context within 3 s.
  EXPECT_TRUE(Eventually([&] { return context_ended_.load(); }, seconds(3)));
}

TEST_F(HttpServerTest, ThreadsStayFixedHoweverManyClientsConnect) {
  Start();
  // The warm-up lets any threads the server starts on first use exist before the baseline is
  // taken.
  ASSERT_EQ(HttpExchange(port_, {.target = "/echo"}).status, 200);  // warm up
  const std::size_t baseline = ThreadCount();
  auto open = SendOnNewConnections(200, "/echo");
  // Each connection is answered and stays open as keep-alive, so all 200 are counted at once.
  for (auto& connection : open) ASSERT_TRUE(connection->Read());
  EXPECT_EQ(server_->OpenConnections(), 200u);
  EXPECT_LE(ThreadCount(), baseline) << "connections took threads of their own";
  // Destroying the clients closes their sockets; the server must notice and drop every one.
  open.clear();
  EXPECT_TRUE(Eventually([&] { return server_->OpenConnections() == 0; }));
}

TEST_F(HttpServerTest, StreamedRepliesHoldNoThreadAndEndWithTheClient) {
  Start();
  ASSERT_EQ(HttpExchange(port_, {.target = "/echo"}).status, 200);  // warm up
  const std::size_t baseline = ThreadCount();
  auto streams = SendOnNewConnections(20, "/stream");
  // Checked right after sending, while the 20 streams are still writing events.
  EXPECT_LE(ThreadCount(), baseline);
  for (auto& stream : streams) {
    const auto reply = stream->Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->Header("Content-Type"), "text/event-stream");
    EXPECT_EQ(reply->Header("Content-Length"), std::nullopt);
    EXPECT_EQ(reply->body, "data: 1\n\ndata: 2\n\ndata: 3\n\n");
  }
  streams.clear();
  ASSERT_TRUE(Eventually([&] { return server_->OpenConnections() == 0; }));

  // A stream with no end of its own ends when its client goes.
  {
    HttpConnection client(port_);
    // close=false keeps the connection counted while events flow; the 100 ms lets several events
    // go out before the client leaves.
    ASSERT_TRUE(client.Send(FormatRequest(port_, {.target = "/stream-forever"}, false)));
    ASSERT_TRUE(Eventually([&] { return server_->OpenConnections() == 1; }));
    std::this_thread::sleep_for(milliseconds(100));
  }
  EXPECT_TRUE(Eventually([&] { return server_->OpenConnections() == 0; }))
      << "the stream outlived its client";
}

// Each row leaves a connection stalled in one phase; the server closes it once that phase's
// limit has passed, and serves others meanwhile.
TEST_F(HttpServerTest, StalledConnectionsAreClosedWhenTheirPhaseRunsOutOfTime) {
  Start({.header_timeout = milliseconds(400),
         .body_timeout = milliseconds(400),
         .idle_timeout = milliseconds(400),
         .write_timeout = milliseconds(400)});
  // Rows: a header never finished, a body of 10 declared bytes with 1 sent, and a connection left
  // silent after one answered request.
  struct Case {
    std::string phase;
    std::string sent;
    bool answered_first;  // a whole request precedes the stall
  } cases[] = {
      {"header", "GET /echo HTTP/1.1\r\nHost: 127.0.0.1\r\n", false},
      {"body", "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\nx", false},
      {"idle", FormatRequest(port_, {.target = "/echo"}, /*close=*/false), true},
  };
  std::vector<std::unique_ptr<HttpConnection>> stalled;
  for (const auto& c : cases) {
    stalled.push_back(std::make_unique<HttpConnection>(port_));
    ASSERT_TRUE(stalled.back()->Send(c.sent)) << c.phase;
    if (c.answered_first) {
      ASSERT_TRUE(stalled.back()->Read()) << c.phase;
    }
  }
  // Taken after the idle row's request was answered, so only a stalled request reaching the
  // handler could raise it.
  const int handled = handled_;
  const auto start = Clock::now();
  for (std::size_t i = 0; i < stalled.size(); ++i) {
    EXPECT_TRUE(stalled[i]->WaitClosed(seconds(10))) << cases[i].phase;
  }
  // No earlier than 300 ms, a bound below the 400 ms limits for slack; the unchanged count shows a
  // stalled body times out unanswered, unlike the end-of-input case above.
  EXPECT_GE(Clock::now() - start, milliseconds(300));
  EXPECT_EQ(handled_, handled) << "a stalled body reached the handler";

  // A client that does not read its reply: the server gives up writing and closes.
  HttpConnection deaf(port_);
  // 16 MiB that is never read fills the buffers, so only the 400 ms write limit can free the
  // connection; after that every connection, the stalled ones included, must be gone.
  ASSERT_TRUE(deaf.Send(FormatRequest(port_, {.target = "/big"}, /*close=*/false)));
  EXPECT_TRUE(Eventually([&] { return server_->OpenConnections() == 0; }, seconds(10)))
      << server_->OpenConnections() << " connections still open";
  EXPECT_EQ(HttpExchange(port_, {.target = "/echo"}).status, 200);
}

// Request shapes that two readers could frame differently. Each is refused with 400 and the
// connection closed, so the request hidden in its body is never served.
TEST_F(HttpServerTest, AmbiguousFramingIsRefused) {
  Start();
  // If any framing were read two ways, the bytes of hidden would be served as a request of their
  // own and raise handled_.
  const std::string hidden = "GET /echo?hidden HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string chunk = "0\r\n\r\n";
  const std::string line = "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  // Rows in order: an unknown coding; chunked with Content-Length in either order; chunked
  // combined with another coding, first or last; chunked twice; a trailing comma; two
  // Content-Length values, as two fields or one list; a negative length; a space before the colon;
  // chunked under HTTP/1.0; HTTP/1.1 without Host; and Host twice.
  const std::string cases[] = {
      line + "Transfer-Encoding: xchunked\r\n\r\n" + hidden,
      line + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n" + chunk + hidden,
      line + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk + hidden,
      line + "Transfer-Encoding: gzip, chunked\r\n\r\n" + chunk + hidden,
      line + "Transfer-Encoding: chunked, identity\r\n\r\n" + chunk + hidden,
      line + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk + hidden,
      line + "Transfer-Encoding: chunked,\r\n\r\n" + chunk + hidden,
      line + "Content-Length: 0\r\nContent-Length: 2\r\n\r\nxx" + hidden,
      line + "Content-Length: 0, 2\r\n\r\nxx" + hidden,
      line + "Content-Length: -1\r\n\r\n" + hidden,
      line + "Transfer-Encoding : chunked\r\n\r\n" + chunk + hidden,
      "POST /echo HTTP/1.0\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk +
          hidden,
      "GET /echo HTTP/1.1\r\n\r\n" + hidden,
      "GET /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example\r\n\r\n" + hidden,
  };
  // Each row on a fresh connection must get a 400 and then a close, so nothing after the refused
  // header is parsed.
  for (const std::string& bytes : cases) {
    HttpConnection connection(port_);
    ASSERT_TRUE(connection.Send(bytes));
    const auto reply = connection.Read();
    ASSERT_TRUE(reply) << bytes;
    EXPECT_EQ(reply->status, 400) << bytes;
    EXPECT_TRUE(connection.WaitClosed(seconds(5))) << bytes;
  }
  EXPECT_EQ(handled_, 0) << "a refused request or its hidden one was served";
  // HTTP/1.0 may leave out Host.
  HttpConnection old(port_);
  ASSERT_TRUE(old.Send("GET /echo HTTP/1.0\r\n\r\n"));
  const auto reply = old.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
}

TEST_F(HttpServerTest, HeaderTooLargeGets431) {
  Start();
  const std::string line = "GET /echo HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  std::string many_fields;
  // 3000 fields of 23 to 26 bytes each, 76,890 bytes in all; the other row is a single 70 KiB
  // field.
  for (int i = 0; i < 3000; ++i) many_fields += "X-Field-" + std::to_string(i) + ": 0123456789\r\n";
  for (const std::string& fields :
       {"X-Big: " + std::string(70 * 1024, 'a') + "\r\n", many_fields}) {
    HttpConnection connection(port_);
    ASSERT_TRUE(connection.Send(line + fields + "\r\n"));
    const auto reply = connection.Read();
    ASSERT_TRUE(reply) << fields.size();
    EXPECT_EQ(reply->status, 431) << fields.size();
    EXPECT_TRUE(connection.WaitClosed(seconds(5)));
  }
  // A large header within the limit is served.
  const HttpReply fits = HttpExchange(
      port_, {.target = "/echo", .headers = {{"X-Echo", std::string(48 * 1024, 'e')}}});
  EXPECT_EQ(fits.status, 200);
  EXPECT_EQ(fits.Header("X-Echo")->size(), 48u * 1024);
}

TEST_F(HttpServerTest, AtTheCapTheLongestIdleConnectionMakesRoom) {
  // A cap of 3 connections; 8 slow threads so that the three /hold requests later are not held
  // back by the pool.
  Start({.max_connections = 3, .slow_threads = 8});
  std::vector<std::unique_ptr<HttpConnection>> idle;
  for (std::size_t i = 0; i < 3; ++i) {
    idle.push_back(std::make_unique<HttpConnection>(port_));
    ASSERT_TRUE(idle.back()->Send(FormatRequest(port_, {.target = "/echo"}, false)));
    ASSERT_TRUE(idle.back()->Read());
    // The server counts a connection idle just after its reply has gone out.
    ASSERT_TRUE(Eventually([&] { return server_->IdleConnections() == i + 1; })) << i;
  }
  // The newcomer is served, and the connection idle longest is the one closed.
  EXPECT_EQ(HttpExchange(port_, {.target = "/echo"}).status, 200);
  EXPECT_TRUE(idle[0]->WaitClosed(seconds(5)));
  ASSERT_TRUE(idle[2]->Send(FormatRequest(port_, {.target = "/echo"}, false)));
  EXPECT_TRUE(idle[2]->Read()) << "a more recently used connection was closed";

  // With every connection running a request there is no room: 503, and the rest go on.
  std::vector<std::unique_ptr<HttpConnection>> running;
  // Three held /hold requests fill the cap with connections that are not idle.
  for (int i = 0; i < 3; ++i) {
    running.push_back(std::make_unique<HttpConnection>(port_));
    ASSERT_TRUE(running.back()->Send(FormatRequest(port_, {.target = "/hold"}, false)));
    ASSERT_TRUE(Eventually([&] { return holding_ == i + 1; })) << i;
  }
  EXPECT_EQ(HttpExchange(port_, {.target = "/echo"}).status, 503);
  Release();
  for (auto& connection : running) {
    const auto reply = connection->Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "released");
  }
}

TEST_F(HttpServerTest, SlowRequestsWaitInABoundedQueueAndQuickRequestsGoOn) {
  // One slow thread and room for two waiting requests.
  Start({.slow_threads = 1, .slow_waiting = 2});
  auto held = SendOnNewConnections(1, "/hold");
  ASSERT_TRUE(Eventually([&] { return holding_ == 1; }));
  // Two wait for the one thread; the next finds the queue full and is answered busy at once.
  auto waiting = SendOnNewConnections(2, "/hold");
  ASSERT_TRUE(Eventually([&] { return server_->WaitingRequests() == 2; }));
  // The fourth /hold finds the thread and the queue full and gets a 503 at once; /echo on the
  // quick lane is unaffected.
  const HttpReply busy = HttpExchange(port_, {.target = "/hold"});
  EXPECT_EQ(busy.status, 503) << busy;
  EXPECT_EQ(HttpExchange(port_, {.target = "/echo"}).status, 200);
  EXPECT_EQ(holding_, 1) << "a waiting request ran before a thread was free";
  Release();
  // Release lets the held request and then the two waiting ones run in turn, and each is answered
  // "released".
  for (auto* group : {&held, &waiting}) {
    for (auto& connection : *group) {
      const auto reply = connection->Read();
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->body, "released");
    }
  }
  EXPECT_EQ(server_->WaitingRequests(), 0u);
  EXPECT_EQ(HttpExchange(port_, {.target = "/hold"}).body, "released")
      << "the pool did not recover";
}

// A request whose client goes while it waits for a thread starts with its context cancelled,
// so it cannot hold the thread: /context would wait for ever otherwise.
TEST_F(HttpServerTest, WaitingSlowRequestOfAClientThatWentEndsAtOnce) {
  // The 5 s wait limit lies well beyond the test's own waits, so it is not what ends the waiting
  // /context.
  Start({.slow_threads = 1, .slow_wait_limit = seconds(5)});
  auto held = SendOnNewConnections(1, "/hold");
  ASSERT_TRUE(Eventually([&] { return holding_ == 1; }));
  auto gone = SendOnNewConnections(1, "/context");
  ASSERT_TRUE(Eventually([&] { return server_->WaitingRequests() == 1; }));
  gone[0]->Close();
  std::this_thread::sleep_for(seconds(1));  // time for the server to see it closed
  Release();
  ASSERT_TRUE(held[0]->Read());
  // context_ended_ within 3 s shows that the /context handler ran and returned instead of
  // sleeping.
  EXPECT_TRUE(Eventually([&] { return context_ended_.load(); }, seconds(3)));
  EXPECT_EQ(HttpExchange(port_, {.target = "/hold"}).body, "released")
      << "the request of a client that had gone kept the thread";
}

// A request that waited past its limit is answered busy without running.
TEST_F(HttpServerTest, SlowRequestThatWaitedTooLongIsAnsweredBusy) {
  Start({.slow_threads = 1, .slow_wait_limit = milliseconds(300)});
  auto held = SendOnNewConnections(1, "/hold");
  ASSERT_TRUE(Eventually([&] { return holding_ == 1; }));
  auto late = SendOnNewConnections(1, "/hold");
  ASSERT_TRUE(Eventually([&] { return server_->WaitingRequests() == 1; }));
  // 600 ms of waiting, twice the 300 ms limit, before the thread is freed.
  std::this_thread::sleep_for(milliseconds(600));
  Release();
  ASSERT_TRUE(held[0]->Read());
  const auto reply = late[0]->Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 503) << *reply;
  EXPECT_EQ(holding_, 1) << "a request that waited too long ran";
  // The 503 did not cost the connection: it takes another request on the same socket.
  ASSERT_TRUE(late[0]->Send(FormatRequest(port_, {.target = "/hold"}, false)));
  const auto next = late[0]->Read();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "released") << "the connection was not kept for its next request";
}

// Out of descriptors, the server closes idle connections to make room and keeps accepting.
// The clients' sockets are made before the limit is lowered (they share this process's
// limit) and connect after, so only the server's accepting runs short.
TEST_F(HttpServerTest, RunningOutOfDescriptorsNeverStopsAccepting) {
  Start({.max_connections = 100000});
  std::vector<UniqueFd> clients;
  // 41 sockets are opened while the limit is still high; connecting them later needs no new client
  // descriptor, while each accept by the server does.
  for (int i = 0; i < 41; ++i) clients.emplace_back(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit lowered = saved;
  // The soft limit is set a few above current use, which OpenDescriptors overcounts slightly, far
  // below the 41 descriptors the connections need.
  lowered.rlim_cur = static_cast<rlim_t>(OpenDescriptors() + 10);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port_));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool connected = true;
  // Once one connect fails, the rest are skipped and connected stays false.
  for (const auto& client : clients) {
    connected =
        connected && connect(client.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  }
  // The last client, queued behind the others, asks for a reply.
  const std::string request = FormatRequest(port_, {.target = "/echo"});
  const bool sent = connected && send(clients.back().get(), request.data(), request.size(),
                                      MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
  std::string reply;
  const auto deadline = Clock::now() + seconds(20);
  // Up to 20 s, polling 100 ms at a time, until the end of the reply's header arrives; a closed
  // socket or an error ends the loop.
  while (sent && reply.find("\r\n\r\n") == std::string::npos && Clock::now() < deadline) {
    pollfd wait{clients.back().get(), POLLIN, 0};
    if (poll(&wait, 1, 100) <= 0) continue;
    char bytes[4096];
    const ssize_t n = recv(clients.back().get(), bytes, sizeof bytes, 0);
    if (n <= 0) break;
    reply.append(bytes, static_cast<std::size_t>(n));
  }
  // Restored before any ASSERT can return early, so a failure does not leave the process short of
  // descriptors.
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(sent);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n"))
      << "the server stopped accepting: " << reply;
  // Serve must still be running: its future has not become ready.
  EXPECT_EQ(serving_.wait_for(milliseconds(0)), std::future_status::timeout);
  EXPECT_EQ(HttpExchange(port_, {.target = "/echo"}).status, 200);
}

TEST_F(HttpServerTest, ShutdownClosesIdleConnectionsAndLetsRunningRequestsFinish) {
  Start();
  HttpConnection idle(port_);
  ASSERT_TRUE(idle.Send(FormatRequest(port_, {.target = "/echo"}, /*close=*/false)));
  ASSERT_TRUE(idle.Read());
  HttpConnection running(port_);
  ASSERT_TRUE(running.Send(FormatRequest(port_, {.target = "/hold"}, /*close=*/false)));
  ASSERT_TRUE(Eventually([&] { return holding_ == 1; }));

  // Shutdown runs on another thread because it blocks until the held request ends.
  auto shutdown = std::async(std::launch::async, [this] { server_->Shutdown(seconds(5)); });
  // Accepting stops and idle connections go while the running request still holds the server
  // (the bounds only allow for a loaded machine).
  ASSERT_EQ(serving_.wait_for(seconds(10)), std::future_status::ready);
  EXPECT_TRUE(serving_.get());
  EXPECT_TRUE(idle.WaitClosed(seconds(10)));
  EXPECT_FALSE(HttpConnection(port_).connected()) << "the listener is still open";
  // Shutdown is still waiting on the running /hold request.
  EXPECT_EQ(shutdown.wait_for(milliseconds(200)), std::future_status::timeout);

  Release();
  auto reply = running.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "released");
  // A request that finishes during shutdown is answered with Connection: close.
  EXPECT_EQ(reply->Header("Connection"), "close");
  EXPECT_EQ(shutdown.wait_for(seconds(10)), std::future_status::ready);
  server_.reset();  // already shut down
}

TEST_F(HttpServerTest, ShutdownCutsOffRequestsThatOutlastTheGrace) {
  Start();
  HttpConnection running(port_);
  // /context never returns on its own, so only shutdown cutting it off can end it.
  ASSERT_TRUE(running.Send(FormatRequest(port_, {.target = "/context"})));
  std::this_thread::sleep_for(milliseconds(100));
  const auto start = Clock::now();
  server_->Shutdown(milliseconds(300));
  // Shutdown blocks through the 300 ms grace, with 250 ms allowing timing slack, and then the
  // handler's context ends.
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
  // Error text takes the form "listen tcp <address>: <step>: <cause>"; here the port is already
  // held by first.
  EXPECT_EQ(second.error().message(), "listen tcp " + taken + ": bind: address already in use");

  // 99999 lies outside the 16-bit port range of 0 to 65535.
  auto out_of_range = HttpServer::Listen("127.0.0.1:99999", [](const Request&, Response&) {});
  ASSERT_FALSE(out_of_range);
  EXPECT_EQ(out_of_range.error().message(),
            "listen tcp 127.0.0.1:99999: address 99999: invalid port");

  // A host name in mixed case is accepted as well.
  auto localhost = HttpServer::Listen("LocalHost:0", [](const Request&, Response&) {});
  EXPECT_TRUE(localhost) << localhost.error().message();
}

}  // namespace
}  // namespace corvane::web
