/*
 * Drives the fake account service and its proxy mode, a Python program, from C++ tests. Each
 * handle makes a private temporary directory and starts the program there in the background. It
 * then learns the program's port from the first line the program writes to stdout. Scripted
 * answers live in script_ and are rewritten in full to script.json after every change. The program
 * logs each request it receives as one JSON line, which Requests and Passed parse back.
 * TestCertificates builds a certificate authority and a server certificate it signed, by running
 * openssl three times in order.
 */
#include "support/fake_account.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/json.h"
#include "base/text.h"

namespace corvane::testsupport {
namespace {

// Every fake process is launched through this interpreter, with CORVANE_FAKE_ACCOUNT as its script
// argument.
constexpr const char* kPython = "/usr/bin/python3";

// mkdtemp replaces the trailing six X characters in place, so the filled-in buffer is the created
// path. On failure the test fails and an empty string is returned.
std::string MakeTempDir(const char* prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / prefix).string() + "XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp " << pattern;
    return {};
  }
  return pattern;
}

// Reads the whole file as bytes. A missing file gives an empty string without failing, which
// WaitForPort and ReadJsonLines rely on before the fake has created its files.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The port the fake prints on its first line, waiting until it has started.
int WaitForPort(const std::string& stdout_path, const std::string& stderr_path) {
  // Polls every 20 ms for up to 15 seconds. The first line is used only once its newline has
  // arrived, so a partly written port number is never parsed. On timeout the test fails with the
  // fake's stderr, and port 0 is returned.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string out = Slurp(stdout_path);
    if (const auto nl = out.find('\n'); nl != std::string::npos)
      return std::stoi(out.substr(0, nl));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ADD_FAILURE() << "the fake account service did not start: " << Slurp(stderr_path);
  return 0;
}

// The JSON lines of a log file, parsed; a missing file has none.
std::vector<json::Value> ReadJsonLines(const std::string& path) {
  std::vector<json::Value> values;
  std::istringstream in(Slurp(path));
  // Each line is parsed on its own. An unreadable line fails the test but is skipped, so the
  // remaining requests are still returned.
  for (std::string line; std::getline(in, line);) {
    auto v = json::Parse(line);
    if (!v) {
      ADD_FAILURE() << "unreadable log line in " << path << ": " << line;
      continue;
    }
    values.push_back(std::move(*v));
  }
  return values;
}

std::string StringMember(const json::Value& v, std::string_view key) {
  const json::Value* m = v.Find(key);
  // Returns "" when the member is absent or not a string, so a log record with a missing field
  // still yields an entry.
  return m != nullptr && m->is_string() ? m->as_string() : std::string();
}

void RunOpenssl(const std::vector<std::string>& args) {
  RunResult r = Run("/usr/bin/openssl", args);
  // ASSERT_EQ in a void helper returns only from this helper on failure, so Make goes on to its
  // next openssl step.
  ASSERT_EQ(r.exit_code, 0) << "openssl " << args[0] << ": " << r;
}

}  // namespace

// The steps must run in this order: a self-signed authority certificate and key, then a server key
// and signing request, then that request signed by the authority with the extension file. Both
// certificates last two days, and -nodes leaves the keys unencrypted.
TestCertificates TestCertificates::Make(const std::string& dir,
                                        const std::vector<std::string>& extra_hosts) {
  TestCertificates c{dir + "/ca.pem", dir + "/server.pem", dir + "/server.key"};
  const std::string ca_key = dir + "/ca.key", csr = dir + "/server.csr", ext = dir + "/server.ext";
  std::string names = "subjectAltName=IP:127.0.0.1,DNS:localhost";
  for (const auto& h : extra_hosts) names += ",DNS:" + h;
  // The temporary stream is flushed and closed at the end of this statement, before openssl reads
  // the file.
  std::ofstream(ext) << names << "\nbasicConstraints=CA:FALSE\n";
  RunOpenssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", c.ca_cert,
              "-days", "2", "-subj", "/CN=Test Authority"});
  RunOpenssl({"req", "-newkey", "rsa:2048", "-nodes", "-keyout", c.server_key, "-out", csr, "-subj",
              "/CN=localhost"});
  // -CAcreateserial makes openssl write a serial-number file beside the authority certificate in
  // dir.
  RunOpenssl({"x509", "-req", "-in", csr, "-CA", c.ca_cert, "-CAkey", ca_key, "-CAcreateserial",
              "-out", c.server_cert, "-days", "2", "-extfile", ext});
  return c;
}

std::optional<std::string> RecordedRequest::Header(const std::string& name) const {
  for (const auto& [n, v] : headers) {
    // Both names are lowercased, so "content-type" finds "Content-Type". The first match in
    // arrival order wins.
    if (text::ToLowerAscii(n) == text::ToLowerAscii(name)) return v;
  }
  return std::nullopt;
}

