#include "base/http.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "base/curl_library.h"
#include "base/process.h"
#include "base/text.h"

namespace corvane::http {
namespace {

using std::chrono::milliseconds;

// How long one wait on the transfer may last before the context is looked at again; it bounds
// how late a cancellation is noticed.
constexpr milliseconds kPollSlice{20};
constexpr int kMaxRedirects = 10;
// The most header bytes one response may bring; libcurl bounds each line, not their number.
constexpr std::size_t kMaxHeaderBytes = 1 << 20;

void EnsureGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

bool SameName(std::string_view a, std::string_view b) {
  return text::ToLowerAscii(a) == text::ToLowerAscii(b);
}

// One part of a parsed URL, or nothing when the URL does not parse or lacks the part.
std::optional<std::string> UrlPart(std::string_view url, CURLUPart part) {
  UrlHandle u(curl_url());
  if (!u) return std::nullopt;
  std::string s(url);
  if (curl_url_set(u.get(), CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  char* value = nullptr;
  if (curl_url_get(u.get(), part, &value, 0) != CURLUE_OK || value == nullptr) return std::nullopt;
  std::string out(value);
  curl_free(value);
  return out;
}

// The scheme of `url` as written (letters, digits, "+", "-", "." before the first colon,
// beginning with a letter), or "" when it has none.
std::string SchemeOf(std::string_view url) {
  for (std::size_t i = 0; i < url.size(); ++i) {
    const auto c = static_cast<unsigned char>(url[i]);
    if (c == ':' && i > 0) return std::string(url.substr(0, i));
    const bool allowed =
        std::isalpha(c) || (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.'));
    if (!allowed) break;
  }
  return "";
}

// The URL as shown in error messages: a password is replaced by ***.
std::string RedactedUrl(const std::string& url) {
  UrlHandle u(curl_url());
  if (!u ||
      curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return url;
  }
  char* password = nullptr;
  if (curl_url_get(u.get(), CURLUPART_PASSWORD, &password, 0) != CURLUE_OK) return url;
  curl_free(password);
  curl_url_set(u.get(), CURLUPART_PASSWORD, "***", 0);
  char* shown = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &shown, 0) != CURLUE_OK) return url;
  std::string out(shown);
  curl_free(shown);
  return out;
}

// "Get \"url\": " — the prefix every failure of an exchange carries.
std::string FailurePrefix(std::string_view method, const std::string& url) {
  std::string op;
  if (!method.empty()) {
    op += method[0];
    op += text::ToLowerAscii(method.substr(1));
  }
  return op + " " + text::Quote(RedactedUrl(url)) + ": ";
}

// "scheme://host:port" of a URL, in lower case and with the scheme's default port filled in;
// empty when it does not parse. Credentials and bodies stay within one origin.
std::string OriginOf(const std::string& url) {
  UrlHandle u(curl_url());
  if (!u ||
      curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return "";
  }
  std::string origin;
  for (const CURLUPart part : {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT}) {
    char* value = nullptr;
    if (curl_url_get(u.get(), part, &value, CURLU_DEFAULT_PORT) != CURLUE_OK) return "";
    origin += text::ToLowerAscii(value);
    origin += part == CURLUPART_SCHEME ? "://" : part == CURLUPART_HOST ? ":" : "";
    curl_free(value);
  }
  return origin;
}

// The name of the first header whose name or value holds a byte that would end the header
// line early (CR, LF or NUL), so that a value could smuggle in a header of its own.
std::optional<std::string> UnsafeHeader(const std::vector<Header>& headers) {
  for (const auto& [name, value] : headers) {
    for (std::string_view part : {std::string_view(name), std::string_view(value)}) {
      if (part.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
        return name;
      }
    }
  }
  return std::nullopt;
}

// What one round trip (one hop of a possibly redirected exchange) collects.
struct Hop {
  int status = 0;
  bool head_complete = false;  // the final (non-1xx) head has been read in full
  std::vector<Header> headers;
  std::size_t header_bytes = 0;
  std::string body;
  // The final head's Content-Length when it is a number within the cap: the body is given
  // that room at once instead of being copied at every doubling.
  std::size_t announced_length = 0;
  // Set when the reply went past a limit; returning short from a callback ends the transfer.
  std::optional<std::string> over_limit;
  // The caller's sink for a 2xx body, and the error it ended the exchange with.
  const std::function<Result<void>(std::string_view)>* sink = nullptr;
  std::optional<Failure> sink_error;
  // When the last byte arrived, for the idle limit.
  Clock::time_point last_arrival = Clock::now();
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* hop = static_cast<Hop*>(user);
  const std::size_t n = size * count;
  hop->last_arrival = Clock::now();
  if (hop->sink != nullptr && *hop->sink && hop->status >= 200 && hop->status <= 299) {
    // A streamed body is bounded by its sink, which sees every piece.
    if (Result<void> st = (*hop->sink)(std::string_view(data, n)); !st) {
      hop->sink_error = st.error();
      return 0;  // anything short of the full count makes libcurl abort the transfer
    }
    return n;
  }
  if (n > kMaxBodyBytes - hop->body.size()) {
    hop->over_limit = "response body larger than " + std::to_string(kMaxBodyBytes) + " bytes";
    return 0;
  }
  if (hop->body.empty() && hop->announced_length > n) hop->body.reserve(hop->announced_length);
  // Grown by hand, never past the cap, so a body near the cap does not cost twice the cap.
  if (hop->body.size() + n > hop->body.capacity()) {
    hop->body.reserve(
        std::min(kMaxBodyBytes, std::max(hop->body.capacity() * 2, hop->body.size() + n)));
  }
  hop->body.append(data, n);
  return n;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* hop = static_cast<Hop*>(user);
  hop->last_arrival = Clock::now();
  hop->header_bytes += size * count;
  if (hop->header_bytes > kMaxHeaderBytes) {
    hop->over_limit = "response headers larger than " + std::to_string(kMaxHeaderBytes) + " bytes";
    return 0;
  }
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new head begins: an interim 1xx response or the final one.
    hop->headers.clear();
    hop->head_complete = false;
    hop->status = 0;
    hop->announced_length = 0;
    const auto space = line.find(' ');
    if (space != std::string_view::npos)
      hop->status = std::atoi(std::string(line.substr(space + 1, 3)).c_str());
  } else if (line.empty()) {
    if (hop->status >= 200) hop->head_complete = true;
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = text::TrimSpace(line.substr(colon + 1));
    if (SameName(name, "Content-Length")) {
      const auto length =
          text::IsDigits(value) ? text::ParseInteger<std::size_t>(value) : std::nullopt;
      if (length && *length <= kMaxBodyBytes) hop->announced_length = *length;
    }
    hop->headers.emplace_back(std::string(name), std::string(value));
  }
  return size * count;
}

// Everything that configures one hop; kept alive until the transfer ends.
struct HopSetup {
  std::string method;
  std::string url;
  std::vector<Header> headers;
  std::optional<std::string> body;
  bool direct = false;
  const std::function<Result<void>(std::string_view)>* sink = nullptr;
  Duration idle_limit = Duration::zero();
};

HeaderList BuildHeaderList(const HopSetup& setup) {
  curl_slist* list = nullptr;
  auto add = [&](const std::string& line) { list = curl_slist_append(list, line.c_str()); };
  for (const auto& [name, value] : setup.headers) {
    add(value.empty() ? name + ";" : name + ": " + value);
  }
  // A header given with an empty value after a colon is removed by libcurl; this keeps its own
  // defaults off the wire unless the caller set them.
  for (const char* name : {"Accept", "Expect", "Content-Type"}) {
    const bool given = std::any_of(setup.headers.begin(), setup.headers.end(),
                                   [&](const Header& h) { return SameName(h.first, name); });
    if (!given) add(std::string(name) + ":");
  }
  return HeaderList(list);
}

void ConfigureProxy(CURL* easy, const std::string& url, bool direct) {
  const auto host = UrlPart(url, CURLUPART_HOST);
  if (direct || (host && IsLoopbackHost(*host))) {
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
    return;
  }
  // libcurl reads only the lower-case http_proxy for http URLs (an upper-case HTTP_PROXY may
  // come from a request header in CGI programs). Outside CGI the upper-case form is honoured
  // too; NO_PROXY still applies to it.
  const auto scheme = UrlPart(url, CURLUPART_SCHEME);
  if (scheme && text::ToLowerAscii(*scheme) == "http" && process::Getenv("http_proxy").empty() &&
      process::Getenv("REQUEST_METHOD").empty()) {
    const std::string upper = process::Getenv("HTTP_PROXY");
    if (!upper.empty()) curl_easy_setopt(easy, CURLOPT_PROXY, upper.c_str());
  }
}

void ConfigureTrust(CURL* easy) {
  const std::string file = process::Getenv("SSL_CERT_FILE");
  const std::string dir = process::Getenv("SSL_CERT_DIR");
  if (!file.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, file.c_str());
  if (!dir.empty()) curl_easy_setopt(easy, CURLOPT_CAPATH, dir.c_str());
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
}

void ConfigureMethod(CURL* easy, const HopSetup& setup) {
  if (setup.method == "GET" && !setup.body) {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    return;
  }
  if (setup.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    return;
  }
  curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, setup.method.c_str());
  const bool sends_length = setup.body.has_value() || setup.method == "POST" ||
                            setup.method == "PUT" || setup.method == "PATCH";
  if (sends_length) {
    const std::string& body = setup.body ? *setup.body : std::string();
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, body.c_str());
  }
}

