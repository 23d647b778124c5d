/*
 * Turns a request into a response in two passes. plan() walks the middlewares and the controllers
 * without running them, collecting the steps, the route, the captures, the largest work and the
 * first gate. run() then executes those steps and lets the chosen controller dispatch the route.
 * The plan holds pointers to entries, controllers and routes, so their vectors must stay unchanged
 * between the passes.
 */
#include "http/app.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace kiv_server::http {

PathPattern fixed_pattern(std::string_view text) {
  auto p = PathPattern::parse(text);
  if (!p) {
    std::fputs("Unable to construct path\n", stderr);
    std::abort();
  }
  return std::move(*p);
}

// An empty include list matches no path, so such an entry never runs; a matching exclude pattern
// wins over any include.
bool MiddlewareEntry::applies_to(std::string_view path) const {
  auto segments = middleware_segments(path);
  auto matches = [&](const PathPattern& p) { return p.match_prefix(segments); };
  return std::any_of(include.begin(), include.end(), matches) && std::none_of(exclude.begin(), exclude.end(), matches);
}

Controller::Controller(std::string_view base_path, std::vector<Route> routes)
    : base_(fixed_pattern(base_path)), routes_(std::move(routes)) {}

Controller::Controller(std::string_view base_path, Handler catch_all, Work work)
    : base_(fixed_pattern(base_path)), catch_all_(std::move(catch_all)), catch_all_work_(work) {}

// Routes are tried in order and the first match wins. With a single route GET /a, POST /a gives
// 405 because no route has the method, while GET /b gives 404.
Work Controller::pick(const Request& request, const std::vector<std::string_view>& remaining, Plan& plan,
                      bool reached) const {
  plan.controller_ = this;
  if (catch_all_) return catch_all_work_;
  bool any_of_method = false;
  for (const auto& route : routes_) {
    if (route.method != request.method) continue;
    any_of_method = true;
    if (route.path.match_exact(remaining, &plan.params_)) {  // captures are added only on a match
      plan.route_ = &route;
      // A route's stage is not asked once a middleware ends the request, since the route will not
      // run.
      if (!route.stage || !reached) return route.work;
      Stage stage = route.stage(request);
      // A plan keeps one gate: one already set by a middleware stays, and the route's is dropped.
      if (!plan.gate_) plan.gate_ = std::move(stage.gate);
      return stage.work;
    }
  }
  plan.status_ = any_of_method ? 404 : 405;
  return Work::Inline;
}

void Controller::dispatch(Request& request, Response& response, const Plan& plan) const {
  if (catch_all_) return response.take(answer(catch_all_(request, plan.params_)));
  const Route* route = plan.route_;
  if (route == nullptr) {
    response.status = plan.status_;
    return;
  }
  // A guard that stops leaves its own response as the answer, and neither later guards nor the
  // handler run.
  for (const auto& guard : route->guards) {
    if (guard(request, response) == Flow::Stop) return;
  }
  response.take(answer(route->handler(request, plan.params_)));
}

Plan HttpApp::plan(const Request& request) const {
  Plan plan;
  const std::string_view path = request.path();
  bool ended = false;
  for (const auto& entry : middlewares_) {
    if (!entry.applies_to(path)) continue;
    // The step is still recorded: run() goes by the Flow a middleware returns, so this entry runs
    // if the earlier one continues after all.
    if (ended) {  // not expected to run: nothing to learn of it
      plan.steps_.push_back(Plan::Step{&entry, {}});
      continue;
    }
    Stage stage = entry.stage ? entry.stage(request) : Stage{};
    // Work values are ordered, so max keeps the heaviest: Files followed by Database gives
    // Database, and a later Inline leaves it there.
    plan.work_ = std::max(plan.work_, stage.work);
    if (!plan.gate_) plan.gate_ = std::move(stage.gate);
    ended = stage.ends;
    plan.steps_.push_back(Plan::Step{&entry, std::move(stage.step)});
  }
  auto segments = route_segments(path);
  for (const auto& controller : controllers_) {
    // The first matching base path is final: if its controller has no fitting route, later
    // controllers are not tried.
    if (!controller.base().match_prefix(segments, &plan.params_)) continue;  // captures only on a match
    std::vector<std::string_view> remaining(segments.begin() + static_cast<std::ptrdiff_t>(controller.base().size()),
                                            segments.end());
    const Work work = controller.pick(request, remaining, plan, !ended);
    // After an ending middleware the route is still picked, but its work is not counted: a
    // Database middleware that ends before a Blocking route leaves the plan at Database.
    if (!ended) plan.work_ = std::max(plan.work_, work);
    break;
  }
  return plan;
}

Response HttpApp::run(const Plan& plan, Request& request) const {
  Response response;
  for (const auto& step : plan.steps_) {
    // A prepared step replaces the entry's middleware for this request, so the two never both run.
    const auto& middleware = step.prepared ? step.prepared : step.entry->middleware;
    if (middleware(request, response) == Flow::Stop) return response;
  }
  if (plan.controller_ == nullptr) {
    response.status = 404;
    return response;
  }
  plan.controller_->dispatch(request, response, plan);
  return response;
}

Response HttpApp::handle(Request& request) const { return run(plan(request), request); }

Work HttpApp::work_for(const Request& request) const { return plan(request).work(); }

}  // namespace kiv_server::http
