#include "web/live_streams.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "app/live.h"
#include "web/reply.h"

namespace corvane::web {
namespace {

using namespace std::chrono_literals;

// How often a stream looks for something new to send; a log line or a traffic sample reaches
// the client at most this late.
constexpr auto kPollInterval = 200ms;
// A comment line after this long without an event, so that a client that vanished without
// closing its side is found by the failed write.
constexpr auto kHeartbeatInterval = 15s;
// While more than this is queued for a slow client, a stream sends nothing new: the traffic
// samples of that time are dropped, the log waits on disk.
constexpr std::size_t kMaxPendingBytes = 256 << 10;
// The most of the log one step reads, so that a burst is sent in pieces and a step stays short.
constexpr std::size_t kMaxLogBytesPerStep = 64 << 10;
// How long the relay waits after the engine's stream failed before it asks whether the VPN
// still runs.
constexpr auto kStopSettle = 1s;

constexpr std::string_view kTooManyStreams =
    "实时数据流过多：最多同时打开 32 个，请关闭其他页面后重试";

std::string ErrorEvent(std::string_view message) {
  return EventText("error", json::Object{{"error", std::string(message)}});
}

void StartEventStream(Response& response,
                      std::function<void(std::shared_ptr<ReplyStream>)> stream) {
  response.status = 200;
  response.headers.Set("Content-Type", "text/event-stream; charset=utf-8");
  response.stream = std::move(stream);
}

// Feeds one stream: every kPollInterval, `step` writes what is new and says whether the stream
// goes on. Lives in the scheduled step, so it ends when the stream does.
class Pump : public std::enable_shared_from_this<Pump> {
 public:
  // Writes what is new; false ends the stream once the queued bytes are written.
  using Step = std::function<bool(ReplyStream&)>;
  // `slot` is held for as long as the stream lives.
  Pump(std::shared_ptr<ReplyStream> writer, std::shared_ptr<void> slot, Step step)
      : writer_(std::move(writer)), slot_(std::move(slot)), step_(std::move(step)) {}

  void Run() {
    if (writer_->Ended()) return;
    const std::size_t before = writer_->Pending();
    if (!step_(*writer_)) return writer_->End();
    const auto now = std::chrono::steady_clock::now();
    if (writer_->Pending() != before) {
      last_write_ = now;
    } else if (now - last_write_ >= kHeartbeatInterval) {
      writer_->Write(":\n\n");
      last_write_ = now;
    }
    writer_->After(kPollInterval, [self = shared_from_this()] { self->Run(); });
  }

 private:
  std::shared_ptr<ReplyStream> writer_;
  std::shared_ptr<void> slot_;
  Step step_;
  std::chrono::steady_clock::time_point last_write_ = std::chrono::steady_clock::now();
};

}  // namespace

std::string EventText(std::string_view name, const json::Value& data) {
  std::string out;
  if (!name.empty()) {
    out += "event: ";
    out += name;
    out += '\n';
  }
  out += "data: ";
  out += json::Write(data);
  out += "\n\n";
  return out;
}

// The count of open streams; a slot is taken for each and given back when the stream is gone.
struct LiveStreams::Slots {
  std::atomic<std::size_t> open{0};

  // A slot, or nullptr when every one is taken.
  static std::shared_ptr<void> Take(const std::shared_ptr<Slots>& slots) {
    std::size_t now = slots->open.load();
    do {
      if (now >= kMaxLiveStreams) return nullptr;
    } while (!slots->open.compare_exchange_weak(now, now + 1));
    // Not null, so that the slot reads as taken; the deleter gives it back.
    return std::shared_ptr<void>(slots.get(), [slots](void*) { slots->open.fetch_sub(1); });
  }
};

// Follows the controller's traffic stream on one thread while anyone listens, and queues each
// sample as an event for every listener. The thread ends when the last listener has gone (at
// the next sample), when the engine's stream fails (each listener gets the error and ends; when
// the VPN has stopped meanwhile, the streams just end), or when the relay is destroyed.
class LiveStreams::Relay {
 public:
  // What one listener has yet to send.
  struct Feed {
    std::mutex mu;
    std::vector<std::string> events;
    bool ended = false;

    // Moves out the queued events; `ended` tells whether the relay is done with this feed.
    std::vector<std::string> Take(bool& ended_out) {
      std::lock_guard lock(mu);
      ended_out = ended;
      return std::exchange(events, {});
    }
  };

  explicit Relay(std::shared_ptr<const app::Service> service) : service_(std::move(service)) {}