// Why an exchange ended early, if it did: the context's own error, or the client's limit.
std::optional<Failure> Expired(const Context& ctx, std::optional<Clock::time_point> limit_at) {
  if (auto err = ctx.Err()) return err;
  if (limit_at && Clock::now() >= *limit_at) return DeadlineExceededError();
  return std::nullopt;
}

Failure HopFailure(const HopSetup& setup, const std::string& shown_method, const Hop& hop,
                   Failure reason) {
  if (hop.head_complete) {
    return Failure::WithPayload(reason.message(), BodyReadFailure{});
  }
  return Failure::Wrap(FailurePrefix(shown_method, setup.url), std::move(reason));
}

Result<Hop> RoundTrip(const Context& ctx, std::optional<Clock::time_point> limit_at,
                      const HopSetup& setup, const std::string& shown_method) {
  Hop hop;
  hop.sink = setup.sink;
  auto fail = [&](Failure reason) {
    return Fail(HopFailure(setup, shown_method, hop, std::move(reason)));
  };

  // A context that has already ended does not start a connection.
  if (auto why = Expired(ctx, limit_at)) return fail(std::move(*why));
  const std::string scheme = SchemeOf(setup.url);
  if (const auto s = text::ToLowerAscii(scheme); s != "http" && s != "https") {
    return fail(Failure("unsupported protocol scheme " + text::Quote(scheme)));
  }
  if (!UrlPart(setup.url, CURLUPART_HOST)) return fail(Failure("malformed URL"));

  EasyHandle easy(curl_easy_init());
  MultiHandle multi(curl_multi_init());
  if (!easy || !multi) return fail(Failure("cannot create an HTTP transfer"));
  char error_text[CURL_ERROR_SIZE] = {};
  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_URL, setup.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &hop);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &hop);
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  ConfigureTrust(e);
  ConfigureProxy(e, setup.url, setup.direct);
  ConfigureMethod(e, setup);
  HeaderList header_list = BuildHeaderList(setup);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, header_list.get());

  if (curl_multi_add_handle(multi.get(), e) != CURLM_OK) {
    return fail(Failure("cannot start an HTTP transfer"));
  }
  // Detach before the handles are destroyed, on every path.
  struct Detach {
    CURLM* m;
    CURL* e;
    ~Detach() { curl_multi_remove_handle(m, e); }
  } detach{multi.get(), e};

  while (true) {
    int running = 0;
    if (const CURLMcode mc = curl_multi_perform(multi.get(), &running); mc != CURLM_OK) {
      return fail(Failure(curl_multi_strerror(mc)));
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      const CURLcode code = msg->data.result;
      if (hop.sink_error) return Fail(std::move(*hop.sink_error));
      if (code == CURLE_OK) {
        long status = 0;
        curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
        hop.status = static_cast<int>(status);
        return hop;
      }
      if (hop.over_limit) return fail(Failure(*hop.over_limit));
      if (code == CURLE_PARTIAL_FILE && hop.head_complete) return fail(Failure("unexpected EOF"));
      return fail(
          Failure(error_text[0] != '\0' ? std::string(error_text) : curl_easy_strerror(code)));
    }
    if (auto why = Expired(ctx, limit_at)) return fail(std::move(*why));
    if (setup.idle_limit > Duration::zero() &&
        Clock::now() - hop.last_arrival >= setup.idle_limit) {
      return fail(DeadlineExceededError());
    }

    auto wait = std::chrono::duration_cast<milliseconds>(kPollSlice);
    std::optional<Clock::time_point> end = ctx.Deadline();
    if (limit_at && (!end || *limit_at < *end)) end = limit_at;
    if (end) {
      const auto left = std::chrono::ceil<milliseconds>(*end - Clock::now());
      wait = std::clamp(left, milliseconds(0), wait);
    }
    curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(wait.count()), nullptr);
  }
}

