// Load on the console over loopback, for a bounded time:
//   console-load --port P [--clients N] [--seconds S] [--idle N] [--slow N]
//                [--paths /api/status,/api/logs,/api/nodes]
// `clients` keep-alive connections each send GETs of the paths in turn until the time is up; a
// reply counts as good when it is 200 with a JSON object as its body, and as failed otherwise
// (including no reply within 10 s; a GET on a kept-alive connection that the server closes
// before any byte of the reply is retried once on a new one, and counted as retried); a 503 with a
// JSON error, the console's answer when its slow lane and the queue before it are full, is counted
// apart as busy. Beside them, `idle` connections send nothing and `slow` connections send one byte
// of a request head each second. Prints one line of figures and exits 1 when any request failed or
// was turned away busy.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/json.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kReplyLimit = 10s;
constexpr std::size_t kMaxReplyBytes = 4 << 20;
constexpr std::size_t kMaxSamplesPerClient = 1 << 20;

struct Options {
  int port = 0;
  int clients = 256;
  int seconds = 10;
  int idle = 0;
  int slow = 0;
  std::vector<std::string> paths{"/api/status", "/api/logs", "/api/nodes"};
};

int Connect(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads one reply with a Content-Length body; `pending` keeps bytes that arrived beyond it.
// `closed_before_reply` tells a connection that ended before any byte of the reply.
bool ReadReply(int fd, std::string& pending, int& status, std::string& body,
               bool& closed_before_reply) {
  const auto deadline = Clock::now() + kReplyLimit;
  std::size_t head_end = std::string::npos;
  std::size_t length = 0;
  for (;;) {
    if (head_end == std::string::npos &&
        (head_end = pending.find("\r\n\r\n")) != std::string::npos) {
      if (std::sscanf(pending.c_str(), "HTTP/1.1 %d", &status) != 1) return false;
      std::string head = pending.substr(0, head_end);
      std::transform(head.begin(), head.end(), head.begin(), ::tolower);
      const auto at = head.find("\r\ncontent-length:");
      if (at == std::string::npos) return false;
      length = std::strtoul(head.c_str() + at + 17, nullptr, 10);
      if (length > kMaxReplyBytes) return false;
      head_end += 4;
    }
    if (head_end != std::string::npos && pending.size() >= head_end + length) {
      body = pending.substr(head_end, length);
      pending.erase(0, head_end + length);
      return true;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buffer[16384];
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0 && pending.empty()) closed_before_reply = true;
    if (n <= 0 || pending.size() > kMaxReplyBytes) return false;
    pending.append(buffer, static_cast<std::size_t>(n));
  }
}

struct ClientResult {
  std::uint64_t good = 0;
  std::uint64_t failed = 0;
  std::uint64_t busy = 0;
  std::uint64_t retried = 0;
  std::string first_failure;
  std::vector<double> latencies_ms;
};

void RunClient(const Options& options, int index, Clock::time_point end, ClientResult& result) {
  int fd = -1;
  std::size_t served = 0;  // replies read on fd
  std::string pending;
  auto fail = [&](std::string why) {
    if (result.failed++ == 0) result.first_failure = std::move(why);
    if (fd >= 0) close(fd);
    fd = -1;
  };
  for (std::size_t i = static_cast<std::size_t>(index); Clock::now() < end; ++i) {
    const std::string& path = options.paths[i % options.paths.size()];
    if (fd < 0) {
      fd = Connect(options.port);
      served = 0;
      pending.clear();
      if (fd < 0) {
        fail("connect: " + std::string(std::strerror(errno)));
        std::this_thread::sleep_for(10ms);
        continue;
      }
    }
    const std::string request =
        "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(options.port) + "\r\n\r\n";
    const auto start = Clock::now();
    int status = 0;
    std::string body;
    bool closed_before_reply = false;
    const bool sent = SendAll(fd, request);
    bool replied = sent && ReadReply(fd, pending, status, body, closed_before_reply);
    // A kept-alive connection that the server closed as the request went out (its idle time
    // was up, or it made room for a new client) is retried once on a new connection, as an
    // HTTP client does with a GET; the retries are counted and printed.
    if (!replied && (!sent || closed_before_reply) && served > 0) {
      ++result.retried;
      close(fd);
      fd = Connect(options.port);
      served = 0;
      pending.clear();
      closed_before_reply = false;
      replied = fd >= 0 && SendAll(fd, request) &&
                ReadReply(fd, pending, status, body, closed_before_reply);
    }
    if (!replied) {
      fail(path + (closed_before_reply ? ": closed before the reply" : ": no whole reply"));
      continue;
    }
    ++served;
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    auto parsed = corvane::json::Parse(body);
    if (status == 503 && parsed && parsed->is_object() && parsed->Find("error") != nullptr) {
      ++result.busy;
      continue;
    }
    if (status != 200 || !parsed || !parsed->is_object()) {
      fail(path + ": " + std::to_string(status) + " " + body.substr(0, 200));
      continue;
    }
    ++result.good;
    if (result.latencies_ms.size() < kMaxSamplesPerClient) result.latencies_ms.push_back(ms);
  }
  if (fd >= 0) close(fd);
}

// Holds `count` connections open without a request, or (slow) dripping one byte a second of a
// head that never ends, until `end`. Returns how many the server closed on its own.
int HoldConnections(int port, int count, bool slow, Clock::time_point end) {
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    const int fd = Connect(port);
    if (fd >= 0) fds.push_back(fd);
  }
  int closed_by_server = 0;
  const std::string head = "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: ";
  for (std::size_t tick = 0; Clock::now() < end; ++tick) {
    std::this_thread::sleep_for(std::min<Clock::duration>(1s, end - Clock::now()));
    if (!slow) continue;
    for (int& fd : fds) {
      if (fd < 0) continue;
      const char byte = tick < head.size() ? head[tick] : 'a';
      if (send(fd, &byte, 1, MSG_NOSIGNAL) != 1) {
        ++closed_by_server;
        close(fd);
        fd = -1;
      }
    }
  }
  for (int fd : fds) {
    if (fd < 0) continue;
    char byte;
    if (recv(fd, &byte, 1, MSG_DONTWAIT) == 0) ++closed_by_server;
    close(fd);
  }
  return closed_by_server + (count - static_cast<int>(fds.size()));
}

