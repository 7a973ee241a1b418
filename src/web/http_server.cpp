#include "web/http_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "web/host_port.h"

namespace corvane::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t kMaxHeaderBytes = 1 << 20;
constexpr std::size_t kBodyChunkBytes = 64 * 1024;

// Platform texts read in lower case, as in "bind: address already in use".
std::string PlatformText(const beast::error_code& ec) {
  std::string text = ec.message();
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = char(text[0] - 'A' + 'a');
  return text;
}

// Cancels a context when the peer of a socket shuts down its side of the connection, for as
// long as the watch lives. POLLRDHUP reports the peer's FIN even when a pipelined request is
// waiting unread, so a client sending its next request does not count as gone.
class PeerCloseWatch {
 public:
  PeerCloseWatch(int socket_fd, Context context) {
    wake_fd_ = eventfd(0, EFD_CLOEXEC);
    if (wake_fd_ < 0) return;  // no watch: the request merely runs to its end
    try {
      thread_ = std::thread([socket_fd, wake = wake_fd_, context] {
        pollfd fds[2] = {{socket_fd, POLLRDHUP, 0}, {wake, POLLIN, 0}};
        while (poll(fds, 2, -1) < 0 && errno == EINTR) {
        }
        if ((fds[0].revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) context.Cancel();
      });
    } catch (const std::system_error&) {
      close(wake_fd_);
      wake_fd_ = -1;
    }
  }
  ~PeerCloseWatch() {
    if (wake_fd_ < 0) return;
    const std::uint64_t one = 1;
    (void)!write(wake_fd_, &one, sizeof one);
    thread_.join();
    close(wake_fd_);
  }
  PeerCloseWatch(const PeerCloseWatch&) = delete;
  PeerCloseWatch& operator=(const PeerCloseWatch&) = delete;

 private:
  int wake_fd_ = -1;
  std::thread thread_;
};

bool IsTemporaryAcceptError(const beast::error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error::interrupted || ec == asio::error::try_again || ec.value() == ENFILE;
}

}  // namespace

class HttpConnection;

struct HttpServer::State {
  asio::io_context accept_context;
  tcp::acceptor acceptor{accept_context};
  HandlerFunc handler;
  HttpServerOptions options;
  std::atomic<bool> stopping{false};
  mutable std::mutex mu;
  std::condition_variable connection_gone;
  std::vector<std::shared_ptr<HttpConnection>> connections;  // guarded by mu
};

// One accepted connection and the thread that serves it. The connection owns an io_context of
// its own that only its thread runs; other threads reach it by posting to that context, or, for
// the final cut-off, through a duplicate of its descriptor (which stays valid until the
// connection has left the server's list, so no reused descriptor number is ever touched).
class HttpConnection {
 public:
  explicit HttpConnection(std::shared_ptr<HttpServer::State> server) : server_(std::move(server)) {}
  ~HttpConnection() {
    if (watch_fd_ >= 0) close(watch_fd_);
  }

  tcp::socket& socket() { return stream_.socket(); }

  // Registers the accepted connection with the server and starts its thread.
  void Start(const std::shared_ptr<HttpConnection>& self) {
    watch_fd_ = fcntl(stream_.socket().native_handle(), F_DUPFD_CLOEXEC, 0);
    {
      std::lock_guard lock(server_->mu);
      server_->connections.push_back(self);
    }
    try {
      std::thread([self] { self->Run(); }).detach();
    } catch (const std::system_error&) {
      Unregister();
    }
  }

  // Asks the connection's thread to close it if it is between requests. Caller holds mu.
  void CloseIfWaitingLocked() {
    asio::post(io_, [this] {
      if (!waiting_) return;
      beast::error_code ignored;
      stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
      stream_.socket().cancel(ignored);
    });
  }

  // Cuts the connection off whatever it is doing and cancels its running request. Caller
  // holds mu.
  void ForceCloseLocked() {
    if (watch_fd_ >= 0) shutdown(watch_fd_, SHUT_RDWR);
    if (request_context_) request_context_->Cancel();
  }

 private:
  void Run() {
    try {
      ServeRequests();
    } catch (const std::exception&) {
      // A failing handler costs its connection, never the server.
    }
    Unregister();
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.socket().close(ignored);
  }

  void Unregister() {
    std::lock_guard lock(server_->mu);
    std::erase_if(server_->connections, [this](const auto& c) { return c.get() == this; });
    server_->connection_gone.notify_all();
  }

  // Runs the pending operation (and anything posted meanwhile) to completion.
  void RunIo() {
    io_.restart();
    io_.run();
  }

  bool WaitReadable() {
    beast::error_code ec;
    stream_.socket().async_wait(tcp::socket::wait_read, [&](beast::error_code e) { ec = e; });
    RunIo();
    return !ec;
  }

