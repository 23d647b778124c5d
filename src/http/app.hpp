#pragma once
// The REST framework: a middleware chain, then a router of controllers by base
// path, each controller a list of routes (method, path pattern, guards,
// handler). HttpApp::handle answers one request without any socket: the REST
// listener and the HTTP-over-RPC bridge both call it.
//
// Built once at start-up and never changed; handle() may then run on any
// number of threads at once. Middlewares, guards and handlers may block (they
// run on the blocking pool, never on the runtime threads).

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "http/message.hpp"
#include "http/path_pattern.hpp"

namespace kiv_server::http {

enum class Flow { Continue, Stop };

// A middleware or a guard: looks at the request, may prepare the response,
// and lets the request go on or ends it.
using Middleware = std::function<Flow(Request&, Response&)>;
using Guard = std::function<Flow(Request&, Response&)>;
// A route's handler; the path's captures are in `params`.
using Handler = std::function<void(Request&, Response&, const PathParams& params)>;

struct MiddlewareEntry {
  Middleware middleware;
  std::vector<PathPattern> include;
  std::vector<PathPattern> exclude;

  // Whether it runs for `path`: some include pattern and no exclude pattern
  // matches the beginning of the path.
  bool applies_to(std::string_view path) const;
};

struct Route {
  std::string method;
  PathPattern path;
  std::vector<Guard> guards;
  Handler handler;
};

class Controller {
 public:
  // A controller of routes.
  Controller(std::string_view base_path, std::vector<Route> routes);
  // A controller that answers every request routed to it with `catch_all`.
  Controller(std::string_view base_path, Handler catch_all);

  const PathPattern& base() const { return base_; }
  // Picks the route for the remaining segments: 405 without a route of the
  // method, 404 without a matching one; runs its guards, then its handler.
  void dispatch(Request& request, Response& response, const std::vector<std::string_view>& remaining,
                PathParams params) const;

 private:
  PathPattern base_;
  std::vector<Route> routes_;
  Handler catch_all_;
};

class HttpApp {
 public:
  HttpApp(std::vector<MiddlewareEntry> middlewares, std::vector<Controller> controllers)
      : middlewares_(std::move(middlewares)), controllers_(std::move(controllers)) {}

  // Runs the middlewares in order, then the first controller whose base path
  // matches (404 without one). Every response starts as 200, no headers, no body.
  Response handle(Request& request) const;

 private:
  std::vector<MiddlewareEntry> middlewares_;
  std::vector<Controller> controllers_;
};

// Parses a fixed pattern written in the code; a malformed one is a programming
// error and ends the process with "Unable to construct path".
PathPattern fixed_pattern(std::string_view text);

using HttpAppPtr = std::shared_ptr<const HttpApp>;

}  // namespace kiv_server::http
