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

bool MiddlewareEntry::applies_to(std::string_view path) const {
  auto segments = middleware_segments(path);
  auto matches = [&](const PathPattern& p) { return p.match_prefix(segments); };
  return std::any_of(include.begin(), include.end(), matches) && std::none_of(exclude.begin(), exclude.end(), matches);
}

Controller::Controller(std::string_view base_path, std::vector<Route> routes)
    : base_(fixed_pattern(base_path)), routes_(std::move(routes)) {}

Controller::Controller(std::string_view base_path, Handler catch_all, Work work)
    : base_(fixed_pattern(base_path)), catch_all_(std::move(catch_all)), catch_all_work_(work) {}

const Route* Controller::pick(std::string_view method, const std::vector<std::string_view>& remaining,
                              PathParams* params, int* status) const {
  bool any_of_method = false;
  for (const auto& route : routes_) {
    if (route.method != method) continue;
    any_of_method = true;
    if (route.path.match_exact(remaining, params)) return &route;
  }
  *status = any_of_method ? 404 : 405;
  return nullptr;
}

void Controller::dispatch(Request& request, Response& response, const std::vector<std::string_view>& remaining,
                          PathParams params) const {
  if (catch_all_) return catch_all_(request, response, params);
  const Route* route = pick(request.method, remaining, &params, &response.status);
  if (route == nullptr) return;
  for (const auto& guard : route->guards) {
    if (guard(request, response) == Flow::Stop) return;
  }
  route->handler(request, response, params);
}

Work Controller::work_for(std::string_view method, const std::vector<std::string_view>& remaining) const {
  if (catch_all_) return catch_all_work_;
  int status = 0;
  const Route* route = pick(method, remaining, nullptr, &status);
  return route ? route->work : Work::Inline;
}

Response HttpApp::handle(Request& request) const {
  Response response;
  std::string path(request.path());
  for (const auto& entry : middlewares_) {
    if (!entry.applies_to(path)) continue;
    if (entry.middleware(request, response) == Flow::Stop) return response;
  }
  auto segments = route_segments(path);
  for (const auto& controller : controllers_) {
    PathParams params;
    if (!controller.base().match_prefix(segments, &params)) continue;
    std::vector<std::string_view> remaining(segments.begin() + static_cast<std::ptrdiff_t>(controller.base().size()),
                                            segments.end());
    controller.dispatch(request, response, remaining, std::move(params));
    return response;
  }
  response.status = 404;
  return response;
}

Work HttpApp::work_for(const Request& request) const {
  Work work = Work::Inline;
  const std::string_view path = request.path();
  for (const auto& entry : middlewares_) {
    if (!entry.applies_to(path)) continue;
    const Stage stage = entry.stage ? entry.stage(request) : Stage{};
    work = std::max(work, stage.work);
    if (stage.ends) return work;
  }
  auto segments = route_segments(path);
  for (const auto& controller : controllers_) {
    if (!controller.base().match_prefix(segments)) continue;
    std::vector<std::string_view> remaining(segments.begin() + static_cast<std::ptrdiff_t>(controller.base().size()),
                                            segments.end());
    return std::max(work, controller.work_for(request.method, remaining));
  }
  return work;
}

}  // namespace kiv_server::http
