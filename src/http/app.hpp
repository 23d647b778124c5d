#pragma once
// The REST framework: a middleware chain, then a router of controllers by base
// path, each controller a list of routes (method, path pattern, guards,
// handler). HttpApp answers one request without any socket: the REST listener
// and the HTTP-over-RPC bridge both use it.
//
// A request is planned once (HttpApp::plan: the middlewares that apply, the
// route and its captures, and the work it all waits on), then its plan is run
// (HttpApp::run). Each middleware and route says what its work waits on
// (Work); the plan tells the caller, before anything runs, where the request
// may be answered: only Work::Inline requests may be run on a runtime thread,
// the others block (files, the database, outside services).
//
// Built once at start-up and never changed; plan() and run() may then be
// called on any number of threads at once. A plan points into its app: it
// must not outlive it.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "http/message.hpp"
#include "http/path_pattern.hpp"
#include "http/reply.hpp"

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
// A route's handler: its answer to the request; the path's captures are in
// `params`. The answer's header fields follow those the middlewares set.
using Handler = std::function<Reply(Request&, const PathParams& params)>;

// What a request must wait for before its work may take a thread (the
// identity service's keys, say): called once with `ready`, which it calls
// once, from any thread, when the request may go on (at once when nothing is
// to be waited for). It must not block; it must call `ready` within a bound
// of its own.
using Gate = std::function<void(std::function<void()> ready)>;

// What a middleware does with one request, known before it runs: the work it
// waits on, and whether it ends the request (nothing after it runs).
struct Stage {
  Work work = Work::Blocking;
  bool ends = false;
  // What runs for this request in place of the entry's middleware, when the
  // stage prepared it (keeping what it learned of the request); it owns what
  // it keeps, since the request may move before it runs.
  Middleware step{};
  // What the request waits for before its work takes a thread, if anything
  // (not with Work::Inline).
  Gate gate{};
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
  // When given, what the route does with one request in place of `work`: its
  // work and what it waits for first, found from the request (no step; it
  // never ends the request).
  StageOf stage{};
};

class Controller;

// How one request is answered, found before anything runs: the middlewares
// that apply to it, the route it reaches with the path's captures (or the
// status answered without one), and the largest work of the stages it passes.
class Plan {
 public:
  Work work() const { return work_; }
  // What the request waits for before its work takes a thread (none: nothing).
  const Gate& gate() const { return gate_; }

 private:
  friend class HttpApp;
  friend class Controller;

  struct Step {
    const MiddlewareEntry* entry;
    Middleware prepared;  // the stage's step, when it gave one
  };
  std::vector<Step> steps_;
  const Controller* controller_ = nullptr;  // none: 404
  const Route* route_ = nullptr;            // none: the controller's catch-all, or status_
  PathParams params_;
  int status_ = 404;  // without a route: 404 or 405
  Work work_ = Work::Inline;
  Gate gate_{};
};

class Controller {
 public:
  // A controller of routes.
  Controller(std::string_view base_path, std::vector<Route> routes);
  // A controller that answers every request routed to it with `catch_all`.
  Controller(std::string_view base_path, Handler catch_all, Work work = Work::Blocking);

  const PathPattern& base() const { return base_; }

 private:
  friend class HttpApp;

  // Picks the route for the remaining segments into `plan` (its captures
  // added to the plan's): 405 without a route of the method, 404 without a
  // matching one. Gives the work of what would run (Inline for a 404 or 405);
  // with `reached` (no middleware ended the request) a route's stage is asked
  // and its gate kept in the plan.
  Work pick(const Request& request, const std::vector<std::string_view>& remaining, Plan& plan, bool reached) const;
  // Runs the plan's route: its guards, then its handler.
  void dispatch(Request& request, Response& response, const Plan& plan) const;

  PathPattern base_;
  std::vector<Route> routes_;
  Handler catch_all_;
  Work catch_all_work_ = Work::Blocking;
};

class HttpApp {
 public:
  HttpApp(std::vector<MiddlewareEntry> middlewares, std::vector<Controller> controllers)
      : middlewares_(std::move(middlewares)), controllers_(std::move(controllers)) {}

  // The plan of `request`: the middlewares that apply to it, then the route
  // of the first controller whose base path matches (404 without one). Its
  // work is the largest of the stages the request passes (the middlewares
  // up to one that ends it, then the route), found without running any.
  Plan plan(const Request& request) const;
  // Runs the middlewares in order until one ends the request, then the route.
  // Every response starts as 200, no headers, no body. `plan` is plan(request)
  // (of this request, moved or not since).
  Response run(const Plan& plan, Request& request) const;

  // run(plan(request), request).
  Response handle(Request& request) const;
  // plan(request).work().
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
