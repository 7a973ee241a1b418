#include "web/http_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <future>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/text.h"
#include "web/framing.h"
#include "web/host_port.h"
#include "web/worker_pool.h"

namespace corvane::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// The whole header, request line included. A larger header, or a single field too large for
// it, is answered 431.
constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
// Bytes read at a time while waiting for a request or discarding what a closing client sends.
constexpr std::size_t kReadBytes = 4096;
// A closing connection keeps reading (and discarding) for this long, so that the client reads
// the last reply before it sees the connection reset by its unread bytes.
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr std::size_t kLingerBytes = 256 * 1024;
// Descriptors left for everything else the console opens (files, the account service, the
// engine) when the soft limit lowers the connection cap.
constexpr std::size_t kSpareDescriptors = 32;
// The most connections accepted in one go before other work gets its turn.
constexpr int kAcceptBurst = 64;
// The pause after the system refused to accept for want of descriptors or memory.
constexpr auto kAcceptBackoff = std::chrono::milliseconds(50);

std::string PlatformText(const beast::error_code& ec) { return text::PlatformText(ec.message()); }

bool IsHttpError(const beast::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::end_of_stream).category();
}

bool HasNoBodyStatus(int status) { return status < 200 || status == 204 || status == 304; }

bool IsFieldText(std::string_view s) { return s.find_first_of("\r\n") == std::string_view::npos; }

void AppendField(std::string& out, std::string_view name, std::string_view value) {
  out.append(name).append(": ").append(value).append("\r\n");
}

// True when the reply's body follows its header: not for a status that has none, a stream, or
// a reply to HEAD (which announces the length of the body it leaves out).
bool SendsBody(const Response& response, bool head) {
  return !head && !HasNoBodyStatus(response.status) && !response.stream;
}

// Writes the header of `response` as HTTP/1.x bytes: the handler's fields, then `extra`, then
// the framing. The body, if any, is written after it as it is.
void AppendHead(std::string& out, const Response& response, const Headers* extra, unsigned version,
                bool keep_alive) {
  out.append(version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
  out.append(std::to_string(response.status)).push_back(' ');
  out.append(http::obsolete_reason(http::int_to_status(static_cast<unsigned>(response.status))));
  out.append("\r\n");
  for (const Headers* headers : {&response.headers, extra}) {
    if (headers == nullptr) continue;
    for (const auto& [name, value] : headers->fields()) {
      if (IsFieldText(name) && IsFieldText(value)) AppendField(out, name, value);
    }
  }
  if (version >= 11 && !keep_alive) AppendField(out, "Connection", "close");
  if (version == 10 && keep_alive) AppendField(out, "Connection", "keep-alive");
  if (HasNoBodyStatus(response.status) || response.stream) {
    out.append("\r\n");
    return;
  }
  AppendField(out, "Content-Length", std::to_string(response.body.size()));
  out.append("\r\n");
}

}  // namespace

class Connection;

struct HttpServer::State {
  State(HandlerFunc handler_in, HttpServerOptions options_in)
      : handler(std::move(handler_in)),
        options(std::move(options_in)),
        slow_pool(options.slow_threads, options.slow_waiting),
        loops(MakeLoops(options.loop_threads)) {}

  // One event loop per thread, each told it runs on one thread only.
  static std::vector<std::unique_ptr<asio::io_context>> MakeLoops(std::size_t count) {
    std::vector<std::unique_ptr<asio::io_context>> made;
    for (std::size_t i = 0; i < std::max<std::size_t>(count, 1); ++i) {
      made.push_back(std::make_unique<asio::io_context>(1));
      // A timer makes the loop open its epoll, timer and wake-up descriptors now, so that the
      // server holds them from the start and not from whenever a loop gets its first client.
      asio::steady_timer opened(*made.back());
    }
    return made;
  }
  static std::vector<asio::executor_work_guard<asio::io_context::executor_type>> KeepRunning(
      const std::vector<std::unique_ptr<asio::io_context>>& loops) {
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
    for (const auto& loop : loops) guards.push_back(asio::make_work_guard(*loop));
    return guards;
  }

  // The reply to a client that finds every connection busy, written straight to its socket.
  std::string CapReply() const;

