// What comes from outside (the service's replies, files and directories, other programs on a
// port) is checked before the real binary trusts it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "base/process.h"
#include "support/fake_account.h"
#include "support/fake_engine.h"
#include "support/fs.h"
#include "support/http_client.h"
#include "support/reaper.h"
#include "support/run.h"
#include "support/sandbox.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using testsupport::Exists;
using testsupport::FakeAccount;
using testsupport::FileMode;
using testsupport::ReadFile;
using testsupport::RunCorvane;
using testsupport::RunResult;
using testsupport::WriteFile;

// The stored session SignIn writes by default, so commands that need a signed-in user run against
// the fake service.
constexpr const char* kSession =
    R"({"email":"a@b.c","token":"tok-123","vip_end_time":"","is_vip":true,"mb":0})";
constexpr const char* kLoginPath = "/user/login";
constexpr const char* kNodesPath = "/node/list/v2";

// token_json is spliced in as raw JSON text, so callers pass the quotes too: R"("tok-1")" yields
// the token tok-1, and R"("   ")" yields a token of three spaces.
std::string LoginAnswer(const std::string& token_json) {
  return R"({"code":200,"data":{"token":)" + token_json +
         R"(,"vip_end_time":"2030","is_vip":true,"mb":1},"msg":"ok"})";
}

// One fake account service serves the whole suite, while each test gets a fresh sandbox and
// records the processes it starts so TearDown can remove them.
class OutsideInputTest : public ::testing::Test {
 protected:
  // The service outlives single tests, so each test registers the replies it relies on before it
  // runs the binary.
  static void SetUpTestSuite() { account_ = std::make_unique<FakeAccount>(); }
  static void TearDownTestSuite() { account_.reset(); }
  // Lets background processes that the binary detaches become this process's children, so TearDown
  // can kill and reap them.
  void SetUp() override { testsupport::BecomeChildSubreaper(); }
  // Kills the recorded consoles first, then collects any children that have already exited, so
  // none linger into the next test.
  void TearDown() override {
    for (pid_t pid : pids_) testsupport::KillAndReap(pid);
    testsupport::ReapExitedChildren();
  }

  // Every run of the binary gets the sandbox's environment plus the fake service's address as its
  // API base.
  std::map<std::string, std::string> Env() const {
    auto env = box_.Env();
    env["CORVANE_API_BASE_URL"] = account_->BaseURL();
    return env;
  }
  // stdin_text feeds prompts such as the login password ("pw\n"). The 20 second limit turns a hang
  // into a failure rather than a stuck suite.
  RunResult Corvane(const std::vector<std::string>& args,
                    std::optional<std::string> stdin_text = std::nullopt) {
    return RunCorvane(args, {.env = Env(), .stdin_text = std::move(stdin_text), .timeout = 20s});
  }
  // Writes the session with mode 0600. Tests call it again after a case that may have replaced or
  // removed the file.
  void SignIn(const std::string& session = kSession) {
    WriteFile(box_.session_path(), session, 0600);
  }
  // A process that looks like one of ours by its arguments but runs another program.
  pid_t Impostor(std::vector<std::string> args) {
    // sh runs the script, and the remaining arguments become $0, $1 and so on, so the command line
    // looks like corvane's while the program is /bin/sh. The trailing ":" keeps sleep from being
    // the script's last command, so the shell itself stays the running process.
    args.insert(args.begin(), {"-c", "sleep 30; :"});
    impostors_.push_back(testsupport::BackgroundProcess::Start(
        "/bin/sh", args, {}, box_.Path("imp.out"), box_.Path("imp.err")));
    // The BackgroundProcess stays in impostors_, so the process is held for the rest of the test.
    return impostors_.back().pid();
  }

  testsupport::Sandbox box_;
  // Processes that `web start` left running in the background, killed in TearDown.
  std::vector<pid_t> pids_;
  std::vector<testsupport::BackgroundProcess> impostors_;
  static std::unique_ptr<FakeAccount> account_;
};
// The static member needs this out-of-class definition.
std::unique_ptr<FakeAccount> OutsideInputTest::account_;

