#include "http_client/http_client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <stdexcept>

#include "base/ascii.hpp"
#include "base/async.hpp"

namespace http_client {
namespace {

using Kind = Error::Kind;

// libcurl's global state, set up once for the process before the first handle.
void global_init() {
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (rc != CURLE_OK) throw std::runtime_error(std::string("libcurl cannot start: ") + curl_easy_strerror(rc));
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// A header name is a token; a value has no line break or NUL (either would let
// a value start a header or a request of its own).
bool valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

bool valid_header_value(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

Kind kind_of(CURLcode rc) {
  switch (rc) {
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return Kind::InvalidUrl;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      return Kind::Connect;
    case CURLE_OPERATION_TIMEDOUT:
      return Kind::Timeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
      return Kind::Tls;
    case CURLE_FILESIZE_EXCEEDED:
      return Kind::TooLarge;
    default:
      return Kind::Transport;
  }
}

// What a transfer collects; its callbacks run on the thread that called send().
struct Transfer {
  const Options& options;
  Response response;
  std::size_t header_bytes = 0;
  const char* too_large = nullptr;  // "body" or "headers" once a limit was passed
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (n > t.options.max_body_size - std::min(t.options.max_body_size, t.response.body.size())) {
    t.too_large = "body";
    return 0;  // ends the transfer with CURLE_WRITE_ERROR
  }
  t.response.body.append(data, n);
  return n;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  t.header_bytes += n;
  if (t.header_bytes > t.options.max_header_size) {
    t.too_large = "headers";
    return 0;
  }
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    t.response.headers.clear();  // a new response (after a 1xx or a followed redirect) replaces the last
    return n;
  }
  if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {  // a folded continuation line
    if (!t.response.headers.empty() && !trim(line).empty()) {
      auto& value = t.response.headers.back().second;
      value += ' ';
      value += trim(line);
    }
    return n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;  // the empty line that ends the headers
  t.response.headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  return n;
}

// Checks that `url` is an absolute http or https URL. Returns the reason when it is not.
std::optional<std::string> url_problem(const std::string& url) {
  CURLU* u = curl_url();
  if (u == nullptr) return std::string("out of memory");
  std::optional<std::string> problem;
  if (CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    problem = curl_url_strerror(rc);
  } else {
    char* scheme = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK || scheme == nullptr) {
      problem = "no scheme";
    } else if (!base::iequals_ascii(scheme, "http") && !base::iequals_ascii(scheme, "https")) {
      problem = fmt::format("the scheme `{}` is not http or https", scheme);
    }
    curl_free(scheme);
  }
  curl_url_cleanup(u);
  return problem;
}

// Replaces every occurrence of `secret` in `text` with "***".
void scrub(std::string& text, std::string_view secret) {
  if (secret.size() < 4) return;  // too short to tell from ordinary words
  for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3))
    text.replace(at, secret.size(), "***");
}

// The user information of a URL (between "://" and the last '@' of the authority).
std::string_view user_info(std::string_view url) {
  auto start = url.find("://");
  if (start == std::string_view::npos) return {};
  start += 3;
  auto end = url.find_first_of("/?#", start);
  auto authority = url.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  auto at = authority.rfind('@');
  return at == std::string_view::npos ? std::string_view{} : authority.substr(0, at);
}

std::string percent_decoded(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Removes from `text` the user, the password and both together, as written in
// `url` and decoded, so that no message of libcurl's can carry them.
void scrub_credentials(std::string& text, std::string_view url) {
  const auto info = user_info(url);
  if (info.empty()) return;
  const auto colon = info.find(':');
  const std::string_view parts[] = {info, info.substr(0, colon),
                                    colon == std::string_view::npos ? std::string_view{} : info.substr(colon + 1)};
  for (auto part : parts) {
    scrub(text, part);
    scrub(text, percent_decoded(part));
  }
}

struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistFree>;

bool append(Slist& list, const std::string& line) {
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  if (next == nullptr) return false;
  (void)list.release();
  list.reset(next);
  return true;
}

long as_curl_ms(std::chrono::milliseconds d) {
  return static_cast<long>(std::max<std::chrono::milliseconds::rep>(d.count(), 1));
}

}  // namespace

std::string_view to_string(Method m) {
  switch (m) {
    case Method::Get:
      return "GET";
    case Method::Head:
      return "HEAD";
    case Method::Post:
      return "POST";
    case Method::Put:
      return "PUT";
    case Method::Patch:
      return "PATCH";
    case Method::Delete:
      return "DELETE";
  }
  return "GET";
}

std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (base::iequals_ascii(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

// Idle easy handles kept for their open connections (libcurl keeps a
// connection cache per handle; curl_easy_reset keeps it). At most kMaxIdle
// are kept; more concurrent callers get handles of their own.
class HttpClient::HandlePool {
 public:
  static constexpr std::size_t kMaxIdle = 8;

  struct GiveBack {
    HandlePool* pool;
    void operator()(CURL* h) const { pool->give_back(h); }
  };
  using Lease = std::unique_ptr<CURL, GiveBack>;

  HandlePool() { global_init(); }
  ~HandlePool() {
    for (CURL* h : idle_) curl_easy_cleanup(h);
  }
  HandlePool(const HandlePool&) = delete;
  HandlePool& operator=(const HandlePool&) = delete;

  // A handle in its default state, or an empty lease when libcurl has no memory.
  Lease take() {
    CURL* h = nullptr;
    {
      std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        h = idle_.back();
        idle_.pop_back();
      }
    }
    if (h == nullptr) h = curl_easy_init();
    return Lease(h, GiveBack{this});
  }

 private:
  void give_back(CURL* h) {
    curl_easy_reset(h);
    {
      std::lock_guard lock(mutex_);
      if (idle_.size() < kMaxIdle) {
        idle_.push_back(h);
        return;
      }
    }
    curl_easy_cleanup(h);
  }

  std::mutex mutex_;
  std::vector<CURL*> idle_;  // guarded by mutex_
};

HttpClient::HttpClient(Options options)
    : options_(std::make_shared<const Options>(std::move(options))), handles_(std::make_shared<HandlePool>()) {}

base::Result<Response, Error> HttpClient::send(const Request& request) const {
  using base::Unexpected;
  const Options& o = *options_;
  const std::string method(to_string(request.method));
  const std::string shown_url = mask_url_credentials(request.url);
  auto fail = [&](Kind kind, std::string why, bool sent = false) {
    return Unexpected(Error(kind, fmt::format("{} {}: {}", method, shown_url, why), sent));
  };

  if (auto problem = url_problem(request.url)) {
    // The text of an unreadable URL is not shown: its user information cannot be told apart reliably.
    return Unexpected(Error(Kind::InvalidUrl, fmt::format("{}: {}", method, *problem)));
  }

  Slist headers;
  bool has_content_type = false, has_expect = false;
  for (const auto& [name, value] : request.headers) {
    if (!valid_header_name(name))
      return fail(Kind::InvalidRequest, fmt::format("the header name `{}` is not a token", name));
    // The value is not shown: it may be a credential.
    if (!valid_header_value(value))
      return fail(Kind::InvalidRequest, fmt::format("the value of the header `{}` holds a line break or NUL", name));
    has_content_type = has_content_type || base::iequals_ascii(name, "Content-Type");
    has_expect = has_expect || base::iequals_ascii(name, "Expect");
    // "Name;" is libcurl's way to send a header with an empty value ("Name:" would remove it).
    if (!append(headers, value.empty() ? name + ";" : name + ": " + value))
      return fail(Kind::Transport, "out of memory");
  }

  const bool sends_body =
      request.method != Method::Head && (!request.body.empty() || request.method == Method::Post ||
                                         request.method == Method::Put || request.method == Method::Patch);
  // libcurl would add a form Content-Type to a body, and wait for "100 Continue" before a large one.
  if (sends_body && !has_content_type && !append(headers, "Content-Type:"))
    return fail(Kind::Transport, "out of memory");
  if (sends_body && !has_expect && !append(headers, "Expect:")) return fail(Kind::Transport, "out of memory");

  auto lease = handles_->take();
  if (!lease) return fail(Kind::Transport, "cannot create a libcurl handle");
  CURL* h = lease.get();

  Transfer t{o, {}, 0, nullptr};
  char error_buffer[CURL_ERROR_SIZE] = {};
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption opt, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, opt, value);
  };
  set(CURLOPT_ERRORBUFFER, error_buffer);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_URL, request.url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, o.follow_redirects ? 1L : 0L);
  set(CURLOPT_MAXREDIRS, static_cast<long>(o.max_redirects));
  set(CURLOPT_CONNECTTIMEOUT_MS, as_curl_ms(o.connect_timeout));
  set(CURLOPT_TIMEOUT_MS, as_curl_ms(request.total_timeout.value_or(o.total_timeout)));
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  if (o.ca_file) set(CURLOPT_CAINFO, o.ca_file->c_str());
  set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(o.max_body_size));
  set(CURLOPT_WRITEFUNCTION, &on_body);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&t));
  set(CURLOPT_HEADERFUNCTION, &on_header);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&t));
  switch (request.method) {
    case Method::Get:
      set(CURLOPT_HTTPGET, 1L);
      break;
    case Method::Head:
      set(CURLOPT_NOBODY, 1L);
      break;
    case Method::Post:
      set(CURLOPT_POST, 1L);
      break;
    default:
      break;
  }
  if (sends_body) {
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    set(CURLOPT_POSTFIELDS, request.body.data());
  }
  // A body makes libcurl say POST; any other method is named explicitly.
  if (request.method != Method::Post &&
      (sends_body || (request.method != Method::Get && request.method != Method::Head)))
    set(CURLOPT_CUSTOMREQUEST, method.c_str());
  if (headers) set(CURLOPT_HTTPHEADER, headers.get());
  if (rc != CURLE_OK)
    return fail(Kind::Transport, fmt::format("cannot set up the request: {}", curl_easy_strerror(rc)));

  rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    // The bytes of the request (its head) that went out: a failure after them
    // leaves the server's doing unknown.
    long request_bytes = 0;
    curl_easy_getinfo(h, CURLINFO_REQUEST_SIZE, &request_bytes);
    const bool sent = request_bytes > 0 || t.too_large != nullptr;
    if (t.too_large != nullptr) {
      const auto limit = std::string_view(t.too_large) == "body" ? o.max_body_size : o.max_header_size;
      return fail(Kind::TooLarge, fmt::format("the response {} exceed {} bytes", t.too_large, limit), sent);
    }
    std::string why = curl_easy_strerror(rc);
    if (error_buffer[0] != '\0') why += fmt::format(" ({})", error_buffer);
    scrub_credentials(why, request.url);
    return fail(kind_of(rc), std::move(why), sent);
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  t.response.status = static_cast<int>(status);
  return std::move(t.response);
}

boost::asio::awaitable<base::Result<Response, Error>> HttpClient::send_async(boost::asio::thread_pool& blocking_pool,
                                                                             Request request) const {
  auto work = [client = *this, request = std::move(request)] { return client.send(request); };
  return base::run_blocking(blocking_pool, std::move(work));
}

}  // namespace http_client
