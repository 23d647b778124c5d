#pragma once
// HttpDispatch: how the server's own peer hands the HTTP requests that peers
// send over the RPC network to the REST handler, without knowing it. The peer
// turns the bytes of a request into an HttpRequest, calls the dispatch and
// writes the HttpResponse back as bytes; server.cpp connects the dispatch to
// the HTTP server's middleware chain and routes.
//
// A dispatch is awaited on the runtime: the handlers, which may block on the
// database and outside services, run on a pool of their own, so no runtime
// thread waits. It completes with the response, or with none when the time
// limit of a bridged request passed first (the handler then finishes in the
// background and its answer is dropped). It may be called from several
// coroutines at once.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace kiv_server::tev {

// The size limits of one HTTP request, whether it comes to the REST listener
// or over the RPC network: its head (request line and header lines) and its
// body.
inline constexpr std::size_t kMaxRequestHeadBytes = 16 * 1024;
inline constexpr std::size_t kMaxRequestBodyBytes = 1024 * 1024;

// Header fields in arrival order, names as received.
using HttpHeaderFields = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;  // "GET", "POST", ... as received
  std::string target;  // path and query as received
  HttpHeaderFields headers;
  std::string body;
  std::uint32_t source_tev_id = 0;  // the sender, as the router checked it
};

struct HttpResponse {
  int status = 200;
  HttpHeaderFields headers;
  std::string body;
};

using HttpDispatch = std::function<boost::asio::awaitable<std::optional<HttpResponse>>(HttpRequest)>;

}  // namespace kiv_server::tev