  void ServeRequests() {
    beast::flat_buffer buffer;
    for (bool first = true;; first = false) {
      waiting_ = true;
      if (server_->stopping) return;
      // Between requests a connection may idle for as long as it likes; the header's time
      // limit starts with the first byte of the next request.
      if (!first && buffer.size() == 0 && !WaitReadable()) return;

      http::request_parser<http::buffer_body> parser;
      parser.header_limit(kMaxHeaderBytes);
      parser.body_limit(boost::none);
      beast::error_code ec;
      stream_.expires_after(server_->options.header_timeout);
      http::async_read_header(stream_, buffer, parser,
                              [&](beast::error_code e, std::size_t) { ec = e; });
      RunIo();
      stream_.expires_never();
      if (ec) {
        RefuseMalformed(ec, parser.get().version());
        return;
      }
      waiting_ = false;
      if (!ServeOne(buffer, parser)) return;
    }
  }

  // Answers a request the parser refused; a client that went away or timed out gets nothing.
  void RefuseMalformed(const beast::error_code& ec, unsigned version) {
    if (ec.category() != http::make_error_code(http::error::bad_method).category()) return;
    if (ec == http::error::end_of_stream || ec == http::error::partial_message) return;
    const bool too_large = ec == http::error::header_limit;
    http::response<http::string_body> res{
        too_large ? http::status::request_header_fields_too_large : http::status::bad_request,
        version < 10 ? 11u : version};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.keep_alive(false);
    res.body() = too_large ? "431 Request Header Fields Too Large" : "400 Bad Request";
    res.prepare_payload();
    Write(res);
  }

  template <class Message>
  bool Write(Message& message) {
    beast::error_code ec;
    http::async_write(stream_, message, [&](beast::error_code e, std::size_t) { ec = e; });
    RunIo();
    return !ec;
  }

  // Reads up to kMaxBodyBytes of the body; `truncated` is set when the body went on beyond
  // that, or broke off before its end.
  void ReadBody(beast::flat_buffer& buffer, http::request_parser<http::buffer_body>& parser,
                std::string& body, bool& truncated) {
    std::vector<char> chunk(kBodyChunkBytes);
    while (!parser.is_done()) {
      parser.get().body().data = chunk.data();
      parser.get().body().size = chunk.size();
      beast::error_code ec;
      http::async_read(stream_, buffer, parser, [&](beast::error_code e, std::size_t) { ec = e; });
      RunIo();
      if (ec == http::error::need_buffer) ec = {};
      const std::size_t got = chunk.size() - parser.get().body().size;
      const std::size_t room = kMaxBodyBytes - body.size();
      body.append(chunk.data(), std::min(got, room));
      if (got > room || ec) {
        truncated = true;
        return;
      }
    }
  }

  // Serves one request whose header has been read. True when the connection stays open for
  // the next one.
  bool ServeOne(beast::flat_buffer& buffer, http::request_parser<http::buffer_body>& parser) {
    const auto& head = parser.get();
    Request request;
    request.method = std::string(head.method_string());
    request.target = std::string(head.target());
    for (const auto& field : head) {
      request.headers.Add(std::string(field.name_string()), std::string(field.value()));
    }
    const unsigned version = head.version();
    const bool keep_alive_requested = head.keep_alive();

    if (!parser.is_done() && version >= 11 &&
        beast::iequals(head[http::field::expect], "100-continue")) {
      http::response<http::empty_body> go_on{http::status::continue_, version};
      if (!Write(go_on)) return false;
    }
    ReadBody(buffer, parser, request.body, request.body_truncated);

    const Context context = Context::Background().WithCancel();
    request.context = context;
    {
      std::lock_guard lock(server_->mu);
      request_context_ = context;
    }
    Response response;
    {
      PeerCloseWatch watch(watch_fd_, context);
      server_->handler(request, response);
    }
    context.Cancel();  // the request is over; anything it started may stop
    {
      std::lock_guard lock(server_->mu);
      request_context_.reset();
    }

    // A body that was not read to its end leaves the connection unusable for another request.
    const bool keep_alive = keep_alive_requested && !request.body_truncated && !server_->stopping;
    http::response<http::string_body> out{static_cast<http::status>(response.status), version};
    for (const auto& [name, value] : response.headers.fields()) out.insert(name, value);
    out.keep_alive(keep_alive);
    if (request.method == "HEAD") {
      out.content_length(response.body.size());
    } else {
      out.body() = std::move(response.body);
      out.prepare_payload();
    }
    return Write(out) && keep_alive;
  }

  std::shared_ptr<HttpServer::State> server_;
  asio::io_context io_;
  beast::tcp_stream stream_{io_};
  int watch_fd_ = -1;
  bool waiting_ = true;                     // the connection's own thread only
  std::optional<Context> request_context_;  // guarded by server_->mu
};

HttpServer::~HttpServer() = default;

