// corvane doctor and its report archive, through the real binary, with one thing broken at a
// time.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>

#include "base/json.h"
#include "support/fake_account.h"
#include "support/fake_engine.h"
#include "support/fs.h"
#include "support/run.h"
#include "support/sandbox.h"

namespace corvane {
namespace {

using ::testing::HasSubstr;
using testsupport::ReadFile;
using testsupport::RunCorvane;
using testsupport::RunResult;
using testsupport::WriteFile;

// A session the healthy checks accept; Reset rewrites it before every case.
constexpr const char* kSession =
    R"({"email":"a@b.c","token":"tok-1","vip_end_time":"2099-01-01","is_vip":true,"mb":1024})";

// A TCP socket listening on 127.0.0.1:<port> (0: any free port) that never accepts; closed
// when it goes away.
class Listener {
 public:
  // With port 0 the kernel picks a free port, and getsockname reads back which one, so port() is
  // right in both cases. SO_REUSEADDR lets a fixed port be bound again soon after an earlier
  // holder closed it.
  explicit Listener(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Nothing ever calls accept. Connections complete in the kernel backlog of 16, but no reply
    // ever comes, which the never-answering service case relies on.
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t size = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
  }
  ~Listener() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A loopback port nothing listens on: bound for a moment, then released.
int ClosedPort() { return Listener(0).port(); }

class DoctorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every request for / gets a 404 with a fixed old Date header. The healthy test still expects
    // service_reply to pass on that 404 and the clock check to fail on that Date.
    account_.Answer(
        "GET", "/",
        {.status = 404, .body = "{}", .headers = {{"Date", "Wed, 01 Jan 2020 00:00:00 GMT"}}});
    // Each test starts from a working set-up in the directory named engine.
    Reset("engine");
  }

  // A working set-up with a fresh engine directory `engine_dir` and a signed-in session.
  void Reset(const std::string& engine_dir) {
    // A fresh directory per case keeps one case's damage, such as the chmod, out of the next.
    // engine_bin_ is the executable inside it.
    engine_bin_ = testsupport::MakeEngineDir(box_.Path(engine_dir));
    // Rewritten every time because two cases replace or delete the session.
    WriteFile(box_.session_path(), kSession, 0600);
    env_ = box_.Env();
    env_["CORVANE_API_BASE_URL"] = account_.BaseURL();
    env_["CORVANE_SINGBOX_DIR"] = box_.Path(engine_dir);
  }

  RunResult Doctor(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"doctor"};
    args.insert(args.end(), extra.begin(), extra.end());
    // The doctor ends within 10 s whatever hangs; the margin is for a loaded machine.
    return RunCorvane(args, {.env = env_, .cwd = box_.root(), .timeout = std::chrono::seconds(15)});
  }

  // The check called `id` in the JSON form of `r`.
  static json::Value CheckOf(const RunResult& r, const std::string& id) {
    // Returns an empty Value when stdout is not JSON, has no checks array or has no check with
    // that id. Callers therefore test is_object() before calling Find on the result.
    auto report = json::Parse(r.out);
    if (!report || report->Find("checks") == nullptr) return {};
    for (const json::Value& check : report->Find("checks")->as_array()) {
      if (check.Find("id")->as_string() == id) return check;
    }
    return {};
  }

  testsupport::Sandbox box_;
  testsupport::FakeAccount account_;
  std::string engine_bin_;
  std::map<std::string, std::string> env_;
};

