#pragma once
// HttpClient: a blocking HTTP/1.1 and HTTPS client over libcurl, for the
// server's calls to outside services. One request, one response:
//
//   http_client::HttpClient client({.total_timeout = std::chrono::seconds(5)});
//   auto r = client.send({.method = Method::Post, .url = url,
//                         .headers = {{"Content-Type", "application/json"}}, .body = json});
//   if (!r) return fail(r.error().display());     // no response: connect, TLS, time-out...
//   if (r->status != 200) ...                     // any status is a response
//
// Every request has a connect and a total time limit, TLS is always verified
// (peer certificate and host name), the response body is bounded, redirects
// are not followed unless asked, and only http and https are spoken.
//
// Thread-safety: send() may be called from any number of threads at once.
// Copies share one pool of reusable connections; the pool lives while any copy
// does. send_async() runs send() on the caller's pool for blocking work and
// resumes the caller on its own executor.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "http_client/error.hpp"

namespace http_client {

enum class Method { Get, Head, Post, Put, Patch, Delete };
std::string_view to_string(Method m);

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  Method method = Method::Get;
  std::string url = {};   // absolute http:// or https:// URL
  Headers headers = {};   // sent in this order; a Content-Type only when given here
  std::string body = {};  // sent with its length for Post, Put and Patch (even when empty), else only when not empty
  // This request's limit for the whole exchange in place of Options::total_timeout
  // (at least 1 ms), e.g. the time left for a series of requests.
  std::optional<std::chrono::milliseconds> total_timeout = {};
};

struct Response {
  int status = 0;
  Headers headers = {};  // those of the final response, in arrival order
  std::string body = {};

  // The first header named `name` (case-insensitive), or nullopt.
  std::optional<std::string_view> header(std::string_view name) const;
};

struct Options {
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(10);
  std::chrono::milliseconds total_timeout = std::chrono::seconds(30);  // whole exchange, body included
  std::size_t max_body_size = 16 * 1024 * 1024;                        // a larger response is refused
  std::size_t max_header_size = 256 * 1024;                            // all response headers together
  std::optional<std::string> ca_file = {};  // PEM bundle trusted instead of the system's (tests, private CAs)
  bool follow_redirects = false;            // when set, at most `max_redirects`, to http and https only
  int max_redirects = 5;
};

// The standard reason phrase of a status ("Not Found" for 404), or empty.
std::string_view reason_phrase(int status);
// The status as services' clients report it: its number, a blank and its
// reason phrase ("404 Not Found"), or "<unknown status code>" for a number
// without one.
std::string status_text(int status);

class HttpClient {
 public:
  explicit HttpClient(Options options = {});

  const Options& options() const { return *options_; }

  // Sends the request and waits for the whole response (blocking).
  base::Result<Response, Error> send(const Request& request) const;

  // The same, run on `blocking_pool`; the caller resumes on its own executor.
  // The request is copied before this returns. GCC 12 destroys a temporary
  // made inside a co_await expression twice: name the request first, then
  //   auto r = co_await client.send_async(pool, std::move(request));
  boost::asio::awaitable<base::Result<Response, Error>> send_async(boost::asio::thread_pool& blocking_pool,
                                                                   Request request) const;

 private:
  class HandlePool;
  std::shared_ptr<const Options> options_;
  std::shared_ptr<HandlePool> handles_;
};

}  // namespace http_client
