/*
 * Exercises the guard that keeps the engine's two reserved TCP ports free before a start. It first
 * checks the pure helpers: reading /proc/net/tcp rows, socket descriptor links and executable
 * paths. It then runs CleanupReservedPorts against real listeners. PortGuardTest builds an engine
 * directory in a sandbox and requires ports 32081 and 39090 to be closed before each test, so a
 * listener left from elsewhere fails setup rather than a test. The guard stops a listener only
 * when its cleaned executable path matches the engine's, and never stops this test process. Any
 * other holder is named in the error and left running.
 */
#include "singbox/ports.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "base/proc.h"
#include "base/process.h"
#include "singbox/process_manager.h"
#include "support/fake_engine.h"
#include "support/fs.h"
#include "support/reaper.h"
#include "support/sandbox.h"

namespace corvane::singbox {
namespace {

using namespace std::chrono_literals;

namespace fs = std::filesystem;

// How long a started listener (an engine, a python script) may take to open its port: only a
// bound, met at once on an idle machine, and generous for a loaded one or a sanitizer build.
constexpr auto kStartLimit = 20s;

// Resolves this test binary's own path through /proc, so a test can pass an engine path that
// equals the executable of the process holding the port.
std::string selfExe() { return fs::read_symlink("/proc/self/exe").string(); }

// Elapsed seconds on the monotonic clock, so the SIGTERM and SIGKILL timing bounds are not thrown
// off by wall clock changes.
double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A socket of this process, closed when the test ends.
class Socket {
 public:
  // SOCK_CLOEXEC keeps the descriptor out of spawned engines and python listeners. SO_REUSEADDR
  // lets a port be bound again while an earlier connection on it is still in TIME_WAIT.
  explicit Socket(int family) : fd_(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  }
  // Closes only a descriptor that socket() actually returned.
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }
  // Binds a dotted IPv4 address to a port given in host order; port 0 lets the kernel pick one,
  // which LocalPort reads back.
  bool Bind4(const char* address, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, address, &a.sin_addr);
    return ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  // IPV6_V6ONLY is set before bind so the socket appears only in the IPv6 table and does not also
  // claim the IPv4 port.
  bool Bind6(const char* address, int port) {
    int only = 1;
    ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET6, address, &a.sin6_addr);
    return ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  // A small backlog is enough, since no test here accepts the connections.
  bool Listen() { return ::listen(fd_, 8) == 0; }
  // Reads the port through an IPv4 address struct, so it is meant for IPv4 sockets; the result is
  // in host order.
  int LocalPort() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }

 private:
  int fd_;
};

// isLoopbackOrAnyListenAddress takes a local_address column (hex address, colon, four hex port
// digits) and accepts it only for the given port on IPv4 or IPv6 loopback or the wildcard address.
// Lowercase hex passes. An IPv4-mapped loopback, a wrong port, a five-digit port, an empty port, a
// missing colon and a seven-digit address all fail.
TEST(PortParsingTest, LoopbackOrAnyListenAddress) {
  struct Case {
    std::string address;
    bool want;
  } cases[] = {
      {"0100007F:7D51", true},  // 127.0.0.1:32081
      {"00000000:7D51", true},
      {"0100007f:7d51", true},
      {"00000000000000000000000000000000:7D51", true},
      {"00000000000000000000000001000000:7D51", true},
      {"0200007F:7D51", false},                          // 127.0.0.2
      {"0501A8C0:7D51", false},                          // 192.168.1.5
      {"0000000000000000FFFF00000100007F:7D51", false},  // ::ffff:127.0.0.1
      {"0100007F:7D52", false},
      {"0100007F:17D51", false},
      {"0100007F:", false},
      {"0100007F7D51", false},
      {"100007F:7D51", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isLoopbackOrAnyListenAddress(c.address, 32081), c.want) << c.address;
  }
}

// SocketInode extracts N from a descriptor link of the form socket:[N]; an empty number, a missing
// bracket and any other kind of descriptor give nullopt.
TEST(PortParsingTest, SocketInodeFromDescriptorLink) {
  EXPECT_EQ(proc::SocketInode("socket:[12345]"), "12345");
  EXPECT_EQ(proc::SocketInode("socket:[]"), std::nullopt);
  EXPECT_EQ(proc::SocketInode("socket:[12"), std::nullopt);
  EXPECT_EQ(proc::SocketInode("pipe:[12345]"), std::nullopt);
  EXPECT_EQ(proc::SocketInode("/dev/null"), std::nullopt);
}

