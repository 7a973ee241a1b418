// What the account client's connections honour from the environment: proxies (never for
// loopback), and the trusted roots for HTTPS.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>

#include "api/client.h"
#include "support/fake_account.h"
#include "support/run.h"
#include "support/sandbox.h"

namespace corvane::api {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testsupport::FakeAccount;
using testsupport::FakeProxy;
using testsupport::ScopedEnv;
using testsupport::TestCertificates;
using namespace std::chrono_literals;

// The smallest successful node list. A request succeeds whenever it reaches a fake account.
constexpr const char* kEmptyList = R"({"code":200,"data":{"items":[]}})";
// A name that only the fake proxy can reach (".test" never resolves).
constexpr const char* kRemoteHost = "account.test";

// Clears every variable that could send requests elsewhere, for the life of the test.
void ClearNetworkEnvironment(ScopedEnv& env) {
  // REQUEST_METHOD is included because its presence makes HTTP_PROXY ignored. The SSL_CERT_*
  // variables are cleared so trust falls back to the client's defaults.
  for (const char* name :
       {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
        "no_proxy", "NO_PROXY", "SSL_CERT_FILE", "SSL_CERT_DIR", "REQUEST_METHOD"}) {
    env.Set(name, std::nullopt);
  }
}

// Builds a new client on every call, so a test may change the environment between calls. The 10 s
// timeout bounds attempts to a host that never resolves.
Result<void> ListNodesAt(const std::string& base) {
  CORVANE_ASSIGN_OR_RETURN(auto client, NewClient(base));
  NodeListResponseData result;
  return client.Get(Context::Background().WithTimeout(10s), kNodeListPath, result);
}

// Suite-wide state: a temporary directory, certificates for account.test, and a plain and a TLS
// fake account. Both accounts answer the node list with kEmptyList.
class TransportTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp rewrites the XXXXXX in place, so `pattern` then holds the created directory.
    char pattern[] = "/tmp/api-transport-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = new std::string(pattern);
    // The certificate names account.test, so TLS to that host verifies only when its CA is
    // trusted.
    certs_ = new TestCertificates(TestCertificates::Make(*dir_, {kRemoteHost}));
    plain_ = new FakeAccount();
    tls_ = new FakeAccount(FakeAccount::Options{.tls = *certs_});
    for (FakeAccount* account : {plain_, tls_})
      account->Answer("GET", kNodeListPath, 200, kEmptyList);
  }
  static void TearDownTestSuite() {
    // The accounts and certificates are deleted before the directory holding the certificate files
    // is removed.
    delete plain_;
    delete tls_;
    delete certs_;
    std::filesystem::remove_all(*dir_);
    delete dir_;
  }
  // Every test starts from an environment with no proxy, no trust roots and no CGI marker.
  void SetUp() override { ClearNetworkEnvironment(env_); }

  ScopedEnv env_;
  static std::string* dir_;
  static TestCertificates* certs_;
  static FakeAccount* plain_;
  static FakeAccount* tls_;
};
std::string* TransportTest::dir_;
TestCertificates* TransportTest::certs_;
FakeAccount* TransportTest::plain_;
FakeAccount* TransportTest::tls_;

// account.test can be reached only through the proxy, which forwards to plain_. The absolute URI
// in the recorded line shows that the request went through the proxy.
TEST_F(TransportTest, HttpProxyVariablesAreHonouredInEitherCase) {
  for (const char* variable : {"HTTP_PROXY", "http_proxy"}) {
    SCOPED_TRACE(variable);
    // A new proxy per iteration means Passed() holds only that variable's request.
    FakeProxy proxy(plain_->port());
    ScopedEnv set({{variable, proxy.URL()}});
    ASSERT_TRUE(ListNodesAt(std::string("http://") + kRemoteHost));
    EXPECT_THAT(proxy.Passed(), ElementsAre("GET http://account.test/node/list/v2"));
  }
}