double Percentile(std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(p * sorted.size()))];
}

bool ParseOptions(int argc, char** argv, Options& options) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view name = argv[i];
    const std::string value = argv[i + 1];
    if (name == "--port")
      options.port = std::atoi(value.c_str());
    else if (name == "--clients")
      options.clients = std::atoi(value.c_str());
    else if (name == "--seconds")
      options.seconds = std::atoi(value.c_str());
    else if (name == "--idle")
      options.idle = std::atoi(value.c_str());
    else if (name == "--slow")
      options.slow = std::atoi(value.c_str());
    else if (name == "--paths") {
      options.paths.clear();
      for (std::size_t start = 0; start <= value.size();) {
        const std::size_t comma = std::min(value.find(',', start), value.size());
        if (comma > start) options.paths.push_back(value.substr(start, comma - start));
        start = comma + 1;
      }
    } else {
      return false;
    }
  }
  return (argc % 2) == 1 && options.port > 0 && options.port < 65536 && options.clients >= 0 &&
         options.clients <= 4096 && options.seconds > 0 && options.seconds <= 3600 &&
         options.idle >= 0 && options.idle <= 10000 && options.slow >= 0 && options.slow <= 10000 &&
         !options.paths.empty();
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, options)) {
    std::fprintf(stderr,
                 "usage: console-load --port P [--clients N] [--seconds S] [--idle N] "
                 "[--slow N] [--paths a,b]\n");
    return 2;
  }
  // Room for every connection this run holds.
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);

  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(options.seconds);
  std::atomic<int> idle_closed{0}, slow_closed{0};
  std::thread idle([&] { idle_closed = HoldConnections(options.port, options.idle, false, end); });
  std::thread slow([&] { slow_closed = HoldConnections(options.port, options.slow, true, end); });
  std::vector<ClientResult> results(static_cast<std::size_t>(options.clients));
  std::vector<std::thread> clients;
  for (int i = 0; i < options.clients; ++i) {
    clients.emplace_back(RunClient, std::cref(options), i, end, std::ref(results[i]));
  }
  for (auto& t : clients) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  idle.join();
  slow.join();

  std::uint64_t good = 0, failed = 0, busy = 0, retried = 0;
  std::vector<double> latencies;
  std::string first_failure;
  for (auto& r : results) {
    good += r.good;
    failed += r.failed;
    busy += r.busy;
    retried += r.retried;
    if (first_failure.empty()) first_failure = r.first_failure;
    latencies.insert(latencies.end(), r.latencies_ms.begin(), r.latencies_ms.end());
  }
  std::sort(latencies.begin(), latencies.end());
  std::printf(
      "clients=%d seconds=%.1f good=%llu busy=%llu failed=%llu retried=%llu rps=%.0f p50_ms=%.2f "
      "p99_ms=%.2f idle=%d idle_closed_by_server=%d slow=%d slow_closed_by_server=%d\n",
      options.clients, elapsed, static_cast<unsigned long long>(good),
      static_cast<unsigned long long>(busy), static_cast<unsigned long long>(failed),
      static_cast<unsigned long long>(retried), good / elapsed, Percentile(latencies, 0.50),
      Percentile(latencies, 0.99), options.idle, idle_closed.load(), options.slow,
      slow_closed.load());
  if (failed > 0) std::fprintf(stderr, "first failure: %s\n", first_failure.c_str());
  if (busy > 0)
    std::fprintf(stderr, "%llu requests were turned away busy\n",
                 static_cast<unsigned long long>(busy));
  return failed == 0 && busy == 0 && good > 0 ? 0 : 1;
}