TEST(PortParsingTest, OnlyListeningRowsOnTheRightAddressCount) {
  const std::string table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
      "timeout inode\n"
      "   0: 0100007F:7D51 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0 0 111 "
      "1 0000000000000000 100 0 0 10 0\n"
      "   1: 0100007F:7D51 0100007F:D431 01 00000000:00000000 00:00000000 00000000     0 0 222 "
      "1\n"
      "   2: 0200007F:7D51 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0 0 333 "
      "1\n"
      "   3: 00000000000000000000000001000000:7D51 00000000000000000000000000000000:0000 0A "
      "00000000:00000000 00:00000000 00000000     0 0 444 1\n"
      "   4: 0100007F:9A62 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0 0 555 "
      "1\n"
      "   5: 0100007F:7D51 00000000:0000 0A short\n";
  std::set<std::string> inodes;
  collectListeningInodes(table, 32081, inodes);
  EXPECT_EQ(inodes, (std::set<std::string>{"111", "444"}));
}

// cleanExecutablePath trims surrounding whitespace, makes a relative path absolute against the
// current directory, and resolves symlinks and "..". A path that no longer exists is only
// normalised lexically and keeps the " (deleted)" suffix the kernel adds to a replaced binary's
// exe link.
TEST(PortParsingTest, ExecutablePathsCompareAfterCleaning) {
  testsupport::Sandbox sandbox;
  testsupport::WriteFile(sandbox.Path("engine/sing-box"), "", 0755);
  fs::create_symlink(sandbox.Path("engine"), sandbox.Path("link"));
  std::string real = sandbox.Path("engine/sing-box");
  EXPECT_EQ(cleanExecutablePath("  " + sandbox.Path("link/sing-box") + "\n"), real);
  EXPECT_EQ(cleanExecutablePath(sandbox.Path("home/../engine//sing-box")), real);
  EXPECT_EQ(cleanExecutablePath(" \t"), "");
  EXPECT_EQ(cleanExecutablePath("/gone/x/../sing-box (deleted)"), "/gone/sing-box (deleted)");
  EXPECT_EQ(cleanExecutablePath("rel/x"), fs::current_path().string() + "/rel/x");

  // Comparison is on the cleaned forms: a symlinked path matches its target, a deleted binary
  // never matches the live one, and two empty paths do not match.
  EXPECT_TRUE(sameExecutablePath(sandbox.Path("link/sing-box"), real));
  EXPECT_FALSE(sameExecutablePath(real + " (deleted)", real));
  EXPECT_FALSE(sameExecutablePath("", ""));

  // PID 0 or a blank owner path means the owner is unidentified; otherwise the cleaned paths
  // decide between the same executable and another one.
  EXPECT_EQ(classifyPortOwner(0, real, real), PortOwnerClass::portOwnerUnidentified);
  EXPECT_EQ(classifyPortOwner(42, "  ", real), PortOwnerClass::portOwnerUnidentified);
  EXPECT_EQ(classifyPortOwner(42, sandbox.Path("link/sing-box"), real),
            PortOwnerClass::portOwnerSameExecutable);
  EXPECT_EQ(classifyPortOwner(42, "/usr/bin/python3", real), PortOwnerClass::portOwnerOther);
}

// The guard against real listeners on the reserved ports.
class PortGuardTest : public ::testing::Test {
 protected:
  // Both ports must be free before the test starts; otherwise a listener from an earlier test or
  // another program would be mistaken for this test's engine.
  void SetUp() override {
    // As a child subreaper, this process adopts orphaned descendants of the engines it spawns, so
    // they can still be waited for.
    testsupport::BecomeChildSubreaper();
    engine_path_ = testsupport::MakeEngineDir(sandbox_.Path("engine"));
    ASSERT_TRUE(testsupport::WaitPortClosed(32081, 5s));
    ASSERT_TRUE(testsupport::WaitPortClosed(39090, 5s));
  }
  // Each started process leads its own group, so kill(-pid) also reaches its children. Waiting for
  // exit keeps the next SetUp from finding the ports still held.
  void TearDown() override {
    for (pid_t pid : started_) ::kill(-pid, SIGKILL);
    for (pid_t pid : started_) testsupport::WaitForProcessExit(pid, 5s);
  }

  // Builds a new manager on each call, over the sandbox's engine and state directories.
  ProcessManager manager() const { return {sandbox_.Path("engine"), sandbox_.Path("state")}; }