  // Bookkeeping of open connections, under `mu`: a connection waiting for a request is idle,
  // every other is busy; both lists keep the order in which connections got there, so the
  // front of `idle` has waited longest.
  void Register(Connection& connection);
  void Unregister(Connection& connection);
  void MarkIdle(Connection& connection);
  void MarkBusy(Connection& connection);
  // Closes the longest-idle connection; false when none is idle. Caller holds mu.
  bool EvictOldestIdleLocked();

  // The accept loop, on `accept_strand`.
  void AcceptNext();
  void OnAcceptReady(const beast::error_code& ec);
  void Admit(int fd);
  void StopAccepting(Result<void> result);

  HandlerFunc handler;
  HttpServerOptions options;
  std::size_t max_connections = 0;
  std::string cap_reply;
  std::atomic<bool> stopping{false};

  mutable std::mutex mu;
  std::condition_variable connection_gone;  // notified only while stopping
  std::list<Connection*> idle;              // guarded by mu
  std::list<Connection*> busy;              // guarded by mu
  std::size_t open = 0;                     // guarded by mu

  WorkerPool slow_pool;

  // Declared after everything a connection touches when it is destroyed, since destroying a
  // loop destroys the connections its queued work still holds. Each connection lives on one
  // loop, picked in turn, and so on one thread: its steps need no strand, and a step it
  // schedules never wakes another thread.
  std::vector<std::unique_ptr<asio::io_context>> loops;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep_running{
      KeepRunning(loops)};
  std::size_t next_loop = 0;  // accept_strand only
  asio::strand<asio::io_context::executor_type> accept_strand{asio::make_strand(*loops.front())};
  tcp::acceptor acceptor{accept_strand};
  asio::steady_timer accept_retry{accept_strand};
  std::promise<Result<void>> accepting_done;
  bool accept_finished = false;  // accept_strand only
  std::vector<std::thread> loop_threads;
};