std::optional<std::string> RedirectTarget(const Hop& hop, const std::string& base_url) {
  if (hop.status != 301 && hop.status != 302 && hop.status != 303 && hop.status != 307 &&
      hop.status != 308) {
    return std::nullopt;
  }
  std::optional<std::string_view> location;
  for (const auto& [name, value] : hop.headers) {
    if (SameName(name, "Location")) {
      location = value;
      break;
    }
  }
  if (!location) return std::nullopt;
  // The Location is a reference resolved against the URL that answered.
  UrlHandle u(curl_url());
  if (!u) return std::nullopt;
  curl_url_set(u.get(), CURLUPART_URL, base_url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  const std::string target(*location);
  if (curl_url_set(u.get(), CURLUPART_URL, target.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return target;  // reported by the next hop
  }
  char* resolved = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &resolved, 0) != CURLUE_OK) return target;
  std::string out(resolved);
  curl_free(resolved);
  return out;
}

}  // namespace

std::optional<std::string_view> Response::Find(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (SameName(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

bool IsBodyReadFailure(const Failure& error) { return error.Find<BodyReadFailure>() != nullptr; }

bool IsLoopbackHost(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (text::ToLowerAscii(host) == "localhost") return true;
  const std::string h(host);
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

Result<Response> Client::Do(const Context& ctx, const Request& request) const {
  CORVANE_TRY(curl::Load());
  EnsureGlobalInit();
  std::optional<Clock::time_point> limit_at;
  if (limit_ > Duration::zero()) limit_at = Clock::now() + limit_;

  if (const auto unsafe = UnsafeHeader(request.headers)) {
    return Fail(Failure(FailurePrefix(request.method, request.url) +
                        "invalid header field value for " + text::Quote(*unsafe)));
  }
  HopSetup setup{request.method, request.url,        request.headers,   request.body,
                 request.direct, &request.body_sink, request.idle_limit};
  for (int redirects = 0;; ++redirects) {
    CORVANE_ASSIGN_OR_RETURN(auto hop, RoundTrip(ctx, limit_at, setup, request.method));
    const auto target = RedirectTarget(hop, setup.url);
    if (!target) return Response{hop.status, std::move(hop.headers), std::move(hop.body)};
    if (redirects + 1 > kMaxRedirects) {
      return Fail(Failure(FailurePrefix(request.method, *target) + "stopped after 10 redirects"));
    }
    if (hop.status == 301 || hop.status == 302 || hop.status == 303) {
      if (setup.method != "GET" && setup.method != "HEAD") setup.method = "GET";
      if (setup.body) {
        setup.body.reset();
        std::erase_if(setup.headers,
                      [](const Header& h) { return SameName(h.first, "Content-Type"); });
      }
    }
    const std::string from = OriginOf(setup.url);
    const std::string to = OriginOf(*target);
    if (from.starts_with("https:") && !to.starts_with("https:")) {
      return Fail(Failure(FailurePrefix(request.method, setup.url) +
                          "refused redirect from https to " + text::Quote(RedactedUrl(*target))));
    }
    if (to.empty() || to != from) {
      if (setup.body) {
        return Fail(Failure(FailurePrefix(request.method, setup.url) +
                            "refused to send the request body on to " +
                            text::Quote(RedactedUrl(*target))));
      }
      std::erase_if(setup.headers, [](const Header& h) {
        return SameName(h.first, "Authorization") || SameName(h.first, "Cookie");
      });
    }
    setup.url = *target;
  }
}

}  // namespace corvane::http