  // Starts the engine copy the way a start does, on the full template.
  pid_t StartLeftoverEngine(std::map<std::string, std::string> env = {}) {
    // The full template opens both reserved ports, which is what makes this engine a leftover for
    // the guard to find.
    testsupport::WriteFile(sandbox_.Path("engine/runtime.json"), testsupport::EngineTemplate());
    testsupport::ScopedEnv scoped;
    for (const auto& [k, v] : env) scoped.Set(k, v);
    // Engine output goes to a log file instead of the test's terminal; the parent's copy of the
    // descriptor is closed right after the spawn.
    int log = ::open(sandbox_.Path("engine.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC,
                     0644);
    Result<process::Child> child = process::Spawn({
        .argv = {engine_path_, "run", "-c", "runtime.json"},
        .working_dir = sandbox_.Path("engine"),
        .output_fd = log,
        .new_process_group = true,
    });
    ::close(log);
    EXPECT_TRUE(child.has_value());
    if (!child) return -1;
    // The PID is recorded before the port waits, so TearDown kills the engine even if a wait
    // fails.
    started_.push_back(child->pid());
    EXPECT_TRUE(testsupport::WaitPortOpen(32081, kStartLimit));
    EXPECT_TRUE(testsupport::WaitPortOpen(39090, kStartLimit));
    pid_t pid = child->pid();
    // Release is called only after the PID is taken; from here the test relies on started_ to stop
    // the engine.
    child->Release();
    return pid;
  }

  testsupport::Sandbox sandbox_;
  std::string engine_path_;
  std::vector<pid_t> started_;
};

// With nothing listening on either port, the guard succeeds.
TEST_F(PortGuardTest, FreePortsPass) {
  EXPECT_TRUE(manager().CleanupReservedPorts(engine_path_).has_value());
}

// The engine path is given both plainly and through a ".." detour, and each spelling must match
// the running engine after cleaning. A single SIGTERM must end the engine well within two seconds.
TEST_F(PortGuardTest, LeftoverEngineOfTheSameExecutableIsStopped) {
  for (std::string via :
       {sandbox_.Path("engine/sing-box"), sandbox_.Path("home/../engine/sing-box")}) {
    pid_t pid = StartLeftoverEngine();
    auto start = std::chrono::steady_clock::now();
    Result<void> st = manager().CleanupReservedPorts(via);
    ASSERT_TRUE(st.has_value()) << via << ": " << st.error().message();
    EXPECT_LT(secondsSince(start), 2.0) << "SIGTERM suffices";
    EXPECT_TRUE(testsupport::WaitForProcessExit(pid, 1s));
    EXPECT_TRUE(testsupport::WaitPortClosed(32081, 1s));
    EXPECT_TRUE(testsupport::WaitPortClosed(39090, 1s));
  }
}

// When SIGTERM is ignored, the guard waits about two seconds before SIGKILL. The 1.8 s lower bound
// allows for timer granularity and the 4.5 s upper bound for a loaded machine. The engine path
// goes through a symlinked directory, so matching after cleaning is checked on this path too.
TEST_F(PortGuardTest, LeftoverThatIgnoresTermIsKilledAfterTwoSeconds) {
  fs::create_symlink(sandbox_.Path("engine"), sandbox_.Path("engine-link"));
  pid_t pid = StartLeftoverEngine({{"FAKE_ENGINE_IGNORE_TERM", "1"}});
  auto start = std::chrono::steady_clock::now();
  Result<void> st = manager().CleanupReservedPorts(sandbox_.Path("engine-link/sing-box"));
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_GE(secondsSince(start), 1.8);
  EXPECT_LT(secondsSince(start), 4.5);
  EXPECT_TRUE(testsupport::WaitForProcessExit(pid, 1s));
}

// A python listener on the controller port has a different executable. The guard must fail with
// that listener's PID and the exe path read from /proc, and must not signal it.
TEST_F(PortGuardTest, ForeignListenerIsNamedAndLeftAlone) {
  Result<process::Child> child = process::Spawn({
      .argv = {"python3", "-c",
               "import socket, time\n"
               "s = socket.socket()\n"
               "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
               "s.bind(('127.0.0.1', 39090))\n"
               "s.listen()\n"
               "time.sleep(60)\n"},
      .new_process_group = true,
  });
  ASSERT_TRUE(child.has_value()) << child.error().message();
  started_.push_back(child->pid());
  ASSERT_TRUE(testsupport::WaitPortOpen(39090, kStartLimit));
  std::string exe = fs::read_symlink("/proc/" + std::to_string(child->pid()) + "/exe").string();

  Result<void> st = manager().CleanupReservedPorts(engine_path_);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "端口 127.0.0.1:39090（Clash API controller）已被占用，PID：" +
                                      std::to_string(child->pid()) + "，进程：" + exe +
                                      "。请关闭冲突程序后重试");
  EXPECT_FALSE(child->Exited());
}