// Each item is 20 bytes. 100,000 nodes come to about 2 MB and are accepted, while 5,000,000 nodes
// come to about 100 MB, over the 67,108,864-byte cap, and fail with the read error.
TEST_F(OutsideInputTest, ReplyBodiesAreCappedAndAHundredThousandNodesFit) {
  struct Case {
    long long nodes;
    int exit_code;
    std::string err;
  } cases[] = {
      {100'000, 0, ""},
      // 20 bytes a node: 100 MB.
      {5'000'000, 1, "读取响应失败：response body larger than 67108864 bytes\n"},
  };
  SignIn();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nodes);
    // The head, then item repeated nodes-1 times, then a tail holding the last item, so the array
    // has exactly c.nodes entries and no trailing comma.
    account_->Answer("GET", kNodesPath,
                     {.body = R"({"code":200,"data":{"items":[)",
                      .repeat_item = R"({"id":7,"name":"n"},)",
                      .repeat_count = c.nodes - 1,
                      .repeat_tail = R"({"id":8,"name":"z"}]}})"});
    RunResult r = Corvane({"nodes"});
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    EXPECT_EQ(r.err, c.err);
    if (c.exit_code == 0) {
      // One header line plus one line per node, e.g. 100,001 lines for 100,000 nodes.
      EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), c.nodes + 1);
    }
  }
}