// HTTPS goes through a CONNECT tunnel to the default port 443. TLS then runs end to end with tls_,
// so SSL_CERT_FILE must trust its CA.
TEST_F(TransportTest, HttpsGoesThroughTheProxyTunnel) {
  for (const char* variable : {"HTTPS_PROXY", "https_proxy"}) {
    SCOPED_TRACE(variable);
    FakeProxy proxy(tls_->port());
    ScopedEnv set({{variable, proxy.URL()}, {"SSL_CERT_FILE", certs_->ca_cert}});
    auto status = ListNodesAt(std::string("https://") + kRemoteHost);
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_THAT(proxy.Passed(), ElementsAre("CONNECT account.test:443"));
  }
}

// The fake account's base URL and localhost both bypass the proxy even with three proxy variables
// set.
TEST_F(TransportTest, NoProxyAndLoopbackBypassTheProxy) {
  FakeProxy proxy(plain_->port());
  ScopedEnv set(
      {{"HTTP_PROXY", proxy.URL()}, {"http_proxy", proxy.URL()}, {"ALL_PROXY", proxy.URL()}});
  EXPECT_TRUE(ListNodesAt(plain_->BaseURL()));
  EXPECT_TRUE(ListNodesAt("http://localhost:" + std::to_string(plain_->port())));

  ScopedEnv no_proxy({{"NO_PROXY", kRemoteHost}});
  // With NO_PROXY covering account.test the client connects directly, which fails because the name
  // never resolves.
  EXPECT_FALSE(ListNodesAt(std::string("http://") + kRemoteHost));
  EXPECT_THAT(proxy.Passed(), IsEmpty());
}

TEST_F(TransportTest, HttpProxyFromACgiEnvironmentIsIgnored) {
  // In a CGI program HTTP_PROXY may come from a request's Proxy header.
  FakeProxy proxy(plain_->port());
  // REQUEST_METHOD marks a CGI environment, in which HTTP_PROXY is ignored. The direct attempt
  // then fails.
  ScopedEnv set({{"HTTP_PROXY", proxy.URL()}, {"REQUEST_METHOD", "GET"}});
  EXPECT_FALSE(ListNodesAt(std::string("http://") + kRemoteHost));
  EXPECT_THAT(proxy.Passed(), IsEmpty());
}

// Without trusted roots the handshake fails before any request is recorded. The error carries the
// method-and-URL prefix and contains no api Error.
TEST_F(TransportTest, UntrustedCertificateFails) {
  const size_t before = tls_->Requests().size();
  auto status = ListNodesAt(tls_->BaseURL());
  ASSERT_FALSE(status);
  EXPECT_THAT(status.error().message(),
              StartsWith("Get \"" + tls_->BaseURL() + "/node/list/v2\": "));
  EXPECT_EQ(status.error().Find<Error>(), nullptr);
  EXPECT_EQ(tls_->Requests().size(), before);
}

TEST_F(TransportTest, CertificateTrustedThroughSslCertFileOrDir) {
  {
    ScopedEnv trust({{"SSL_CERT_FILE", certs_->ca_cert}});
    auto status = ListNodesAt(tls_->BaseURL());
    EXPECT_TRUE(status) << status.error().message();
  }
  const std::string hashed = *dir_ + "/roots";
  std::filesystem::create_directories(hashed);
  std::filesystem::copy_file(certs_->ca_cert, hashed + "/ca.pem",
                             std::filesystem::copy_options::overwrite_existing);
  // `openssl rehash` adds the hash-named links that directory lookup of roots needs. A plain copy
  // of ca.pem alone is not enough.
  auto rehash = testsupport::Run("/usr/bin/openssl", {"rehash", hashed});
  ASSERT_EQ(rehash.exit_code, 0) << rehash;
  ScopedEnv trust({{"SSL_CERT_DIR", hashed}});
  auto status = ListNodesAt(tls_->BaseURL());
  EXPECT_TRUE(status) << status.error().message();
}

}  // namespace
}  // namespace corvane::api