TEST_F(DoctorTest, NamesTheBrokenCheckAndItsAdvice) {
  // breakIt changes env_ or files after Reset. It may return a Listener that must stay bound while
  // doctor runs, or nullptr when nothing needs holding. In the port case the test process itself
  // holds the port, so the expected PID is getpid().
  struct Case {
    std::string name;
    std::function<std::unique_ptr<Listener>()> breakIt;
    std::string id;
    std::string result;
    std::string line;    // the plain line of the check
    std::string advice;  // part of the advice line that follows it
  } cases[] = {
      {"no engine directory",
       [this] {
         env_["CORVANE_SINGBOX_DIR"] = box_.Path("missing");
         return nullptr;
       },
       "engine_dir", "failed", "[失败] 引擎目录：候选目录都不含", "CORVANE_SINGBOX_DIR"},
      {"engine not executable",
       [this] {
         std::filesystem::permissions(engine_bin_, std::filesystem::perms(0644));
         return nullptr;
       },
       "engine_binary", "failed", "[失败] 引擎程序：", "chmod +x"},
      {"port held by a foreign process",
       [] { return std::make_unique<Listener>(testsupport::kMixedInboundPort); }, "port_32081",
       "failed", "[失败] 端口 32081（mixed inbound）：已被占用，PID：" + std::to_string(::getpid()),
       "关闭占用该端口的程序"},
      {"unreachable service",
       [this] {
         // ClosedPort was just released, so the connect is refused.
         env_["CORVANE_API_BASE_URL"] = "http://127.0.0.1:" + std::to_string(ClosedPort());
         return nullptr;
       },
       "service_tcp", "failed", "[失败] TCP 连接：127.0.0.1:", "检查网络连接"},
      {"service that never answers",
       [this] {
         // The listener is returned into hold, so the TCP connect succeeds but no reply ever
         // arrives.
         auto listener = std::make_unique<Listener>(0);
         env_["CORVANE_API_BASE_URL"] = "http://127.0.0.1:" + std::to_string(listener->port());
         return listener;
       },
       "service_reply", "failed", "[失败] 服务响应：", "稍后重试"},
      {"expired session",
       [this] {
         WriteFile(
             box_.session_path(),
             R"({"email":"a@b.c","token":"t","vip_end_time":"2020-01-01","is_vip":true,"mb":5})",
             0600);
         return nullptr;
       },
       "membership", "warning", "[警告] 会员有效期：会员已于 2020-01-01 到期", "续费会员"},
      {"signed out",
       [this] {
         std::filesystem::remove(box_.session_path());
         return nullptr;
       },
       "session", "failed", "[失败] 登录会话：未登录", "corvane login --email"},
  };
  // Gives each case its own engine directory: engine1, engine2 and so on.
  int n = 0;
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset("engine" + std::to_string(++n));
    // hold lives until the end of the iteration, so a held port stays bound through both doctor
    // runs.
    auto hold = c.breakIt();
    auto plain = Doctor();
    ASSERT_FALSE(plain.timed_out) << plain;
    // Only failed checks must set exit code 1; nothing is asserted about the exit code for a
    // warning such as the expired membership.
    if (c.result == "failed") {
      EXPECT_EQ(plain.exit_code, 1) << plain;
    }
    const auto at = plain.out.find(c.line);
    ASSERT_NE(at, std::string::npos) << plain;
    // The advice sits on the line right after the check's line, and next is where that line
    // starts.
    const auto next = plain.out.find('\n', at) + 1;
    EXPECT_THAT(plain.out.substr(next, plain.out.find('\n', next) - next),
                ::testing::AllOf(::testing::StartsWith("      建议："), HasSubstr(c.advice)))
        << plain;

    auto as_json = Doctor({"--json"});
    // The JSON form must agree with the plain form on the exit code.
    EXPECT_EQ(as_json.exit_code, plain.exit_code) << as_json;
    const json::Value check = CheckOf(as_json, c.id);
    ASSERT_TRUE(check.is_object()) << as_json;
    EXPECT_EQ(check.Find("result")->as_string(), c.result);
    EXPECT_THAT(check.Find("advice")->as_string(), HasSubstr(c.advice));
  }
}