// Each planted object would stall a plain read or make it unbounded: a FIFO with no writer, a link
// to an endless device, or a file 5 GiB long. timed_out is checked so the refusal is shown to come
// before any such read.
TEST_F(OutsideInputTest, OwnedFilesMustBeSmallRegularFiles) {
  const std::string session = box_.session_path();
  const std::string settings = box_.settings_path();
  const std::string state = box_.state_dir() + "/vpn-state.json";
  struct Case {
    std::string path;
    std::function<void(const std::string&)> plant;
    std::string err;
  };
  auto fifo = [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); };
  auto zero_link = [](const std::string& p) { ASSERT_EQ(::symlink("/dev/zero", p.c_str()), 0); };
  auto sparse = [](const std::string& p) {
    WriteFile(p, "", 0600);
    // 5LL << 30 is 5 GiB of apparent size, far past the 16,777,216-byte cap, yet a sparse file
    // takes no real disk space.
    ASSERT_EQ(::truncate(p.c_str(), 5LL << 30), 0);
  };
  const std::vector<Case> cases = {
      {session, fifo, "open " + session + ": not a regular file\n"},
      {settings, fifo, "open " + settings + ": not a regular file\n"},
      {state, fifo, "open " + state + ": not a regular file\n"},
      {session, zero_link, "open " + session + ": is a symbolic link\n"},
      {settings, sparse, "read " + settings + ": file larger than 16777216 bytes\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    // Fresh directories for each case, so an earlier case's FIFO or link is gone. The chmod to
    // 0755 undoes a umask that would leave group write, which the binary refuses on its own.
    std::filesystem::remove_all(box_.config_dir());
    std::filesystem::remove_all(box_.state_dir());
    for (const std::string& dir : {box_.config_dir(), box_.state_dir()}) {
      std::filesystem::create_directories(dir);
      ::chmod(dir.c_str(), 0755);
    }
    c.plant(c.path);
    // status reads the session, the settings and the VPN state, so this one command reaches every
    // planted path.
    RunResult r = Corvane({"status"});
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 1) << r;
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(OutsideInputTest, DirectoriesOthersCanChangeAreRefused) {
  const std::string config = box_.config_dir();
  const std::string state = box_.state_dir();
  const std::string state_home = box_.state_home();
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string err;  // empty: accepted
  };
  // Five cases: group write, world write, another owner, a shared parent without the sticky bit,
  // and a sticky shared parent with the directory owned by the user, which is accepted.
  const std::vector<Case> cases = {
      {"group-writable configuration directory", [&] { ::chmod(config.c_str(), 0775); },
       "目录 " + config + " 可被其他用户写入；请运行：chmod go-w " + config + "\n"},
      {"world-writable state directory", [&] { ::chmod(state.c_str(), 0757); },
       "目录 " + state + " 可被其他用户写入；请运行：chmod go-w " + state + "\n"},
      {"state directory of another user", [&] { ::chown(state.c_str(), 65534, 65534); },
       "目录 " + state + " 不属于当前用户，其他用户可以替换其中的文件；请删除它或改用自己的目录\n"},
      {"shared parent without the sticky bit", [&] { ::chmod(state_home.c_str(), 0777); },
       "目录 " + state_home + " 可被其他用户写入且未设置粘滞位，其他用户可以替换 " + state +
           "；请运行：chmod go-w " + state_home + "\n"},
      {"shared sticky parent, own directory", [&] { ::chmod(state_home.c_str(), 01777); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(config);
    std::filesystem::remove_all(state_home);
    // All four directories are recreated at 0755, so only the case's setup loosens one of them.
    for (const std::string& dir : {box_.config_home(), config, state_home, state}) {
      std::filesystem::create_directories(dir);
      ::chmod(dir.c_str(), 0755);
    }
    // Gives `web stop` a recorded console process to examine. In the accepted case it still ends
    // with status 0 and an empty standard error.
    WriteFile(state + "/web.pid", "1\n");
    c.setup();
    // `web stop` touches the state directory, so the directory checks decide its outcome.
    RunResult r = Corvane({"web", "stop"});
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.exit_code, c.err.empty() ? 0 : 1) << r;
  }
}

// Each file the binary writes must replace a planted link rather than write through it, and must
// end with its own mode whatever mode it was found with.
TEST_F(OutsideInputTest, PlantedLinksAndLooseModesAreNotKept) {
  for (const std::string& dir : {box_.config_dir(), box_.state_dir()}) {
    std::filesystem::create_directories(dir);
    ::chmod(dir.c_str(), 0755);
  }
  const std::string elsewhere = box_.Path("elsewhere");
  WriteFile(elsewhere, "theirs\n", 0644);

  // The session file replaces a link instead of writing the token through it.
  ASSERT_EQ(::symlink(elsewhere.c_str(), box_.session_path().c_str()), 0);
  // The login reads its password from standard input; a successful answer makes it write the
  // session file.
  account_->Answer("PUT", kLoginPath, 200, LoginAnswer(R"("tok-1")"));
  RunResult r = Corvane({"login", "--email", "a@b.c"}, "pw\n");
  EXPECT_EQ(r.exit_code, 0) << r;
  // The link's target keeps its text, and the session path now holds the token with mode 0600.
  EXPECT_EQ(ReadFile(elsewhere), "theirs\n");
  EXPECT_THAT(ReadFile(box_.session_path()), HasSubstr("tok-1"));
  EXPECT_EQ(FileMode(box_.session_path()), 0600);

  // A planted world-writable settings file ends with the settings file's own mode.
  WriteFile(box_.settings_path(), "{}\n", 0666);
  // select rewrites the settings file, taking it from the planted 0666 to 0644.
  r = Corvane({"select", "7"});
  EXPECT_EQ(r.exit_code, 0) << r;
  EXPECT_EQ(FileMode(box_.settings_path()), 0644);

  // The console's log and lock are never opened through a link.
  for (const std::string name : {"web.log", "web.lock"}) {
    SCOPED_TRACE(name);
    const std::string path = box_.state_dir() + "/" + name;
    const std::string target = box_.Path("planted-" + name);
    ::unlink(path.c_str());  // the lock file an earlier start left
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
    // Port 0 means no fixed port is needed, so only the link can make the start fail.
    r = Corvane({"web", "start", "--listen", "127.0.0.1:0"});
    EXPECT_EQ(r.exit_code, 1) << r;
    EXPECT_EQ(r.err, "open " + path + ": is a symbolic link\n");
    EXPECT_FALSE(Exists(target));
    ::unlink(path.c_str());
  }
}

// The engine's log is a link to another file of the user's. The console must refuse to serve it,
// and none of the file's text may appear in the reply.
TEST_F(OutsideInputTest, TheEngineLogIsNeverServedThroughALink) {
  std::filesystem::create_directories(box_.state_dir());
  ::chmod(box_.state_dir().c_str(), 0755);
  const std::string secret = box_.Path("secret");
  WriteFile(secret, "the user's secret\n", 0600);
  ASSERT_EQ(::symlink(secret.c_str(), (box_.state_dir() + "/sing-box.log").c_str()), 0);
  const int port = testsupport::FreeLoopbackPort();
  auto console = testsupport::BackgroundProcess::Start(
      CORVANE_BINARY, {"web", "--listen", "127.0.0.1:" + std::to_string(port)}, {.env = Env()},
      box_.Path("console.out"), box_.Path("console.err"));
  testsupport::HttpReply reply;
  // Up to 100 tries 50 ms apart, about five seconds. A status of 0 means the console did not
  // answer yet.
  for (int i = 0; i < 100 && reply.status == 0; ++i) {
    std::this_thread::sleep_for(50ms);
    reply = testsupport::HttpExchange(port, {.target = "/api/logs?limit=5"});
  }
  EXPECT_NE(reply.status, 200) << reply;
  EXPECT_THAT(reply.body, HasSubstr("is a symbolic link"));
  // Checks the JSON-escaped form of the secret's line ending, as it would appear if relayed inside
  // a reply body.
  EXPECT_THAT(reply.body, Not(HasSubstr("secret\\n")));
  EXPECT_THAT(reply.body, Not(HasSubstr("the user's")));
}

// Processes whose arguments match a console and an engine are recorded as ours. Both stop commands
// must report nothing running and leave them alive.
TEST_F(OutsideInputTest, ARecordedProcessMustRunOurProgram) {
  std::filesystem::create_directories(box_.state_dir());
  ::chmod(box_.state_dir().c_str(), 0755);
  const std::string cfg = box_.state_dir() + "/runtime-config.json";
  const pid_t console_like = Impostor({"web", "--listen", "127.0.0.1:1"});
  const pid_t engine_like = Impostor({"run", "-c", cfg});
  // Gives both shells time to start before their process IDs are written into the records.
  std::this_thread::sleep_for(100ms);
  WriteFile(box_.state_dir() + "/web.pid", std::to_string(console_like) + "\n");
  WriteFile(box_.state_dir() + "/web.addr", "127.0.0.1:1\n");
  WriteFile(box_.state_dir() + "/vpn-state.json",
            R"({"pid":)" + std::to_string(engine_like) + R"(,"runtime_config_path":")" + cfg +
                R"(","log_path":"","node_id":1,"node_name":"n","route_mode":"rule",)" +
                R"("started_at":"2099-01-01T00:00:00Z"})");
  struct Case {
    std::vector<std::string> args;
    std::string out;
    pid_t spared;
  } cases[] = {
      {{"web", "stop"}, "Web UI 未运行。\n", console_like},
      {{"stop"}, "VPN 未运行。\n", engine_like},
  };
  // After each command, the impostor it would have stopped must still be running 100 ms later.
  for (const Case& c : cases) {
    RunResult r = Corvane(c.args);
    EXPECT_EQ(r.exit_code, 0) << r;
    EXPECT_EQ(r.out, c.out);
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(process::isProcessRunning(c.spared)) << "an impostor was signalled";
  }
}