  ~Relay() {
    stop_.Cancel();
    if (thread_.joinable()) thread_.join();
  }

  std::shared_ptr<Feed> Subscribe() {
    auto feed = std::make_shared<Feed>();
    std::lock_guard lock(mu_);
    feeds_.push_back(feed);
    if (!running_) {
      // A thread that is no longer running has given up the lock for good: joining is quick.
      if (thread_.joinable()) thread_.join();
      running_ = true;
      thread_ = std::thread([this] { Run(); });
    }
    return feed;
  }

 private:
  void Run() {
    bool idle = false;
    const auto status =
        app::FollowTraffic(*service_, stop_, [&](const app::TrafficSample& sample) -> Result<void> {
          const std::string event = EventText("", app::ToJSON(sample));
          std::lock_guard lock(mu_);
          std::erase_if(feeds_, [](const std::weak_ptr<Feed>& f) { return f.expired(); });
          if (feeds_.empty()) {
            running_ = false;
            idle = true;
            return Fail("no listener");
          }
          for (const auto& weak : feeds_) {
            if (auto feed = weak.lock()) {
              std::lock_guard feed_lock(feed->mu);
              // A listener that does not take its events keeps only the newest minute.
              if (feed->events.size() >= 60) feed->events.erase(feed->events.begin());
              feed->events.push_back(event);
            }
          }
          return {};
        });
    if (idle) return;  // running_ is already false, and the lock is not taken again
    // An engine that was stopped ends the stream as such, not as a failure. A stop is seen by
    // the stream at once, and by the recorded state a moment later.
    std::string last;
    if (!status && stop_.SleepFor(kStopSettle) && app::RequireRunning(*service_)) {
      last = ErrorEvent(status.error().message());
    }
    std::lock_guard lock(mu_);
    for (const auto& weak : feeds_) {
      if (auto feed = weak.lock()) {
        std::lock_guard feed_lock(feed->mu);
        if (!last.empty()) feed->events.push_back(last);
        feed->ended = true;
      }
    }
    feeds_.clear();
    running_ = false;
  }

  std::shared_ptr<const app::Service> service_;
  const Context stop_ = Context::Background().WithCancel();
  std::mutex mu_;
  std::vector<std::weak_ptr<Feed>> feeds_;
  bool running_ = false;
  std::thread thread_;
};

LiveStreams::LiveStreams(std::shared_ptr<const app::Service> service)
    : service_(std::move(service)),
      slots_(std::make_shared<Slots>()),
      relay_(std::make_unique<Relay>(service_)) {}

LiveStreams::~LiveStreams() = default;

void LiveStreams::Traffic(Response& response) {
  if (auto running = app::RequireRunning(*service_); !running) {
    return writeError(response, running.error());
  }
  auto slot = Slots::Take(slots_);
  if (!slot) return writeJSON(response, 503, json::Object{{"error", kTooManyStreams}});
  auto feed = relay_->Subscribe();
  StartEventStream(response, [slot, feed](std::shared_ptr<ReplyStream> writer) {
    auto step = [feed](ReplyStream& out) {
      bool ended = false;
      for (std::string& event : feed->Take(ended)) {
        if (out.Pending() <= kMaxPendingBytes) out.Write(std::move(event));
      }
      return !ended;
    };
    std::make_shared<Pump>(std::move(writer), slot, std::move(step))->Run();
  });
}

void LiveStreams::FollowLog(Response& response) {
  auto slot = Slots::Take(slots_);
  if (!slot) return writeJSON(response, 503, json::Object{{"error", kTooManyStreams}});
  // Made here, so that "from now on" is the moment of the request.
  auto batch = std::make_shared<json::Array>();
  auto follower =
      std::make_shared<app::LogFollower>(*service_, [batch](std::string_view line) -> Result<void> {
        batch->emplace_back(std::string(line));
        return {};
      });
  StartEventStream(response, [slot, batch, follower](std::shared_ptr<ReplyStream> writer) {
    auto step = [batch, follower](ReplyStream& out) {
      if (out.Pending() > kMaxPendingBytes) return true;
      const auto read = follower->ReadNew(Context::Background(), kMaxLogBytesPerStep);
      if (!batch->empty()) {
        out.Write(EventText("", json::Object{{"lines", std::exchange(*batch, {})}}));
      }
      if (!read) {
        out.Write(ErrorEvent(read.error().message()));
        return false;
      }
      return true;
    };
    std::make_shared<Pump>(std::move(writer), slot, std::move(step))->Run();
  });
}

}  // namespace corvane::web
