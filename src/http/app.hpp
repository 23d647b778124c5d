#pragma once
// The REST framework: a middleware chain, then a router of controllers by base
// path, each controller a list of routes (method, path pattern, guards,
// handler). HttpApp::handle answers one request without any socket: the REST
// listener and the HTTP-over-RPC bridge both call it.
//
// Built once at start-up and never changed; handle() may then run on any
// number of threads at once. Each middleware and route says what its work
// waits on (Work); work_for() tells the caller, before anything runs, where
// the request may be answered: only Work::Inline requests may be handled on a
// runtime thread, the others block (files, the database, outside services).

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "http/message.hpp"
#include "http/path_pattern.hpp"

namespace kiv_server::http {

enum class Flow { Continue, Stop };

// What a request's answer waits on, in increasing order: nothing but the CPU
// (Inline), local files (Files), the database alone (Database), or outside
// services, with or without the database (Blocking). A request's work is the
// largest of the stages it passes.
enum class Work { Inline, Files, Database, Blocking };

// A middleware or a guard: looks at the request, may prepare the response,
// and lets the request go on or ends it.
using Middleware = std::function<Flow(Request&, Response&)>;
using Guard = std::function<Flow(Request&, Response&)>;
// A route's handler; the path's captures are in `params`.
using Handler = std::function<void(Request&, Response&, const PathParams& params)>;

// What a middleware does with one request, known before it runs: the work it
// waits on, and whether it ends the request (nothing after it runs).
struct Stage {
  Work work = Work::Blocking;
  bool ends = false;
};
// None: the middleware may block, and the request goes on.
using StageOf = std::function<Stage(const Request&)>;

struct MiddlewareEntry {
  Middleware middleware;
  std::vector<PathPattern> include;
  std::vector<PathPattern> exclude;
  StageOf stage{};

  // Whether it runs for `path`: some include pattern and no exclude pattern
  // matches the beginning of the path.
  bool applies_to(std::string_view path) const;
};

struct Route {
  std::string method;
  PathPattern path;
  std::vector<Guard> guards;
  Handler handler;
  Work work = Work::Blocking;  // of its guards and its handler
};

class Controller {
 public:
  // A controller of routes.
  Controller(std::string_view base_path, std::vector<Route> routes);
  // A controller that answers every request routed to it with `catch_all`.
  Controller(std::string_view base_path, Handler catch_all, Work work = Work::Blocking);

  const PathPattern& base() const { return base_; }
  // Picks the route for the remaining segments: 405 without a route of the
  // method, 404 without a matching one; runs its guards, then its handler.
  void dispatch(Request& request, Response& response, const std::vector<std::string_view>& remaining,
                PathParams params) const;
  // The work of what dispatch() would run (Inline for a 404 or 405).
  Work work_for(std::string_view method, const std::vector<std::string_view>& remaining) const;

 private:
  // The route of `method` matching `remaining` (its captures added to
  // `params` when given); none with the status to answer (404 or 405).
  const Route* pick(std::string_view method, const std::vector<std::string_view>& remaining, PathParams* params,
                    int* status) const;

  PathPattern base_;
  std::vector<Route> routes_;
  Handler catch_all_;
  Work catch_all_work_ = Work::Blocking;
};

class HttpApp {
 public:
  HttpApp(std::vector<MiddlewareEntry> middlewares, std::vector<Controller> controllers)
      : middlewares_(std::move(middlewares)), controllers_(std::move(controllers)) {}

  // Runs the middlewares in order, then the first controller whose base path
  // matches (404 without one). Every response starts as 200, no headers, no body.
  Response handle(Request& request) const;
  // The largest work of the stages the request passes (the middlewares that
  // apply to it up to one that ends it, then the route it reaches), found
  // without running any of them.
  Work work_for(const Request& request) const;

 private:
  std::vector<MiddlewareEntry> middlewares_;
  std::vector<Controller> controllers_;
};

// Parses a fixed pattern written in the code; a malformed one is a programming
// error and ends the process with "Unable to construct path".
PathPattern fixed_pattern(std::string_view text);

using HttpAppPtr = std::shared_ptr<const HttpApp>;

}  // namespace kiv_server::http