TEST_F(DoctorTest, AHealthySetUpPassesTheEngineAndServiceChecks) {
  auto r = Doctor({"--json"});
  ASSERT_FALSE(r.timed_out) << r;
  // Each listed check must pass in the default set-up. clock is left out because the fixed Date
  // makes it fail.
  for (const char* id :
       {"engine_dir", "template_files", "engine_binary", "engine_version", "template_contract",
        "port_32081", "port_39090", "service_dns", "service_tcp", "service_reply", "session",
        "membership", "allowance", "engine_state", "runtime_config"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(CheckOf(r, id).Find("result")->as_string(), "passed") << r;
  }
  EXPECT_EQ(CheckOf(r, "engine_version").Find("detail")->as_string(),
            "sing-box version 0.0.0-stand-in");
  // The service's Date lies years back: the clock check says so.
  EXPECT_EQ(CheckOf(r, "clock").Find("result")->as_string(), "failed");
}

TEST_F(DoctorTest, AnUnprivilegedUserIsToldHowToGrantTheCapability) {
  box_.GiveTo(testsupport::kNobody);
  // Same env_ as the root runs, but run as nobody over a sandbox handed to nobody.
  auto r = RunCorvane({"doctor", "--json"}, {.env = env_,
                                             .run_as = testsupport::kNobody,
                                             .cwd = box_.root(),
                                             .timeout = std::chrono::seconds(15)});
  EXPECT_EQ(r.exit_code, 1) << r;
  const json::Value check = CheckOf(r, "tun_permission");
  ASSERT_TRUE(check.is_object()) << r;
  EXPECT_EQ(check.Find("result")->as_string(), "failed");
  // The advice names the exact engine path in double quotes, ready to paste.
  EXPECT_THAT(check.Find("advice")->as_string(),
              HasSubstr("sudo setcap cap_net_admin+ep \"" + engine_bin_ + "\""));
  // The session is the user's own, so the rest reads as for its owner.
  EXPECT_EQ(CheckOf(r, "session").Find("result")->as_string(), "passed") << r;
}

TEST_F(DoctorTest, TemplateThatBreaksTheContractFails) {
  // The template's controller address differs from the one the program expects, and the detail
  // must quote it.
  WriteFile(box_.Path("engine/config.json"),
            testsupport::EngineTemplate({.controller = "127.0.0.1:9090"}));
  auto r = Doctor({"--json"});
  const json::Value check = CheckOf(r, "template_contract");
  ASSERT_TRUE(check.is_object()) << r;
  EXPECT_EQ(check.Find("result")->as_string(), "failed");
  EXPECT_THAT(check.Find("detail")->as_string(), HasSubstr("127.0.0.1:9090"));
}

TEST_F(DoctorTest, CertificateTheSystemDoesNotTrustFailsTheTLSCheck) {
  // The certificates are written under the sandbox root, and the TLS account serves with them.
  const auto certificates = testsupport::TestCertificates::Make(box_.root());
  testsupport::FakeAccount tls_account({.tls = certificates});
  tls_account.Answer("GET", "/", 404, "{}");
  env_["CORVANE_API_BASE_URL"] = tls_account.BaseURL();
  // SSL_CERT_FILE names a missing file, so no CA can verify the server. TCP still passes while TLS
  // fails.
  env_["SSL_CERT_FILE"] = box_.Path("no-such-ca.pem");
  auto untrusted = Doctor({"--json"});
  EXPECT_EQ(CheckOf(untrusted, "service_tcp").Find("result")->as_string(), "passed") << untrusted;
  EXPECT_EQ(CheckOf(untrusted, "service_tls").Find("result")->as_string(), "failed");
  EXPECT_THAT(CheckOf(untrusted, "service_tls").Find("advice")->as_string(), HasSubstr("CA"));

  // Trusting the test CA makes the same server pass.
  env_["SSL_CERT_FILE"] = certificates.ca_cert;
  auto trusted = Doctor({"--json"});
  EXPECT_EQ(CheckOf(trusted, "service_tls").Find("result")->as_string(), "passed") << trusted;
  // Without a Date header the clock cannot be compared.
  EXPECT_EQ(CheckOf(trusted, "clock").Find("result")->as_string(), "warning");
}

TEST_F(DoctorTest, ReportArchiveHoldsNoSecret) {
  // Every secret carries the marker, wherever it is kept.
  WriteFile(
      box_.session_path(),
      R"({"email":"a@b.c","token":"MARK-token-1","vip_end_time":"2099-01-01","is_vip":true,"mb":1024})",
      0600);
  // The runtime config hides marked secrets in several outbound types and in nested objects.
  WriteFile(box_.state_dir() + "/singbox.runtime.json", R"({
    "experimental": {"clash_api": {"external_controller": "127.0.0.1:39090", "secret": "MARK-controller"}},
    "outbounds": [
      {"type": "vless", "tag": "proxy", "server": "198.51.100.7", "uuid": "MARK-uuid-0001",
       "tls": {"reality": {"public_key": "pub", "short_id": "MARK-short"}}},
      {"type": "wireguard", "private_key": "MARK-private-key", "peer_public_key": "pub",
       "pre_shared_key": "MARK-psk-0001"},
      {"type": "hysteria2", "password": "MARK-password-1", "obfs": {"type": "salamander", "password": "MARK-obfs"}}
    ]})",
            0600);
  std::string log;
  // 600 INFO lines plus one error line. The archive must keep only the tail and still redact the
  // uuid in that error line.
  for (int i = 0; i < 600; ++i) log += "INFO line " + std::to_string(i) + "\n";
  log += "ERROR outbound/vless[proxy]: uuid MARK-uuid-0001 rejected\n";
  WriteFile(box_.state_dir() + "/sing-box.log", log);
  WriteFile(box_.state_dir() + "/web.log", "Corvane Web UI: http://127.0.0.1:32080\n");

  const std::string archive = box_.Path("report.tar.gz");
  auto r = Doctor({"--report", archive});
  ASSERT_FALSE(r.timed_out) << r;
  EXPECT_THAT(r.out, HasSubstr("报告已写入：" + archive + "\n"));
  // The archive holds user data, so only its owner may read it.
  EXPECT_EQ(testsupport::FileMode(archive), 0600);

  const std::string unpacked = box_.Path("unpacked");
  std::filesystem::create_directories(unpacked);
  auto tar = testsupport::Run("/usr/bin/tar", {"-xzf", archive, "-C", unpacked});
  ASSERT_EQ(tar.exit_code, 0) << tar;
  std::set<std::string> names;
  // Every regular file at any depth is checked for the marker and its name collected; directory
  // entries are skipped.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(unpacked)) {
    if (!entry.is_regular_file()) continue;
    names.insert(entry.path().filename().string());
    EXPECT_THAT(ReadFile(entry.path().string()), ::testing::Not(HasSubstr("MARK-")))
        << entry.path();
  }
  // An exact set, so an extra or missing file in the archive fails the test.
  EXPECT_EQ(names,
            (std::set<std::string>{"doctor.txt", "doctor.json", "versions.txt", "settings.json",
                                   "session.json", "singbox.runtime.json", "sing-box.log",
                                   "web.log", "ip-addr.txt", "ip-route.txt", "ip-rule.txt"}));
  const std::string dir = unpacked + "/corvane-report/";
  const std::string engine_log = ReadFile(dir + "sing-box.log");
  // The log is cut to its last 500 lines, which keeps the final error line.
  EXPECT_EQ(std::count(engine_log.begin(), engine_log.end(), '\n'), 500);
  EXPECT_THAT(engine_log, HasSubstr("uuid [已移除] rejected"));
  auto runtime = json::Parse(ReadFile(dir + "singbox.runtime.json"));
  ASSERT_TRUE(runtime);
  // Redaction removes secrets only, so the server address survives.
  EXPECT_EQ(runtime->Find("outbounds")->as_array()[0].Find("server")->as_string(), "198.51.100.7");
  EXPECT_THAT(ReadFile(dir + "session.json"), HasSubstr("a@b.c"));
  // doctor.txt equals stdout up to the line that announces the archive.
  EXPECT_EQ(ReadFile(dir + "doctor.txt"), r.out.substr(0, r.out.find("报告已写入")));
  EXPECT_THAT(ReadFile(dir + "versions.txt"),
              HasSubstr("sing-box: sing-box version 0.0.0-stand-in"));
}

}  // namespace
}  // namespace corvane
