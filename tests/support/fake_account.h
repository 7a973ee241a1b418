// The fake account service (tests/fakes/fake_account.py) from a test: start it on a free
// loopback port, script its answers per method and path, and read back what it received. Also
// a counting forward proxy in front of it, and a throwaway certificate authority for HTTPS.
//
//   corvane::testsupport::FakeAccount account;
//   account.Answer("GET", "/node/list/v2", 200, R"({"code":200,"data":{"items":[]}})");
//   ... point the code under test at account.BaseURL() ...
//   EXPECT_EQ(account.Requests().size(), 1u);
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/run.h"

namespace corvane::testsupport {

// A throwaway certificate authority and a server certificate signed by it, made with the
// openssl command-line tool. The server certificate names 127.0.0.1, localhost and the extra
// host names given.
struct TestCertificates {
  std::string ca_cert;      // PEM file of the authority, for SSL_CERT_FILE
  std::string server_cert;  // PEM file of the server certificate
  std::string server_key;   // PEM file of the server's private key

  // Creates the files in `dir` (which must exist). Fails the test when openssl fails.
  static TestCertificates Make(const std::string& dir,
                               const std::vector<std::string>& extra_hosts = {});
};

// One request as the fake received it.
struct RecordedRequest {
  std::string method;
  std::string target;                                        // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::string body;

  // The value of the first header called `name` (any letter case), or nothing.
  std::optional<std::string> Header(const std::string& name) const;
  // The header names, in arrival order.
  std::vector<std::string> HeaderNames() const;
};

// How the fake answers one method and path.
struct Answer {
  int status = 200;
  std::string body;  // sent byte for byte
  std::map<std::string, std::string> headers;
  double delay_seconds = 0;  // wait this long before answering
  bool truncate = false;     // announce a longer body than is sent, then close
  // Sent after `body`: `repeat_item` `repeat_count` times, then `repeat_tail`, streamed; for
  // replies far larger than a test should hold in memory.
  std::string repeat_item;
  std::int64_t repeat_count = 0;
  std::string repeat_tail;
};

class FakeAccount {
 public:
  struct Options {
    // Serve HTTPS with this certificate (from TestCertificates) instead of plain HTTP.
    std::optional<TestCertificates> tls;
  };

  // Starts the fake; fails the test when it does not come up.
  FakeAccount() : FakeAccount(Options{}) {}
  explicit FakeAccount(Options options);
  FakeAccount(const FakeAccount&) = delete;
  FakeAccount& operator=(const FakeAccount&) = delete;
  ~FakeAccount();

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" (https when serving TLS).
  std::string BaseURL() const;
  // The directory the fake keeps its script and log in (also usable for test files).
  const std::string& dir() const { return dir_; }

  // Scripts the answer to `method` `path` (without query), replacing an earlier one.
  void Answer(const std::string& method, const std::string& path,
              const testsupport::Answer& answer);
  void Answer(const std::string& method, const std::string& path, int status, std::string body);

  // Every request received so far, in order.
  std::vector<RecordedRequest> Requests() const;

 private:
  void WriteScript() const;

  std::string dir_;
  bool tls_ = false;
  int port_ = 0;
  BackgroundProcess process_;
  std::map<std::string, testsupport::Answer> script_;
};

// A forward proxy on loopback that sends every request, whatever host it names, to the fake
// account service, and counts what passes through it.
class FakeProxy {
 public:
  // Starts the proxy in front of `upstream_port` on 127.0.0.1.
  explicit FakeProxy(int upstream_port);
  FakeProxy(const FakeProxy&) = delete;
  FakeProxy& operator=(const FakeProxy&) = delete;
  ~FakeProxy();

  // "http://127.0.0.1:<port>", the value for HTTP_PROXY or HTTPS_PROXY.
  std::string URL() const;
  // What passed through so far, as "<method> <target>" (for CONNECT the target is host:port).
  std::vector<std::string> Passed() const;

 private:
  std::string dir_;
  int port_ = 0;
  BackgroundProcess process_;
};

}  // namespace corvane::testsupport
