#include "http/controllers/account.hpp"

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/quoted.hpp"
#include "db/queries.hpp"
#include "db/repository.hpp"
#include "http/request_helpers.hpp"
#include "services/service_cell.hpp"

namespace kiv_server::http::controllers {

namespace {

const base::LoggerPtr& account_controller_log() {
  static const auto& log = base::logger("kiv_server::http::controllers::account");
  return log;
}

}  // namespace

Controller AccountController::register_routes(ServerContext context, Guard guard) {
  std::vector<Route> routes;
  routes.push_back(Route{
      "POST",
      fixed_pattern("/login"),
      {std::move(guard)},
      [context = std::move(context)](Request& req, Response& res, const PathParams&) { login(context, req, res); }});
  return Controller("/account", std::move(routes));
}

void AccountController::login(const ServerContext& context, Request& request, Response& response) {
  response.status = 400;
  auto body = parse_json_body(request.body);
  if (!body || !body->is_object()) return;
  auto username = body->find("username");
  auto password = body->find("password");
  if (username == body->end() || password == body->end() || !username->is_string() || !password->is_string()) return;
  const std::string login_name = username->get<std::string>();
  const std::string secret = password->get<std::string>();

  services::service_cell().read([&](const services::Services& services) {
    auto authenticated = services.account_service.authenticate_user(login_name, secret);
    if (!authenticated) {
      account_controller_log()->error("User can't be logged in: {}", authenticated.error().debug());
      response.status = 401;
      return;
    }
    model::AccountUser user = std::move(*authenticated);
    account_controller_log()->debug("User logged in : {}", user);
    if (!user.user_id) {
      account_controller_log()->error("User account ID is not specified.");
      response.status = 500;
      return;
    }
    const auto& users = *context.repositories.user;
    auto found = users.find_one(db::account_id_filter(*user.user_id));
    if (!found) {
      account_controller_log()->error("Get user failed: {}", found.error().debug());
      response.status = 500;
      return;
    }
    if (!*found) {
      auto built = model::User::build(user);
      if (!built) {
        account_controller_log()->error("User can't be created: {}", built.error());
        response.status = 500;
        return;
      }
      // One step: of two first logins of one user only one inserts, and none
      // while a live user has the name.
      auto inserted = users.insert_if_absent(db::first_login_filter(*user.user_id, login_name), *built);
      if (!inserted) {
        account_controller_log()->error("Insert user failed: {}", inserted.error().debug());
        response.status = 500;
        return;
      }
      found = users.find_one(db::account_id_filter(*user.user_id));
      if (!found) {
        account_controller_log()->error("Get user failed: {}", found.error().debug());
        response.status = 500;
        return;
      }
      if (!*found) {
        account_controller_log()->error("Username {} already exists. User can't be inserted.",
                                        base::printable(login_name));
        return;  // 400
      }
    }
    const model::ObjectId id = (*found)->id;
    user.user_id = id.to_hex();
    response.status = 200;
    response.headers.set("Content-Type", "application/json");
    response.body = user.to_json();
  });
}

}  // namespace kiv_server::http::controllers