std::vector<std::string> RecordedRequest::HeaderNames() const {
  std::vector<std::string> names;
  for (const auto& h : headers) names.push_back(h.first);
  return names;
}

// dir_ is declared first in the class, so it is initialized before the body, where every argument
// uses it.
FakeAccount::FakeAccount(Options options) : dir_(MakeTempDir("fake-account-")) {
  std::vector<std::string> args = {CORVANE_FAKE_ACCOUNT, "--dir", dir_};
  if (options.tls) {
    // Remembered so BaseURL picks the https scheme.
    tls_ = true;
    args.insert(args.end(), {"--cert", options.tls->server_cert, "--key", options.tls->server_key});
  }
  // The fake's output goes to files in dir_, so WaitForPort can read the port from stdout and
  // report stderr.
  process_ = BackgroundProcess::Start(kPython, args, {}, dir_ + "/stdout", dir_ + "/stderr");
  port_ = WaitForPort(dir_ + "/stdout", dir_ + "/stderr");
}

FakeAccount::~FakeAccount() {
  // The process is stopped before its directory is removed. Removal errors are ignored, so the
  // destructor does not throw.
  process_.Stop();
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

std::string FakeAccount::BaseURL() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

void FakeAccount::Answer(const std::string& method, const std::string& path,
                         const testsupport::Answer& answer) {
  // The key is the method and path joined by one space, such as "GET /node/list/v2". A second call
  // with the same key replaces the earlier answer.
  script_[method + " " + path] = answer;
  WriteScript();
}

void FakeAccount::Answer(const std::string& method, const std::string& path, int status,
                         std::string body) {
  Answer(method, path, testsupport::Answer{.status = status, .body = std::move(body)});
}

void FakeAccount::WriteScript() const {
  json::Object script;
  for (const auto& [key, a] : script_) {
    json::Object headers;
    for (const auto& [n, v] : a.headers) headers.emplace_back(n, v);
    json::Object answer{{"status", a.status},
                        {"body", a.body},
                        {"headers", std::move(headers)},
                        {"delay", a.delay_seconds},
                        {"truncate", a.truncate}};
    // The repeat object is written only for a positive count, so a zero or negative repeat_count
    // sends just body.
    if (a.repeat_count > 0) {
      answer.emplace_back("repeat", json::Object{{"item", a.repeat_item},
                                                 {"count", a.repeat_count},
                                                 {"tail", a.repeat_tail}});
    }
    script.emplace_back(key, std::move(answer));
  }
  // The fake reads the script on every request: replace it in one step.
  const std::string tmp = dir_ + "/script.json.tmp";
  std::ofstream(tmp, std::ios::binary | std::ios::trunc) << json::Write(json::Value(script));
  // The temporary file sits in the same directory as script.json, so the rename stays on one file
  // system and swaps the file atomically.
  std::filesystem::rename(tmp, dir_ + "/script.json");
}

std::vector<RecordedRequest> FakeAccount::Requests() const {
  std::vector<RecordedRequest> requests;
  // The log is reread on each call, so the result holds every request since start, not only new
  // ones.
  for (const json::Value& line : ReadJsonLines(dir_ + "/requests.jsonl")) {
    RecordedRequest r{
        StringMember(line, "method"), StringMember(line, "target"), {}, StringMember(line, "body")};
    // Each header is a two-element array [name, value]. A missing or non-array headers member
    // leaves the list empty.
    if (const json::Value* headers = line.Find("headers"); headers && headers->is_array()) {
      for (const json::Value& pair : headers->as_array()) {
        const auto& p = pair.as_array();
        r.headers.emplace_back(p.at(0).as_string(), p.at(1).as_string());
      }
    }
    requests.push_back(std::move(r));
  }
  return requests;
}

// Runs the same program in proxy mode and reads its port the same way as the account service does.
FakeProxy::FakeProxy(int upstream_port) : dir_(MakeTempDir("fake-proxy-")) {
  process_ = BackgroundProcess::Start(kPython,
                                      {CORVANE_FAKE_ACCOUNT, "--proxy", "--upstream",
                                       "127.0.0.1:" + std::to_string(upstream_port), "--dir", dir_},
                                      {}, dir_ + "/stdout", dir_ + "/stderr");
  port_ = WaitForPort(dir_ + "/stdout", dir_ + "/stderr");
}

FakeProxy::~FakeProxy() {
  process_.Stop();
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

// Always plain HTTP, whatever the upstream serves.
std::string FakeProxy::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> FakeProxy::Passed() const {
  std::vector<std::string> passed;
  for (const json::Value& line : ReadJsonLines(dir_ + "/proxy.jsonl")) {
    // Each log line becomes "<method> <target>", joined by one space.
    passed.push_back(StringMember(line, "method") + " " + StringMember(line, "target"));
  }
  return passed;
}

}  // namespace corvane::testsupport