// One accepted connection. Everything it does runs on its own loop's thread, one step after
// another: wait for a request, read its header and body, run the handler (inline when quick,
// on the slow pool otherwise), write the reply, and wait again or close.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  enum class Phase { kWaiting, kReading, kHandling, kWriting, kClosing };

  Connection(HttpServer::State& server, tcp::socket socket)
      : server_(server), stream_(std::move(socket)), accepted_(Clock::now()) {}
  ~Connection() { server_.Unregister(*this); }

  void Start() {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] {
      self->WaitForRequest(self->server_.options.header_timeout);
    });
  }

  // Closes the connection if it is waiting for a request or streaming a reply. Any thread.
  static void CloseIfWaiting(std::weak_ptr<Connection> weak) {
    auto self = weak.lock();
    if (!self) return;
    asio::post(self->stream_.get_executor(), [self] {
      if (self->phase_ == Phase::kWaiting || self->streaming_) self->Close();
    });
  }

  // Closes the connection whatever it is doing and cancels its running request. Any thread
  // but one holding the server's mu.
  void ForceClose() {
    {
      std::lock_guard lock(server_.mu);
      if (running_) running_->Cancel();
    }
    asio::post(stream_.get_executor(), [self = shared_from_this()] { self->Close(); });
  }

  // The server's bookkeeping, under its mu.
  std::list<Connection*>::iterator place;
  bool in_idle = false;

 private:
  // Waits up to `limit` for the first byte of the next request; meanwhile the connection
  // counts as idle and may be closed to admit another.
  void WaitForRequest(Duration limit) {
    if (buffer_.size() > 0) return ReadHeader(Clock::now() + server_.options.header_timeout);
    phase_ = Phase::kWaiting;
    server_.MarkIdle(*this);
    stream_.expires_after(limit);
    stream_.async_read_some(buffer_.prepare(kReadBytes),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                              self->server_.MarkBusy(*self);
                              if (ec || self->server_.stopping) return self->Close();
                              self->buffer_.commit(n);
                              // A new connection's header limit runs from its acceptance; a
                              // keep-alive one's from the first byte of the request.
                              const auto from = self->served_ == 0 ? self->accepted_ : Clock::now();
                              self->ReadHeader(from + self->server_.options.header_timeout);
                            });
  }

  void ReadHeader(Clock::time_point deadline) {
    phase_ = Phase::kReading;
    parser_.emplace();
    parser_->header_limit(kMaxHeaderBytes);
    parser_->body_limit(boost::none);
    stream_.expires_at(deadline);
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnHeader(ec); });
  }

  void OnHeader(const beast::error_code& ec) {
    if (ec) {
      // A client that went away or ran out of time gets nothing.
      if (!IsHttpError(ec) || ec == http::error::end_of_stream ||
          ec == http::error::partial_message) {
        return Close();
      }
      return Refuse(ec == http::error::header_limit ? 431 : 400);
    }
    const auto& head = parser_->get();
    version_ = head.version();
    request_.method.assign(head.method_string());
    request_.target.assign(head.target());
    request_.headers = Headers();
    for (const auto& field : head) {
      request_.headers.Add(std::string(field.name_string()), std::string(field.value()));
    }
    if (FramingFault(request_.headers, version_)) return Refuse(400);

    request_.body.clear();
    request_.body_truncated = false;
    body_used_ = 0;
    if (parser_->is_done()) return Dispatch();
    stream_.expires_after(server_.options.body_timeout);
    if (version_ >= 11 && beast::iequals(head[http::field::expect], "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      return asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                               [self = shared_from_this()](beast::error_code e, std::size_t) {
                                 if (e) return self->Close();
                                 self->ReadBody();
                               });
    }
    ReadBody();
  }

  // Reads the body into request_.body, keeping its first kMaxBodyBytes bytes; the storage
  // grows with what arrives, so a request without a body costs none.
  void ReadBody() {
    if (parser_->is_done()) return FinishBody();
    auto& body = parser_->get().body();
    if (body_used_ == kMaxBodyBytes) {
      body.data = overflow_;
      body.size = sizeof overflow_;
    } else {
      if (body_used_ == request_.body.size()) {
        const auto announced = parser_->content_length();
        std::size_t next = std::max<std::size_t>(body_used_ * 2, 16 * 1024);
        if (announced) next = static_cast<std::size_t>(*announced);
        request_.body.resize(std::min(next, kMaxBodyBytes));
      }
      body.data = request_.body.data() + body_used_;
      body.size = request_.body.size() - body_used_;
    }
    offered_ = body.size;
    http::async_read_some(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnBody(ec); });
  }

  void OnBody(beast::error_code ec) {
    if (ec == http::error::need_buffer) ec = {};
    const std::size_t got = offered_ - parser_->get().body().size;
    if (body_used_ == kMaxBodyBytes) {
      if (got > 0) {
        request_.body_truncated = true;  // more than we keep: answer, then close
        return FinishBody();
      }
    } else {
      body_used_ += got;
    }
    if (ec == beast::error::timeout || (ec && !IsHttpError(ec) && ec != asio::error::eof)) {
      return Close();  // a stalled or broken body gets no answer
    }
    if (ec) {
      request_.body_truncated = true;  // the client stopped sending before the end
      return FinishBody();
    }
    ReadBody();
  }

  void FinishBody() {
    request_.body.resize(body_used_);
    Dispatch();
  }

  void Dispatch() {
    phase_ = Phase::kHandling;
    stream_.expires_never();
    response_ = Response();
    const Lane lane = server_.options.lane ? server_.options.lane(request_) : Lane::kSlow;
    if (lane == Lane::kQuick) {
      try {
        server_.handler(request_, response_);
      } catch (const std::exception&) {
        return Close();  // a failing handler costs its connection, never the server
      }
      return WriteReply(false);
    }
    RunSlow();
  }

  void RunSlow() {
    const Context context = Context::Background().WithCancel();
    request_.context = context;
    {
      std::lock_guard lock(server_.mu);
      running_ = context;
    }
    auto self = shared_from_this();
    const bool taken = server_.slow_pool.TrySubmit(
        [self, queued = Clock::now()] {
          // A request may have waited for its thread: one that waited past its limit is
          // answered busy without running. One whose client has shut its side meanwhile runs
          // with its context already cancelled, so it ends at once (a client that only
          // half-closed still gets its reply).
          if (Clock::now() - queued > self->server_.options.slow_wait_limit) {
            self->waited_too_long_ = true;
          } else {
            try {
              self->server_.handler(self->request_, self->response_);
            } catch (const std::exception&) {
              self->handler_failed_ = true;
            }
          }
        },
        [self] { asio::post(self->stream_.get_executor(), [self] { self->OnSlowDone(); }); });
    if (!taken) return AnswerBusy();
    WatchPeer();
  }

  void AnswerBusy() {
    EndRunning();
    response_ = *server_.options.busy_reply;
    response_.status = 503;
    WriteReply(true);
  }

  void OnSlowDone() {
    if (watching_) {
      beast::error_code ignored;
      stream_.socket().cancel(ignored);
    }
    if (std::exchange(handler_failed_, false)) {
      EndRunning();
      return Close();
    }
    if (std::exchange(waited_too_long_, false)) return AnswerBusy();
    EndRunning();
    WriteReply(false);
  }

  void EndRunning() {
    request_.context.Cancel();  // the request is over; anything it started may stop
    request_.context = quiet_;
    std::lock_guard lock(server_.mu);
    running_.reset();
  }

  // Cancels the running request's context when the client shuts its side of the connection.
  // A client that has already sent its next request is not gone, and is not watched further.
  void WatchPeer() {
    watching_ = true;
    stream_.socket().async_wait(
        tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
          self->watching_ = false;
          if (ec || self->phase_ != Phase::kHandling) return;
          char byte;
          const ssize_t n =
              recv(self->stream_.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
          if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            self->request_.context.Cancel();
          } else if (n < 0) {
            self->WatchPeer();
          }
        });
  }

  // Writes response_, adding the server's own fields when it wrote the reply itself.
  void WriteReply(bool own_reply) {
    phase_ = Phase::kWriting;
    keep_alive_ = parser_ && parser_->get().keep_alive() && !request_.body_truncated &&
                  !server_.stopping && !response_.stream;
    out_.clear();
    AppendHead(out_, response_, own_reply ? &server_.options.reply_headers : nullptr, version_,
               keep_alive_);
    // The body goes out from where the handler left it, beside the header, without a copy.
    const std::array<asio::const_buffer, 2> reply{asio::buffer(out_),
                                                  SendsBody(response_, request_.method == "HEAD")
                                                      ? asio::buffer(response_.body)
                                                      : asio::const_buffer()};
    stream_.expires_after(server_.options.write_timeout);
    asio::async_write(stream_, reply,
                      [self = shared_from_this()](beast::error_code ec, std::size_t) {
                        if (ec) return self->Close();
                        ++self->served_;
                        if (self->response_.stream) return self->StartStream();
                        if (!self->keep_alive_) return self->Linger();
                        self->WaitForRequest(self->server_.options.idle_timeout);
                      });
  }

  class Streamer;
  void StartStream();

  // Answers a request that cannot be served (400 or 431) and closes the connection.
  void Refuse(int status) {
    response_ = Response();
    response_.status = status;
    response_.headers.Set("Content-Type", "text/plain; charset=utf-8");
    response_.body = status == 431 ? "431 Request Header Fields Too Large" : "400 Bad Request";
    if (parser_ && parser_->get().version() >= 10) version_ = parser_->get().version();
    parser_.reset();  // keep_alive_ becomes false
    request_.method.clear();
    WriteReply(true);
  }

  // Ends the sending side, then reads and drops what the client still sends for a moment, so
  // that the reply is not lost to a reset.
  void Linger() {
    phase_ = Phase::kClosing;
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.expires_after(kLingerTime);
    buffer_.clear();
    LingerRead(0);
  }

  void LingerRead(std::size_t dropped) {
    if (dropped >= kLingerBytes) return Close();
    stream_.async_read_some(buffer_.prepare(kReadBytes), [self = shared_from_this(), dropped](
                                                             beast::error_code ec, std::size_t n) {
      if (ec) return self->Close();
      self->LingerRead(dropped + n);
    });
  }

  // True once the connection has been closed, or is closing.
  bool Closing() const { return phase_ == Phase::kClosing; }

  void Close() {
    phase_ = Phase::kClosing;
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

  HttpServer::State& server_;
  beast::tcp_stream stream_;
  const Clock::time_point accepted_;
  beast::flat_buffer buffer_{kMaxHeaderBytes + kReadBytes};
  std::optional<http::request_parser<http::buffer_body>> parser_;
  // The context of quick requests, which nothing cancels.
  const Context quiet_ = Context::Background();
  Request request_{.context = quiet_};
  Response response_;
  std::string out_;
  std::size_t body_used_ = 0;
  std::size_t offered_ = 0;
  char overflow_[1] = {};
  unsigned version_ = 11;
  bool keep_alive_ = false;
  bool watching_ = false;
  bool handler_failed_ = false;
  bool waited_too_long_ = false;  // set on the slow pool, read after its work is done
  bool streaming_ = false;        // set on the slow pool, read after its work is done
  std::size_t served_ = 0;
  Phase phase_ = Phase::kReading;
  std::optional<Context> running_;  // guarded by the server's mu
};