// The fake service holds a port and answers any path. A readiness check that accepted any HTTP
// reply there would report a console that in fact failed to bind.
TEST_F(OutsideInputTest, WebStartIsReadyOnlyWhenItsOwnConsoleAnswers) {
  // The fake account service holds a port and answers any path: a squatter.
  const std::string squatted = "127.0.0.1:" + std::to_string(account_->port());
  RunResult r = Corvane({"web", "start", "--listen", squatted});
  EXPECT_EQ(r.exit_code, 1) << r;
  EXPECT_THAT(r.out, IsEmpty());
  EXPECT_THAT(r.err, StartsWith("Web UI 已退出，请查看日志：" + box_.state_dir() + "/web.log\n"));
  EXPECT_THAT(r.err, HasSubstr("address already in use"));
  EXPECT_FALSE(Exists(box_.state_dir() + "/web.pid"));

  // Port 0 (white space around it too) becomes a real port, printed and recorded.
  r = Corvane({"web", "start", "--listen", " 127.0.0.1:0 "});
  ASSERT_EQ(r.exit_code, 0) << r;
  const std::string addr = ReadFile(box_.state_dir() + "/web.addr");
  // Recorded so TearDown kills the console even if the `web stop` below fails.
  pids_.push_back(std::atoi(ReadFile(box_.state_dir() + "/web.pid").c_str()));
  ASSERT_THAT(addr, StartsWith("127.0.0.1:"));
  const int port = std::atoi(addr.c_str() + 10);
  EXPECT_GT(port, 0);
  EXPECT_THAT(r.out, HasSubstr("地址：http://" + addr));
  EXPECT_EQ(testsupport::HttpExchange(port, {}).status, 200);
  EXPECT_EQ(Corvane({"web", "stop"}).out, "Web UI 已停止。\n");

  // The foreground console prints the port it serves on, not 0.
  auto console = testsupport::BackgroundProcess::Start(
      CORVANE_BINARY, {"web", "--listen", "127.0.0.1:0"}, {.env = Env()}, box_.Path("fg.out"),
      box_.Path("fg.err"));
  std::string line;
  // Polls the foreground console's output for up to five seconds until its first line appears.
  for (int i = 0; i < 100 && line.empty(); ++i) {
    std::this_thread::sleep_for(50ms);
    line = ReadFile(box_.Path("fg.out"));
  }
  ASSERT_THAT(line, StartsWith("Corvane Web UI: http://127.0.0.1:"));
  const int served = std::atoi(line.c_str() + 33);
  EXPECT_GT(served, 0) << line;
  // The line comes before the listener opens: a client that acts on it waits for the port.
  ASSERT_TRUE(testsupport::WaitPortOpen(served, 20s)) << ReadFile(box_.Path("fg.err"));
  EXPECT_EQ(testsupport::HttpExchange(served, {}).status, 200);
}

