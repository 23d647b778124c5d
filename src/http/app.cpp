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

Controller::Controller(std::string_view base_path, Handler catch_all)
    : base_(fixed_pattern(base_path)), catch_all_(std::move(catch_all)) {}

void Controller::dispatch(Request& request, Response& response, const std::vector<std::string_view>& remaining,
                          PathParams params) const {
  if (catch_all_) return catch_all_(request, response, params);
  bool any_of_method = false;
  for (const auto& route : routes_) {
    if (route.method != request.method) continue;
    any_of_method = true;
    PathParams found = params;
    if (!route.path.match_exact(remaining, &found)) continue;
    for (const auto& guard : route.guards) {
      if (guard(request, response) == Flow::Stop) return;
    }
    return route.handler(request, response, found);
  }
  response.status = any_of_method ? 404 : 405;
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

}  // namespace kiv_server::http
