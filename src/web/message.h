// The small HTTP vocabulary the console's handlers speak: a fully read request, a response to
// fill in, and the handler type. Keeps the HTTP library out of every file but the server.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"

namespace corvane::web {

// Header fields in arrival order; names compare without regard to ASCII case.
class Headers {
 public:
  // The first value of the field `name`, or nullptr when it is absent.
  const std::string* Find(std::string_view name) const;
  // Sets `name` to `value`, replacing every earlier value of that field.
  void Set(std::string name, std::string value);
  // Appends a field without touching earlier ones.
  void Add(std::string name, std::string value);

  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// The largest body a handler sees; the server keeps at most this many bytes of a request body.
inline constexpr std::size_t kMaxBodyBytes = 1 << 20;

struct Request {
  std::string method;
  std::string target;  // as sent: path and query, still percent-encoded
  Headers headers;
  // The first kMaxBodyBytes bytes of the body.
  std::string body;
  // True when the body went on beyond what `body` holds.
  bool body_truncated = false;
  // For a slow request (see Lane): ends when the client goes away, when the handler returns,
  // or when the server gives up on the request during shutdown. A quick request's never ends.
  Context context = Context::Background();
};

// The writing end of a reply that goes on after its handler returns, such as an event stream.
// Every call is made on the connection's own strand of the event loop (in the stream callback
// or in a step that After schedules), so a waiting stream holds no thread.
class ReplyStream {
 public:
  virtual ~ReplyStream() = default;
  // Queues bytes for the client; they are written in order, each under the write time limit.
  // False once the stream has ended.
  virtual bool Write(std::string bytes) = 0;
  // Runs `step` on the connection's strand after `delay`, unless the stream ends first.
  virtual void After(Duration delay, std::function<void()> step) = 0;
  // Ends the stream once the queued bytes are written, and closes the connection.
  virtual void End() = 0;
  // True once the stream has ended: by End, by a failed write, or because the client went.
  virtual bool Ended() const = 0;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // Set by a handler whose reply goes on after it returns. The server writes the status line
  // and fields without a Content-Length (the end of the connection ends the reply), then calls
  // `stream` on the connection's strand; `body` is not sent. The stream lives as long as the
  // callback and its scheduled steps keep the writer.
  std::function<void(std::shared_ptr<ReplyStream>)> stream;
};

// Fills in the response for a request. Runs on one of the server's threads (see Lane).
using HandlerFunc = std::function<void(const Request&, Response&)>;

// Where a request's handler runs. A quick handler answers from local state in well under a
// second and runs on the server's event-loop threads; a slow one may wait on another
// process or host (for seconds) and runs on a bounded pool of its own, so it never holds up
// the loop. When that pool is full the server answers 503 without calling the handler.
enum class Lane { kQuick, kSlow };

// Picks the lane of a request whose header and body have been read.
using LaneFunc = std::function<Lane(const Request&)>;

// The path part of a request target, percent-decoded; nullopt when the escapes are malformed.
std::optional<std::string> RequestPath(std::string_view target);
// The first value of the query parameter `key`, decoded as in a form ("+" is a space); an
// empty text when it is absent.
std::string QueryValue(std::string_view target, std::string_view key);

}  // namespace corvane::web