// Node names hold escape sequences, a carriage return, a newline, a tab and a C1 byte. Each must
// print as a backslash escape, so "x\n5\tforged" cannot show up as a separate row for a node 5.
TEST_F(OutsideInputTest, ServiceTextIsShownNeverObeyed) {
  SignIn(R"({"email":"a@b.c","token":"t","vip_end_time":"\u001b[5m2030\u0007","is_vip":true,)"
         R"("mb":0})");
  account_->Answer("GET", kNodesPath, 200,
                   R"({"code":200,"data":{"items":[{"id":1,"name":"\u001b[2J"},)"
                   R"({"id":2,"name":"\u001b]52;c;SGk=\u0007"},{"id":3,"name":"a\rb"},)"
                   R"({"id":4,"name":"x\n5\tforged"},{"id":6,"name":"\u009b31m"}]}})");
  RunResult r = Corvane({"nodes"});
  EXPECT_EQ(r.exit_code, 0) << r;
  EXPECT_EQ(r.out,
            "ID  名称\n"
            "1   \\x1b[2J\n"
            "2   \\x1b]52;c;SGk=\\a\n"
            "3   a\\rb\n"
            "4   x\\n5\\tforged\n"
            "6   \\u009b31m\n");

  // The VIP end date comes from the stored session and is escaped the same way.
  r = Corvane({"status"});
  EXPECT_THAT(r.out, HasSubstr("VIP 到期：\\x1b[5m2030\\a，"));

  // Text from an error reply is escaped too, and standard error must not contain a single raw ESC
  // byte.
  account_->Answer("GET", kNodesPath, 500, R"({"code":500,"msg":"\u001b]0;title\u0007boom"})");
  r = Corvane({"nodes"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("\\x1b]0;title\\aboom"));
  EXPECT_THAT(r.err, Not(HasSubstr("\x1b")));
}

TEST_F(OutsideInputTest, CredentialsAndBodiesStayWithTheirOrigin) {
  // Test certificates for a TLS-serving fake service, with SSL_CERT_FILE pointing at their CA so
  // the binary accepts that service. other listens on a different port and stands for a foreign
  // origin.
  const auto certs = testsupport::TestCertificates::Make(box_.root());
  FakeAccount other;
  FakeAccount tls(FakeAccount::Options{.tls = certs});
  auto env = Env();
  env["SSL_CERT_FILE"] = certs.ca_cert;
  // Points the binary at the case's base URL. Password input is always supplied, for the login
  // cases.
  auto run = [&](const std::string& base, const std::vector<std::string>& args) {
    auto e = env;
    e["CORVANE_API_BASE_URL"] = base;
    return RunCorvane(args, {.env = e, .stdin_text = "pw\n", .timeout = 20s});
  };
  const std::string nodes_ok = R"({"code":200,"data":{"items":[{"id":1,"name":"n"}]}})";
  other.Answer("GET", kNodesPath, 200, nodes_ok);
  other.Answer("PUT", kLoginPath, 200, LoginAnswer(R"("tok")"));
  // The same-origin target of the 307 case, which answers with a login success.
  account_->Answer("PUT", "/same-origin", 200, LoginAnswer(R"("tok")"));
  SignIn();

  struct Case {
    std::string name;
    std::string base;
    std::string method, path, location;
    std::vector<std::string> args;
    std::string err;     // expected substring of standard error; empty: success
    bool other_reached;  // whether the other origin received a request
  };
  const std::vector<Case> cases = {
      {"302 to another port drops the token",
       account_->BaseURL(),
       "GET",
       kNodesPath,
       other.BaseURL() + kNodesPath,
       {"nodes"},
       "",
       true},
      {"307 keeps the login body within its origin",
       account_->BaseURL(),
       "PUT",
       kLoginPath,
       account_->BaseURL() + "/same-origin",
       {"login", "--email", "a@b.c"},
       "",
       false},
      {"307 never takes the password to another port",
       account_->BaseURL(),
       "PUT",
       kLoginPath,
       other.BaseURL() + kLoginPath,
       {"login", "--email", "a@b.c"},
       "refused to send the request body on to",
       false},
      {"https never redirects to http",
       tls.BaseURL(),
       "GET",
       kNodesPath,
       other.BaseURL() + kNodesPath,
       {"nodes"},
       "refused redirect from https to",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The https case redirects from the TLS service; every other case redirects from the shared
    // one.
    FakeAccount& from = c.base == tls.BaseURL() ? tls : *account_;
    // PUT gets a 307, which keeps the method and body across a redirect; GET gets a 302.
    from.Answer(c.method, c.path,
                {.status = c.method == "PUT" ? 307 : 302, .headers = {{"Location", c.location}}});
    // The other origin was reached exactly when its request count grows past this figure.
    const std::size_t before = other.Requests().size();
    RunResult r = run(c.base, c.args);
    if (c.err.empty()) {
      EXPECT_EQ(r.exit_code, 0) << r;
    } else {
      EXPECT_EQ(r.exit_code, 1) << r;
      EXPECT_THAT(r.err, HasSubstr(c.err));
    }
    const auto reached = other.Requests();
    ASSERT_EQ(reached.size() > before, c.other_reached);
    if (c.other_reached) {
      // The redirect to the other port is followed, but without the Authorization header.
      EXPECT_EQ(reached.back().Header("Authorization"), std::nullopt);
    }
    // The login cases rewrite the session, so the default one is restored for the next case.
    SignIn();
  }
}

// A token with CR LF would put a header line of its own on the wire, and a token of only spaces
// counts as no token. Both logins fail, and no session file is written.
TEST_F(OutsideInputTest, TokensThatCannotBeSentAreRefused) {
  struct Case {
    std::string token_json;
    std::string err;
  } cases[] = {
      {R"("abc\r\nX-Evil: 1")", "登录失败：服务端返回的 token 无效。\n"},
      {R"("   ")", "登录成功但服务端未返回 token。\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token_json);
    account_->Answer("PUT", kLoginPath, 200, LoginAnswer(c.token_json));
    RunResult r = Corvane({"login", "--email", "a@b.c"}, "pw\n");
    EXPECT_EQ(r.exit_code, 1) << r;
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(Exists(box_.session_path()));
  }
  // A stored one never reaches the wire as a header of its own.
  SignIn(R"({"email":"a@b.c","token":"abc\r\nX-Evil: 1","vip_end_time":"","is_vip":true,"mb":0})");
  // The stored token with CR LF is rejected before any request leaves, so the service's request
  // count stays the same.
  const std::size_t before = account_->Requests().size();
  RunResult r = Corvane({"nodes"});
  EXPECT_EQ(r.exit_code, 1) << r;
  EXPECT_THAT(r.err, HasSubstr("invalid header field value for \"Authorization\""));
  EXPECT_EQ(account_->Requests().size(), before);
}

TEST_F(OutsideInputTest, SmallerWrongResults) {
  // A password that is not UTF-8 is refused rather than sent altered.
  const std::size_t before = account_->Requests().size();
  // The bytes 0xff and 0xfe cannot occur in UTF-8, so the login stops before contacting the
  // service.
  RunResult r = Corvane({"login", "--email", "a@b.c"}, "p\xff\xfe\n");
  EXPECT_EQ(r.exit_code, 1) << r;
  EXPECT_EQ(r.err, "密码不是有效的 UTF-8 文本\n");
  EXPECT_EQ(account_->Requests().size(), before);

  // Output that cannot be written is a failure.
  for (const std::string command : {"version", "help", "status", "select 3"}) {
    SCOPED_TRACE(command);
    std::map<std::string, std::string> env = Env();
    // /dev/full fails every write with no space left on device. Each command, including the
    // two-word "select 3" split by the shell, must exit 1 with that error.
    r = testsupport::Run("/bin/sh",
                         {"-c", std::string(CORVANE_BINARY) + " " + command + " >/dev/full"},
                         {.env = env});
    EXPECT_EQ(r.exit_code, 1) << r;
    EXPECT_EQ(r.err, "write /dev/stdout: no space left on device\n");
  }
}

TEST_F(OutsideInputTest, StartReportsTheRunningVPNEvenWithoutTheLock) {
  // An engine of nobody's (the shell stands in for the engine program) recorded in a state
  // directory nobody may read but not write, so the start lock cannot be taken.
  const std::string cfg = box_.state_dir() + "/runtime-config.json";
  // The shell runs as nobody with "run -c cfg" as its arguments, so its command line looks like an
  // engine started with that configuration.
  auto engine = testsupport::BackgroundProcess::Start(
      "/bin/sh", {"-c", "sleep 30; :", "run", "-c", cfg}, {.run_as = testsupport::kNobody},
      box_.Path("engine.out"), box_.Path("engine.err"));
  WriteFile(box_.state_dir() + "/vpn-state.json",
            R"({"pid":)" + std::to_string(engine.pid()) + R"(,"runtime_config_path":")" + cfg +
                R"(","log_path":"","node_id":1,"node_name":"n1","route_mode":"rule",)" +
                R"("started_at":"2099-01-01T00:00:00Z"})");
  // The sandbox goes to nobody and the state directory becomes 0555, so the start lock cannot be
  // created there. CORVANE_SINGBOX_BIN=/bin/sh makes the recorded process's program match the
  // engine program.
  box_.GiveTo(testsupport::kNobody);
  ::chmod(box_.state_dir().c_str(), 0555);
  auto env = Env();
  env["CORVANE_SINGBOX_BIN"] = "/bin/sh";
  RunResult r = RunCorvane({"start"}, {.env = env, .run_as = testsupport::kNobody});
  EXPECT_EQ(r.exit_code, 1) << r;
  // Without the lock, start must still find the recorded engine and report its process ID and node
  // name instead of starting a second one.
  EXPECT_EQ(r.err, "VPN 已在运行，PID：" + std::to_string(engine.pid()) + "，节点：n1\n");
}

}  // namespace
}  // namespace corvane