// The writer of a streamed reply. It keeps its connection, writes one queued chunk at a time,
// and ends the stream when the client goes (the connection becomes readable at its end).
class Connection::Streamer : public ReplyStream, public std::enable_shared_from_this<Streamer> {
 public:
  explicit Streamer(std::shared_ptr<Connection> connection) : connection_(std::move(connection)) {}

  bool Write(std::string bytes) override {
    if (Ended() || ending_) return false;
    pending_ += bytes.size();
    queue_.push_back(std::move(bytes));
    if (!writing_) WriteNext();
    return true;
  }

  void After(Duration delay, std::function<void()> step) override {
    if (Ended()) return;
    auto timer = std::make_shared<asio::steady_timer>(connection_->stream_.get_executor(), delay);
    timer->async_wait(
        [self = shared_from_this(), timer, step = std::move(step)](beast::error_code ec) {
          if (!ec && !self->Ended()) step();
        });
  }

  void End() override {
    ending_ = true;
    if (!writing_) connection_->Close();
  }

  bool Ended() const override { return connection_->Closing(); }

  std::size_t Pending() const override { return pending_; }

  // Ends the stream when the client closes its side; bytes it sends meanwhile are dropped.
  void WatchClient() {
    connection_->stream_.socket().async_wait(
        tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
          if (ec || self->Ended()) return;
          char dropped[512];
          const ssize_t n = recv(self->connection_->stream_.socket().native_handle(), dropped,
                                 sizeof dropped, MSG_DONTWAIT);
          if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            return self->connection_->Close();
          }
          self->WatchClient();
        });
  }

 private:
  void WriteNext() {
    if (queue_.empty()) {
      writing_ = false;
      if (ending_) connection_->Close();
      return;
    }
    writing_ = true;
    auto& stream = connection_->stream_;
    stream.expires_after(connection_->server_.options.write_timeout);
    asio::async_write(stream, asio::buffer(queue_.front()),
                      [self = shared_from_this()](beast::error_code ec, std::size_t) {
                        self->pending_ -= self->queue_.front().size();
                        self->queue_.pop_front();
                        if (ec) return self->connection_->Close();
                        self->WriteNext();
                      });
  }

  std::shared_ptr<Connection> connection_;
  std::deque<std::string> queue_;
  std::size_t pending_ = 0;  // bytes in queue_
  bool writing_ = false;
  bool ending_ = false;
};

