// The account service misbehaving at the socket level: the binary's login and nodes end with a
// clear message and status 1, within the exchange limit, and the signed-in session survives.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "support/fs.h"
#include "support/run.h"
#include "support/sandbox.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testsupport::ReadFile;
using testsupport::RunCorvane;
using testsupport::WriteFile;

enum class Fault { kHang, kResetMidBody, kDrip, kGarbageBody, kNotHTTP };

// A loopback TCP service that reads whatever comes and answers with one fault. Every wait is
// bounded by the stop flag (checked at least every 100 ms) and by a cap on bytes written.
class FaultyService {
 public:
  explicit FaultyService(Fault fault) : fault_(fault) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        listen(listener_, 16) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen on loopback";
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~FaultyService() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    close(listener_);
  }
  std::string BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  bool Wait(int fd, short events) {
    pollfd p{fd, events, 0};
    return !stop_ && poll(&p, 1, 100) > 0;
  }
  void Serve() {
    for (int accepted = 0; !stop_ && accepted < 8;) {
      if (!Wait(listener_, POLLIN)) continue;
      const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++accepted;
      Answer(fd);
      close(fd);
    }
  }
  void Send(int fd, std::string_view bytes) {
    (void)!send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }
  void Answer(int fd) {
    // Reads the request's head (any bytes for up to a second); the fault does not depend on it.
    char buffer[4096];
    for (int i = 0; i < 10 && Wait(fd, POLLIN); ++i) {
      if (recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) <= 0) break;
    }
    switch (fault_) {
      case Fault::kHang:
        while (!stop_) {  // until the client gives up
          pollfd p{fd, POLLRDHUP, 0};
          if (poll(&p, 1, 100) > 0) break;
        }
        break;
      case Fault::kResetMidBody: {
        Send(fd,
             "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n"
             "{\"code\":200,");
        linger hard{1, 0};  // close sends RST
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        break;
      }
      case Fault::kDrip: {
        const std::string reply =
            "HTTP/1.1 200 OK\r\nContent-Length: "
            "40\r\n\r\n{\"code\":200,\"data\":{\"token\":\"t\"}}";
        for (std::size_t i = 0; i < reply.size() && !stop_; ++i) {
          Send(fd, reply.substr(i, 1));
          for (int tick = 0; tick < 10 && !stop_; ++tick) std::this_thread::sleep_for(100ms);
        }
        break;
      }
      case Fault::kGarbageBody:
        Send(fd,
             "HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\n\x7f"
             "ELF\x02\x01\x01{}[]!");
        break;
      case Fault::kNotHTTP: {
        // A TLS record's head, NUL included, then text: the length comes from the array.
        static constexpr char kNotHTTP[] = "\x16\x03\x01\x00\x05garbage\r\n\r\n";
        Send(fd, std::string(kNotHTTP, sizeof kNotHTTP - 1));
        break;
      }
    }
  }

  Fault fault_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Case {
  const char* name;
  Fault fault;
  const char* message;  // a part of the one line on standard error
};

class AccountFaultTest : public ::testing::TestWithParam<Case> {};

TEST_P(AccountFaultTest, CommandsFailCleanlyAndKeepTheSession) {
  const Case& c = GetParam();
  FaultyService service(c.fault);
  testsupport::Sandbox box;
  const std::string session =
      R"({"email":"a@b.c","token":"tok-1","vip_end_time":"","is_vip":true,"mb":0})";
  WriteFile(box.session_path(), session, 0600);
  auto env = box.Env();
  env["CORVANE_API_BASE_URL"] = service.BaseURL();

  // Both an unauthenticated exchange (login) and an authenticated one (nodes).
  for (const auto& [args, input] :
       {std::pair<std::vector<std::string>, std::string>{{"login", "--email", "a@b.c"}, "pw\n"},
        {{"nodes"}, ""}}) {
    const auto r = RunCorvane(args, {.env = env, .stdin_text = input, .timeout = 40s});
    ASSERT_FALSE(r.timed_out) << r;
    EXPECT_EQ(r.exit_code, 1) << r;
    EXPECT_THAT(r.err, HasSubstr(c.message)) << r;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r;
    EXPECT_EQ(ReadFile(box.session_path()), session) << args[0];
  }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, AccountFaultTest,
    ::testing::Values(Case{"hang", Fault::kHang, "context deadline exceeded"},
                      Case{"reset_mid_body", Fault::kResetMidBody, "读取响应失败："},
                      Case{"drip", Fault::kDrip, "context deadline exceeded"},
                      Case{"garbage_body", Fault::kGarbageBody, "接口返回数据格式不正确。"},
                      Case{"not_http", Fault::kNotHTTP, "Received HTTP/0.9 when not allowed"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvane
