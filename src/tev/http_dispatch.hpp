#pragma once
// HttpDispatch: how the server's own peer hands the HTTP requests that peers
// send over the RPC network to the REST handler, without knowing it. The peer
// turns the bytes of a request into an HttpRequest, calls the dispatch and
// writes the HttpResponse back as bytes; server.cpp connects the dispatch to
// the HTTP server's middleware chain and routes.
//
// A dispatch blocks while the request is handled (handlers reach the database
// and outside services): call it through base::run_blocking, never on a
// runtime thread. It may be called from several threads at once.

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace kiv_server::tev {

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

using HttpDispatch = std::function<HttpResponse(HttpRequest)>;

}  // namespace kiv_server::tev