Result<std::shared_ptr<HttpServer>> HttpServer::Listen(std::string_view address,
                                                       HandlerFunc handler,
                                                       HttpServerOptions options) {
  const std::string where = "listen tcp " + std::string(address);
  auto split = SplitHostPort(address);
  if (!split) return Fail(where + ": " + split.error().message());

  std::string_view port_text = split->port;
  if (!port_text.empty() && port_text.front() == '+') port_text.remove_prefix(1);
  unsigned long port = 0;
  bool port_ok = !port_text.empty() && port_text.size() <= 5;
  for (char c : port_text) {
    port_ok = port_ok && c >= '0' && c <= '9';
    if (port_ok) port = port * 10 + static_cast<unsigned long>(c - '0');
  }
  if (!port_ok || port > 65535) {
    return Fail(where + ": address " + split->port + ": invalid port");
  }

  auto state = std::make_shared<State>();
  state->handler = std::move(handler);
  state->options = options;

  std::vector<tcp::endpoint> candidates;
  const auto port_number = static_cast<unsigned short>(port);
  if (split->host.empty()) {
    // Every local address: dual-stack when the system has IPv6, else IPv4 only.
    candidates = {tcp::endpoint(tcp::v6(), port_number), tcp::endpoint(tcp::v4(), port_number)};
  } else {
    beast::error_code ec;
    const auto ip = asio::ip::make_address(split->host, ec);
    if (!ec) {
      candidates = {tcp::endpoint(ip, port_number)};
    } else {
      tcp::resolver resolver(state->accept_context);
      const auto results = resolver.resolve(split->host, std::to_string(port), ec);
      if (ec) return Fail(where + ": lookup " + split->host + ": " + PlatformText(ec));
      // One address only, IPv4 first, as a listener on a host name usually gets.
      for (const auto& entry : results) {
        if (entry.endpoint().address().is_v4()) candidates.push_back(entry.endpoint());
      }
      for (const auto& entry : results) {
        if (entry.endpoint().address().is_v6()) candidates.push_back(entry.endpoint());
      }
      if (candidates.size() > 1) candidates.resize(1);
    }
  }

  beast::error_code ec;
  for (const auto& endpoint : candidates) {
    auto& acceptor = state->acceptor;
    if (acceptor.is_open()) acceptor.close(ec);
    const int fd = socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      ec = beast::error_code(errno, asio::error::get_system_category());
      continue;  // no such address family here; try the next candidate
    }
    acceptor.assign(endpoint.protocol(), fd, ec);
    if (ec) {
      close(fd);
      continue;
    }
    if (endpoint.address().is_v6() && endpoint.address().is_unspecified()) {
      acceptor.set_option(asio::ip::v6_only(false), ec);
    }
    // SO_REUSEADDR only: a second console on the same port must fail with "address in use".
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    acceptor.bind(endpoint, ec);
    if (ec) return Fail(where + ": bind: " + PlatformText(ec));
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Fail(where + ": listen: " + PlatformText(ec));
    return std::shared_ptr<HttpServer>(new HttpServer(std::move(state)));
  }
  return Fail(where + ": socket: " + PlatformText(ec));
}

int HttpServer::port() const {
  beast::error_code ec;
  const auto endpoint = state_->acceptor.local_endpoint(ec);
  return ec ? 0 : endpoint.port();
}

corvane::Status HttpServer::Serve() {
  State& s = *state_;
  std::optional<Error> failure;
  asio::steady_timer retry(s.accept_context);
  beast::error_code ignored;
  s.acceptor.non_blocking(true, ignored);
  const auto protocol = s.acceptor.local_endpoint(ignored).protocol();
  // Accepting with accept4 marks each connection close-on-exec from the start, so engines the
  // console spawns never inherit a client's socket.
  std::function<void()> accept_next = [&] {
    s.acceptor.async_wait(tcp::acceptor::wait_read, [&](beast::error_code ec) {
      if (!s.acceptor.is_open()) return;  // closed by Shutdown
      int fd = -1;
      if (!ec) {
        fd = accept4(s.acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) ec = beast::error_code(errno, asio::error::get_system_category());
      }
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        accept_next();
        return;
      }
      if (ec) {
        if (IsTemporaryAcceptError(ec)) {
          retry.expires_after(std::chrono::milliseconds(100));
          retry.async_wait([&](beast::error_code) { accept_next(); });
          return;
        }
        failure = Error("accept tcp: " + PlatformText(ec));
        return;
      }
      auto connection = std::make_shared<HttpConnection>(state_);
      connection->socket().assign(protocol, fd, ec);
      if (ec) {
        close(fd);
      } else {
        connection->Start(connection);
      }
      accept_next();
    });
  };
  accept_next();
  s.accept_context.restart();
  s.accept_context.run();
  if (failure) return Fail(*failure);
  return {};
}

void HttpServer::Shutdown(Duration grace) {
  State& s = *state_;
  const auto deadline = Clock::now() + grace;
  s.stopping = true;
  // A raw pointer: the posted work runs only inside Serve, which keeps the state alive, and a
  // shared pointer queued in the state's own context would keep it alive forever.
  asio::post(s.accept_context, [acceptor = &s.acceptor] {
    beast::error_code ignored;
    acceptor->close(ignored);
  });
  std::unique_lock lock(s.mu);
  for (const auto& connection : s.connections) connection->CloseIfWaitingLocked();
  s.connection_gone.wait_until(lock, deadline, [&] { return s.connections.empty(); });
  for (const auto& connection : s.connections) connection->ForceCloseLocked();
}

std::size_t HttpServer::OpenConnections() const {
  std::lock_guard lock(state_->mu);
  return state_->connections.size();
}

}  // namespace corvane::web
