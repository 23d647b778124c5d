/*
 * Drives the HTTP application without a socket, by giving it requests and comparing the answers. A
 * request passes the middlewares whose path lists select it, in order, until one stops it, and
 * then goes to the controller whose prefix matches and to one of its routes. The later tests cover
 * planning, where stages tell ahead of running what kind of work a request needs, what it must
 * wait for and which prepared step replaces a middleware. Handlers and middlewares leave marks in
 * bodies, headers and logs, from which the tests read what ran.
 */
#include "http/app.hpp"

#include <gtest/gtest.h>

namespace kiv_server::http {
namespace {

// Echoes its name and the captures, so a body such as "user.role user_id=u1" tells both which
// route ran and what it captured.
Handler named(std::string name) {
  return [name](Request&, const PathParams& params) -> Reply {
    Response res;
    res.body = name;
    for (const auto& [k, v] : params) res.body += " " + k + "=" + v;
    return res;
  };
}

Route route(std::string method, std::string_view path, std::string name, std::vector<Guard> guards = {}) {
  return Route{std::move(method), fixed_pattern(path), std::move(guards), named(std::move(name))};
}

Guard stop_with(int status) {
  return [status](Request&, Response& res) {
    res.status = status;
    return Flow::Stop;
  };
}

// The middlewares keep the trace pointer, so the vector must outlive the app; with null they still
// mark the response header.
HttpApp sample_app(std::vector<std::string>* trace = nullptr) {
  auto mark = [trace](std::string what, Flow flow) {
    return [trace, what, flow](Request&, Response& res) {
      if (trace) trace->push_back(what);
      res.headers.add("X-Seen", what);
      return flow;
    };
  };
  // An entry holds the function, the paths it covers and the exceptions to them. Both lists work
  // as prefixes on whole segments: "/web/user" also exempts "/web/user/x".
  std::vector<MiddlewareEntry> middlewares;
  middlewares.push_back({mark("files", Flow::Stop),
                         {fixed_pattern("/web/")},
                         {fixed_pattern("/web/login"), fixed_pattern("/web/user")}});
  middlewares.push_back({mark("cors", Flow::Continue), {fixed_pattern("/")}, {}});
  middlewares.push_back({mark("auth", Flow::Continue),
                         {fixed_pattern("/")},
                         {fixed_pattern("/health"), fixed_pattern("/web"), fixed_pattern("/pki/chain")}});
  std::vector<Controller> controllers;
  // Routes are told apart by method as well as path: POST /sync doesn't collide with GET
  // /<user_id>, which would take "sync" as an id.
  controllers.emplace_back("/user", std::vector<Route>{route("GET", "/", "user.list"),
                                                       route("GET", "/<user_id>", "user.get"),
                                                       route("POST", "/sync", "user.sync"),
                                                       route("PUT", "/<user_id>/role", "user.role"),
                                                       route("DELETE", "/<user_id>", "user.delete", {stop_with(403)})});
  controllers.emplace_back("/role", std::vector<Route>{route("GET", "/", "role.list"),
                                                       route("DELETE", "/<role_id>", "role.delete")});
  controllers.emplace_back("/pki", std::vector<Route>{route("GET", "/chain", "pki.chain"),
                                                      route("POST", "/certificate", "pki.certificate")});
  controllers.emplace_back("/health", std::vector<Route>{route("GET", "/", "health")});
  // A controller given a handler in place of routes answers whatever lies under its prefix, as
  // "/web/login" shows.
  controllers.emplace_back("/web", named("web.index"));
  return HttpApp(std::move(middlewares), std::move(controllers));
}

TEST(HttpDispatch, PathAndMethodGiveTheRouteOrTheStatus) {
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;
  };
  // Two misses are told apart within a controller: if none of its routes has the method the answer
  // is 405, and if some route has it but no path fits it is 404. So DELETE /role/ gives 404, as
  // /role/<role_id> takes DELETE, while PATCH /role/ gives 405.
  const Case cases[] = {
      {"GET", "/user", 200, "user.list"},
      {"GET", "/user/", 200, "user.list"},
      {"GET", "/user/?step=10", 200, "user.list"},
      {"GET", "/user/abc", 200, "user.get user_id=abc"},
      {"GET", "/user/abc/", 200, "user.get user_id=abc"},
      {"GET", "/user//", 200, "user.get user_id="},  // an empty segment is captured
      {"POST", "/user/sync", 200, "user.sync"},
      {"PUT", "/user/u1/role", 200, "user.role user_id=u1"},
      {"PUT", "/user/u1/other", 404, ""},
      {"PATCH", "/user/", 405, ""},
      {"get", "/user/", 405, ""},  // methods compare exactly
      {"DELETE", "/role/", 404, ""},
      {"PATCH", "/role/", 405, ""},
      {"DELETE", "/role/r1", 200, "role.delete role_id=r1"},
      {"DELETE", "/user/u1", 403, ""},  // the guard ends it
      {"GET", "/nothing", 404, ""},
      {"GET", "/", 404, ""},
      {"GET", "/users", 404, ""},
      {"GET", "/health/", 200, "health"},
      {"GET", "/web/login", 200, "web.index"},
      {"GET", "/web", 200, ""},  // "/web/" as a pattern is the segment "web"
      {"GET", "/web/app.js", 200, ""},  // the file middleware ended it
  };
  auto app = sample_app();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    Request req{c.method, c.target};
    auto res = app.handle(req);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
  }
}