TEST_F(PortGuardTest, OwnListenerIsNamedButNeverSignalled) {
  // Seen on ::1 through the IPv6 table; even as "the same executable" we are not signalled.
  Socket own(AF_INET6);
  ASSERT_TRUE(own.Bind6("::1", 32081) && own.Listen());
  // Whether the engine path differs from this binary or equals it, the holder is the calling
  // process, so it is reported but not signalled.
  for (const std::string& engine : {engine_path_, selfExe()}) {
    Result<void> st = manager().CleanupReservedPorts(engine);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), "端口 127.0.0.1:32081（mixed inbound）已被占用，PID：" +
                                        std::to_string(getpid()) + "，进程：" + selfExe() +
                                        "。请关闭冲突程序后重试");
  }
  // The wildcard address counts too.
  Socket any(AF_INET);
  ASSERT_TRUE(any.Bind4("0.0.0.0", 39090) && any.Listen());
  Result<PortOwner> owner = findTCPPortOwner(39090);
  ASSERT_TRUE(owner.has_value());
  EXPECT_TRUE(owner->found);
  EXPECT_EQ(owner->pid, getpid());
}

TEST_F(PortGuardTest, OtherAddressesAndMereConnectionsAreNotSeen) {
  Socket other(AF_INET);
  ASSERT_TRUE(other.Bind4("127.0.0.2", 32081) && other.Listen());
  // A connection whose local end happens to be port 39090, not listening.
  Socket server(AF_INET);
  // Port 0 lets the kernel choose the server's port, and LocalPort reads it back for the connect.
  ASSERT_TRUE(server.Bind4("127.0.0.1", 0) && server.Listen());
  Socket client(AF_INET);
  ASSERT_TRUE(client.Bind4("127.0.0.1", 39090));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(server.LocalPort()));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(client.fd(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);

  Result<void> st = manager().CleanupReservedPorts(engine_path_);
  EXPECT_TRUE(st.has_value()) << st.error().message();
}

// Root holds a listener in the parent while a forked child, dropped to an unprivileged user and
// group, runs the guard. The child sees the table row but not the owner, so it must get the manual
// ss hint.
TEST_F(PortGuardTest, HolderThatCannotBeIdentifiedGetsTheHint) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the guard as another user";
  Socket held(AF_INET);
  ASSERT_TRUE(held.Bind4("127.0.0.1", 32081) && held.Listen());
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  pid_t checker = fork();
  ASSERT_GE(checker, 0);
  if (checker == 0) {
    // Unprivileged, the guard cannot read root's descriptors, so the holder stays unknown.
    ::close(held.fd());
    ::close(pipe_fds[0]);
    // The group is dropped before the user, because after setresuid the process could no longer
    // change its group; exit code 2 marks a failed drop and leaves the message empty.
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(2);
    Result<void> st = cleanupReservedPorts(engine_path_);
    // The result travels back through the pipe because assertions made in the forked child would
    // not reach the parent's test report.
    std::string message = st ? "ok" : st.error().message();
    (void)!::write(pipe_fds[1], message.data(), message.size());
    _exit(0);
  }
  ::close(pipe_fds[1]);
  // The parent has closed its write end, so this read loop stops at end of file once the child
  // exits.
  std::string message;
  char buffer[512];
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) message.append(buffer, n);
  ::close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(checker, &status, 0), checker);
  EXPECT_EQ(
      message,
      "端口 127.0.0.1:32081（mixed inbound）已被占用，但无法识别占用进程。请手动检查：sudo ss "
      "-lntp | grep ':32081'");
}

// The occupied form names the PID and the process; the unknown form points the user at ss filtered
// by the port.
TEST(PortMessagesTest, ReadAsTheUserSeesThem) {
  EXPECT_EQ(occupiedPortError(39090, "Clash API controller", 4242, "/usr/bin/x").message(),
            "端口 127.0.0.1:39090（Clash API controller）已被占用，PID：4242，进程：/usr/bin/x。"
            "请关闭冲突程序后重试");
  EXPECT_EQ(unknownPortOwnerError(39090, "Clash API controller").message(),
            "端口 127.0.0.1:39090（Clash API controller）已被占用，但无法识别占用进程。请手动检查："
            "sudo ss -lntp | grep ':39090'");
}

}  // namespace
}  // namespace corvane::singbox