void Connection::StartStream() {
  streaming_ = true;
  auto streamer = std::make_shared<Streamer>(shared_from_this());
  streamer->WatchClient();
  auto start = std::move(response_.stream);
  try {
    start(streamer);
  } catch (const std::exception&) {
    Close();
  }
}

std::string HttpServer::State::CapReply() const {
  std::string out;
  AppendHead(out, *options.busy_reply, &options.reply_headers, 11, false);
  if (SendsBody(*options.busy_reply, false)) out.append(options.busy_reply->body);
  return out;
}

void HttpServer::State::Register(Connection& connection) {
  busy.push_back(&connection);
  connection.place = std::prev(busy.end());
  connection.in_idle = false;
  ++open;
}

void HttpServer::State::Unregister(Connection& connection) {
  std::lock_guard lock(mu);
  (connection.in_idle ? idle : busy).erase(connection.place);
  --open;
  if (stopping) connection_gone.notify_all();
}

void HttpServer::State::MarkIdle(Connection& connection) {
  std::lock_guard lock(mu);
  idle.splice(idle.end(), connection.in_idle ? idle : busy, connection.place);
  connection.in_idle = true;
}

void HttpServer::State::MarkBusy(Connection& connection) {
  std::lock_guard lock(mu);
  if (!connection.in_idle) return;
  busy.splice(busy.end(), idle, connection.place);
  connection.in_idle = false;
}