TEST(HttpDispatch, MiddlewaresRunInOrderForThePathsTheirListsSelect) {
  struct Case {
    const char* target;
    std::vector<std::string> seen;
  };
  // For "/web/app.js" the files entry stops the request, so cors never sees it. "/web/login" is
  // exempt from files and also from auth, through "/web", and cors is left.
  const Case cases[] = {
      {"/user/", {"cors", "auth"}},
      {"/web/app.js", {"files"}},
      {"/web/login", {"cors"}},
      {"/web/user/x", {"cors"}},
      {"/website", {"cors", "auth"}},  // segments compare whole
      {"/health", {"cors"}},
      {"/health/", {"cors"}},
      {"/pki/chain", {"cors"}},
      {"/pki/certificate", {"cors", "auth"}},
      {"//user", {"cors", "auth"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    std::vector<std::string> trace;
    auto app = sample_app(&trace);
    Request req{"GET", c.target};
    auto res = app.handle(req);
    EXPECT_EQ(trace, c.seen);
  }
}

TEST(HttpDispatch, WorkIsTheLargestOfTheStagesARequestPasses) {
  // Builds a stage function that gives the same answer for any request. In a Stage the first value
  // is the kind of work and the second says whether the request ends there.
  auto fixed = [](Stage s) { return [s](const Request&) { return s; }; };
  auto pass = [](Request&, Response&) { return Flow::Continue; };
  std::vector<MiddlewareEntry> middlewares;
  // Because this stage declares that it ends the request, nothing after it counts: "/web/app.js"
  // is Files work and the web handler's own Inline is never reached.
  middlewares.push_back({pass, {fixed_pattern("/web/")}, {fixed_pattern("/web/login")}, fixed({Work::Files, true})});
  middlewares.push_back({pass, {fixed_pattern("/")}, {}, fixed({Work::Inline, false})});
  // Authentication refuses a request without credentials at once, and waits
  // to judge credentials.
  middlewares.push_back(
      {pass,
       {fixed_pattern("/")},
       {fixed_pattern("/health"), fixed_pattern("/web"), fixed_pattern("/legacy")},
       [](const Request& r) {
         return r.headers.get("Authorization") ? Stage{Work::Blocking, false} : Stage{Work::Inline, true};
       }});
  middlewares.push_back({pass, {fixed_pattern("/legacy")}, {}, nullptr});  // says nothing: blocks
  std::vector<Route> health;
  health.push_back({"GET", fixed_pattern("/"), {}, named("health"), Work::Blocking});
  health.push_back({"GET", fixed_pattern("/quick"), {}, named("quick"), Work::Inline});
  health.push_back({"GET", fixed_pattern("/store"), {}, named("store"), Work::Database});
  std::vector<Controller> controllers;
  controllers.emplace_back("/health", std::move(health));
  controllers.emplace_back("/web", named("web.index"), Work::Inline);
  controllers.emplace_back("/legacy", named("legacy"));
  controllers.emplace_back("/user", std::vector<Route>{{"GET", fixed_pattern("/"), {}, named("user"), Work::Blocking}});
  controllers.emplace_back("/role", std::vector<Route>{{"GET", fixed_pattern("/"), {}, named("role"), Work::Database}});
  const HttpApp app(std::move(middlewares), std::move(controllers));

  struct Case {
    const char* method;
    const char* target;
    bool credentials;
    Work want;
  };
  // Inline ranks below Database and Database below Blocking. GET /role with credentials passes an
  // Inline middleware, authentication (Blocking) and the route (Database), which gives Blocking.
  // GET /health/store is exempt from authentication, so Inline and Database give Database.
  const Case cases[] = {
      {"GET", "/health", false, Work::Blocking},
      {"GET", "/health/quick", false, Work::Inline},
      {"POST", "/health/quick", false, Work::Inline},  // 405: nothing runs but the middlewares
      {"GET", "/health/none", false, Work::Inline},    // 404
      {"GET", "/nothing", false, Work::Inline},        // refused by authentication without a lookup
      {"GET", "/nothing", true, Work::Blocking},
      {"GET", "/user", false, Work::Inline},  // refused before the route
      {"GET", "/user", true, Work::Blocking},
      {"GET", "/web/app.js", false, Work::Files},
      {"GET", "/web/login", false, Work::Inline},
      {"GET", "/legacy", false, Work::Blocking},
      {"GET", "/web/", false, Work::Files},  // the files end it: the "/web" route never runs
      {"GET", "/health/store", false, Work::Database},
      {"GET", "/role", true, Work::Blocking},  // judging the credentials may wait on more than the database
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target + (c.credentials ? " (credentials)" : ""));
    Request req{c.method, c.target};
    if (c.credentials) req.headers.add("Authorization", "Bearer x");
    EXPECT_EQ(app.work_for(req), c.want);
  }
}

// A plan is made once and run later on the request moved elsewhere: its stage
// runs once, the step it prepared runs in place of the middleware, and the
// route and captures are those found when planning.
TEST(HttpDispatch, APlanRunsWhatItsStagesPrepared) {
  int stages = 0;
  std::vector<std::string> ran;
  std::vector<MiddlewareEntry> middlewares;
  middlewares.push_back({[&ran](Request&, Response&) {
                           ran.push_back("middleware");
                           return Flow::Continue;
                         },
                         {fixed_pattern("/")},
                         {},
                         [&stages, &ran](const Request& request) {
                           ++stages;
                           Stage stage{Work::Inline, false};
                           // The header value is copied into a string of its own. The step runs
                           // after the planned request has been moved from, so a view into its
                           // headers would no longer be valid.
                           stage.step = [&ran, seen = std::string(request.headers.get("X-Token").value_or("none"))](
                                            Request& r, Response& res) {
                             ran.push_back("step " + std::string(seen));
                             r.user = AuthenticatedUser{"u-" + std::string(seen)};
                             res.headers.add("X-Step", "1");
                             return Flow::Continue;
                           };
                           return stage;
                         }});
  std::vector<Controller> controllers;
  controllers.emplace_back("/user", std::vector<Route>{{"GET", fixed_pattern("/<user_id>"), {},
                                                        [](Request& req, const PathParams& params) -> Reply {
                                                          Response res{200, {}, params.at("user_id") + " " +
                                                                                    (req.user ? req.user->id : "")};
                                                          res.headers.add("X-Route", "1");
                                                          return res;
                                                        },
                                                        Work::Database}});
  const HttpApp app(std::move(middlewares), std::move(controllers));

  Request planned{"GET", "/user/a1"};
  planned.headers.add("X-Token", "t0k");
  const Plan plan = app.plan(planned);
  EXPECT_EQ(plan.work(), Work::Database);
  // run gets another object than plan saw, which shows that the plan doesn't lean on the first
  // request's address or contents.
  Request moved = std::move(planned);
  auto res = app.run(plan, moved);
  EXPECT_EQ(stages, 1);
  EXPECT_EQ(ran, std::vector<std::string>{"step t0k"});
  EXPECT_EQ(res.status, 200);
  // The id a1 was captured when planning, while u-t0k was set by the step at run time, so the step
  // must run before the route.
  EXPECT_EQ(res.body, "a1 u-t0k");
  // The route returns a new Response, yet the step's header stays and comes first: the two header
  // lists are joined in the order of running.
  const std::vector<std::pair<std::string, std::string>> headers{{"X-Step", "1"}, {"X-Route", "1"}};
  EXPECT_EQ(res.headers.fields(), headers);
}

// What a request waits for before its work takes a thread comes with its
// plan: from a middleware's stage, or from its route's own stage, which also
// gives the route's work; a route that a middleware's end keeps the request
// from is not asked.
TEST(HttpDispatch, APlansGateComesFromAStageOfAMiddlewareOrOfItsRoute) {
  // A gate takes a callback and calls it once the request may go on. This one logs its name and
  // calls back at once; it keeps a reference to log, which must outlive the plans.
  auto gate_named = [](std::string name, std::vector<std::string>& log) {
    return [name, &log](std::function<void()> ready) {
      log.push_back(name);
      ready();
    };
  };
  std::vector<std::string> waited;
  int route_stages = 0;
  std::vector<MiddlewareEntry> middlewares;
  middlewares.push_back({[](Request&, Response&) { return Flow::Continue; },
                         {fixed_pattern("/")},
                         {},
                         [&](const Request& r) {
                           // X-End makes this stage end the request, X-Wait gives it a gate. Both
                           // are read from the request, so one app serves all the cases.
                           Stage stage{Work::Inline, r.headers.get("X-End").has_value()};
                           if (r.headers.get("X-Wait")) stage.gate = gate_named("middleware", waited);
                           return stage;
                         }});
  Route route{"POST", fixed_pattern("/register"), {}, [](Request&, const PathParams&) -> Reply { return Response{}; }};
  route.stage = [&](const Request& r) {
    ++route_stages;
    Stage stage{Work::Database, false};
    if (r.headers.get("X-Credentials")) stage.gate = gate_named("route", waited);
    return stage;
  };
  std::vector<Controller> controllers;
  controllers.emplace_back("/orvo", std::vector<Route>{std::move(route)});
  const HttpApp app(std::move(middlewares), std::move(controllers));

  struct Case {
    std::string_view name;
    std::vector<std::string> headers;
    Work work;
    std::vector<std::string> waited;  // what its gate waited for
    int route_stages;
  };
  // When both want to wait, the middleware's gate is kept and the route's is dropped, though the
  // route's stage still ran and gave Database. With X-End the route isn't asked, so its count is 0
  // and the work stays Inline.
  const Case kCases[] = {{"nothing to wait for", {}, Work::Database, {}, 1},
                         {"the route's", {"X-Credentials"}, Work::Database, {"route"}, 1},
                         {"the middleware's first", {"X-Wait", "X-Credentials"}, Work::Database, {"middleware"}, 1},
                         {"ended before the route", {"X-End", "X-Credentials"}, Work::Inline, {}, 0}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    waited.clear();
    route_stages = 0;
    Request request{"POST", "/orvo/register"};
    for (const auto& h : c.headers) request.headers.add(h, "1");
    const Plan plan = app.plan(request);
    EXPECT_EQ(plan.work(), c.work);
    EXPECT_EQ(route_stages, c.route_stages);
    // An empty gate means there is nothing to wait for, so it has to be tested before it is
    // called.
    EXPECT_EQ(static_cast<bool>(plan.gate()), !c.waited.empty());
    if (plan.gate()) {
      bool ready = false;
      plan.gate()([&] { ready = true; });
      EXPECT_TRUE(ready);
    }
    EXPECT_EQ(waited, c.waited);
  }
}

TEST(HttpDispatch, MalformedPatternsAreRefused) {
  EXPECT_FALSE(PathPattern::parse("/<a"));
  EXPECT_FALSE(PathPattern::parse("/a>"));
  EXPECT_FALSE(PathPattern::parse("/<>"));
  // Empty segments between slashes are no error, unlike an unclosed, unopened or empty capture.
  EXPECT_TRUE(PathPattern::parse("//a//<b>/"));
  // A lone slash has no segments, which is why "/" in a middleware's list above covers all paths.
  EXPECT_EQ(PathPattern::parse("/")->size(), 0u);
}

}  // namespace
}  // namespace kiv_server::http