bool HttpServer::State::EvictOldestIdleLocked() {
  if (idle.empty()) return false;
  Connection& oldest = *idle.front();
  busy.splice(busy.end(), idle, oldest.place);
  oldest.in_idle = false;
  // A connection already on its way out (its count at zero) has no owner left to lock.
  Connection::CloseIfWaiting(oldest.weak_from_this());
  return true;
}

void HttpServer::State::AcceptNext() {
  acceptor.async_wait(tcp::acceptor::wait_read,
                      [this](beast::error_code ec) { OnAcceptReady(ec); });
}

void HttpServer::State::OnAcceptReady(const beast::error_code& ec) {
  if (accept_finished) return;
  if (!acceptor.is_open() || ec == asio::error::operation_aborted) {
    return StopAccepting({});
  }
  if (ec) return StopAccepting(Fail("accept tcp: " + PlatformText(ec)));
  for (int i = 0; i < kAcceptBurst; ++i) {
    // accept4 marks each connection close-on-exec from the start, so engines the console
    // spawns never inherit a client's socket.
    const int fd = accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      Admit(fd);
      continue;
    }
    const int error = errno;
    if (error == EAGAIN || error == EWOULDBLOCK) break;
    if (error == EINTR || error == ECONNABORTED || error == EPROTO) continue;
    if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
      // Free a descriptor for the client that is waiting, and try again shortly.
      {
        std::lock_guard lock(mu);
        EvictOldestIdleLocked();
      }
      accept_retry.expires_after(kAcceptBackoff);
      accept_retry.async_wait([this](beast::error_code) { OnAcceptReady({}); });
      return;
    }
    return StopAccepting(Fail("accept tcp: " + PlatformText(beast::error_code(
                                                   error, asio::error::get_system_category()))));
  }
  AcceptNext();
}

void HttpServer::State::Admit(int fd) {
  const int one = 1;
  (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  asio::io_context& loop = *loops[next_loop];
  next_loop = (next_loop + 1) % loops.size();
  tcp::socket socket(loop.get_executor());
  beast::error_code ec;
  socket.assign(acceptor.local_endpoint(ec).protocol(), fd, ec);
  if (ec) {
    close(fd);
    return;
  }
  std::shared_ptr<Connection> connection;
  {
    std::lock_guard lock(mu);
    if (open >= max_connections && !EvictOldestIdleLocked()) {
      (void)send(fd, cap_reply.data(), cap_reply.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      // Closing with unread bytes would reset the connection and could lose the reply.
      char dropped[4096];
      for (int i = 0; i < 16 && recv(fd, dropped, sizeof dropped, MSG_DONTWAIT) > 0; ++i) {
      }
      return;  // the socket closes as it goes
    }
    connection = std::make_shared<Connection>(*this, std::move(socket));
    Register(*connection);
  }
  connection->Start();
}

void HttpServer::State::StopAccepting(Result<void> result) {
  if (accept_finished) return;
  accept_finished = true;
  beast::error_code ignored;
  accept_retry.cancel();
  acceptor.close(ignored);
  accepting_done.set_value(std::move(result));
}

HttpServer::~HttpServer() {
  State& s = *state_;
  s.stopping = true;
  asio::post(s.accept_strand, [&s] { s.StopAccepting({}); });
  for (auto& guard : s.keep_running) guard.reset();
  for (auto& loop : s.loops) loop->stop();
  for (auto& thread : s.loop_threads) thread.join();
  s.slow_pool.Stop();
}

Result<std::shared_ptr<HttpServer>> HttpServer::Listen(std::string_view address,
                                                       HandlerFunc handler,
                                                       HttpServerOptions options) {
  const std::string where = "listen tcp " + std::string(address);
  auto split = SplitHostPort(address);
  if (!split) return Fail(where + ": " + split.error().message());

  const std::string_view port_text = split->port;
  const std::optional<unsigned> port = port_text.size() <= (port_text.starts_with('+') ? 6u : 5u)
                                           ? text::ParseInteger<unsigned>(port_text)
                                           : std::nullopt;
  if (!port || *port > 65535) {
    return Fail(where + ": address " + split->port + ": invalid port");
  }

  if (options.loop_threads == 0) {
    options.loop_threads = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 4);
  }
  if (!options.busy_reply) {
    Response busy;
    busy.status = 503;
    busy.headers.Set("Content-Type", "text/plain; charset=utf-8");
    busy.body = "503 Service Unavailable";
    options.busy_reply = std::move(busy);
  }
  options.busy_reply->status = 503;
  auto state = std::make_shared<State>(std::move(handler), std::move(options));
  state->cap_reply = state->CapReply();
  state->max_connections = std::max<std::size_t>(state->options.max_connections, 1);
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
    const auto usable = static_cast<std::size_t>(files.rlim_cur);
    state->max_connections = std::min(
        state->max_connections,
        std::max<std::size_t>(usable > kSpareDescriptors ? usable - kSpareDescriptors : 1, 1));
  }

  std::vector<tcp::endpoint> candidates;
  const auto port_number = static_cast<unsigned short>(*port);
  if (split->host.empty()) {
    // Every local address: dual-stack when the system has IPv6, else IPv4 only.
    candidates = {tcp::endpoint(tcp::v6(), port_number), tcp::endpoint(tcp::v4(), port_number)};
  } else {
    beast::error_code ec;
    const auto ip = asio::ip::make_address(split->host, ec);
    if (!ec) {
      candidates = {tcp::endpoint(ip, port_number)};
    } else {
      tcp::resolver resolver(*state->loops.front());
      const auto results = resolver.resolve(split->host, std::to_string(*port), ec);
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
    acceptor.non_blocking(true, ec);
    return std::shared_ptr<HttpServer>(new HttpServer(std::move(state)));
  }
  return Fail(where + ": socket: " + PlatformText(ec));
}

int HttpServer::port() const {
  beast::error_code ec;
  const auto endpoint = state_->acceptor.local_endpoint(ec);
  return ec ? 0 : endpoint.port();
}

Result<void> HttpServer::Serve() {
  State& s = *state_;
  auto done = s.accepting_done.get_future();
  try {
    for (const auto& loop : s.loops) {
      s.loop_threads.emplace_back([&loop = *loop] {
        for (;;) {
          try {
            loop.run();
            return;
          } catch (const std::exception&) {
            // A failing step costs its connection (whose work is gone), never the server.
          }
        }
      });
    }
  } catch (const std::system_error& e) {
    return Fail(std::string("start event loop: ") + e.what());
  }
  asio::post(s.accept_strand, [&s] {
    if (s.stopping) return s.StopAccepting({});
    s.AcceptNext();
  });
  return done.get();
}

void HttpServer::Shutdown(Duration grace) {
  State& s = *state_;
  const auto deadline = Clock::now() + grace;
  s.stopping = true;
  asio::post(s.accept_strand, [&s] { s.StopAccepting({}); });
  std::unique_lock lock(s.mu);
  for (const auto* list : {&s.idle, &s.busy}) {
    for (Connection* connection : *list) Connection::CloseIfWaiting(connection->weak_from_this());
  }
  s.connection_gone.wait_until(lock, deadline, [&] { return s.open == 0; });
  std::vector<std::weak_ptr<Connection>> remaining;
  for (const auto* list : {&s.idle, &s.busy}) {
    for (Connection* connection : *list) remaining.push_back(connection->weak_from_this());
  }
  lock.unlock();
  for (const auto& weak : remaining) {
    if (auto connection = weak.lock()) connection->ForceClose();
  }
}

std::size_t HttpServer::OpenConnections() const {
  std::lock_guard lock(state_->mu);
  return state_->open;
}

std::size_t HttpServer::IdleConnections() const {
  std::lock_guard lock(state_->mu);
  return state_->idle.size();
}

std::size_t HttpServer::WaitingRequests() const { return state_->slow_pool.Waiting(); }

}  // namespace corvane::web
