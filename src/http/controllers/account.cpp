/*
 * Answers a login by checking the credentials with the account service and tying the directory
 * account to a stored user record. The handler validates the JSON body, authenticates, then looks
 * the record up by the directory's id, inserting one when none exists. The answer is the
 * directory's description of the user, with its id replaced by the record's. Each failure returns
 * at once through refuse().
 */
#include "http/controllers/account.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/quoted.hpp"
#include "db/queries.hpp"
#include "db/repository.hpp"
#include "http/request_helpers.hpp"
#include "services/service_cell.hpp"

namespace kiv_server::http::controllers {

namespace {

KIV_LOGGER(account_controller_log, "kiv_server::http::controllers::account")

}  // namespace

Controller AccountController::register_routes(ServerContext context, Guard guard) {
  std::vector<Route> routes;
  routes.push_back(Route{"POST",
                         fixed_pattern("/login"),
                         {std::move(guard)},
                         [context = std::move(context)](Request& req, const PathParams&) { return login(context, req); }});
  return Controller("/account", std::move(routes));
}

Reply AccountController::login(const ServerContext& context, Request& request) {
  auto body = parse_json_body(request.body);
  if (!body || !body->is_object()) return refuse(400);
  auto username = body->find("username");
  auto password = body->find("password");
  // The types are checked first because get<std::string>() throws on a JSON value that is not a
  // string. An empty string passes this check and goes on to the account service.
  if (username == body->end() || password == body->end() || !username->is_string() || !password->is_string()) {
    return refuse(400);
  }
  const std::string login_name = username->get<std::string>();
  const std::string secret = password->get<std::string>();
  const auto& log = account_controller_log();

  // The lookup and the insert also run inside this callback, so the services reference is not used
  // after read() returns.
  return services::service_cell().read([&](const services::Services& services) -> Reply {
    auto authenticated = services.account_service.authenticate_user(login_name, secret);
    if (!authenticated) {
      return refuse(401, log, Level::err, fmt::format("User can't be logged in: {}", authenticated.error().debug()));
    }
    model::AccountUser user = std::move(*authenticated);
    log->debug("User logged in : {}", user);
    // At this point user_id is the directory's id, the key for both lookups and the insert filter;
    // without it no record can be tied to the account.
    if (!user.user_id) return refuse(500, log, Level::err, "User account ID is not specified.");
    const auto& users = *context.repositories.user;
    auto found = users.find_one(db::account_id_filter(*user.user_id));
    if (!found) return refuse(500, log, Level::err, fmt::format("Get user failed: {}", found.error().debug()));
    if (!*found) {
      auto built = model::User::build(user);
      if (!built) return refuse(500, log, Level::err, fmt::format("User can't be created: {}", built.error()));
      // One step: of two first logins of one user only one inserts, and none
      // while a live user has the name.
      auto inserted = users.insert_if_absent(db::first_login_filter(*user.user_id, login_name), *built);
      // An error here is a failed database operation. Whether a record was really inserted is not
      // asked; the read below settles it.
      if (!inserted) {
        return refuse(500, log, Level::err, fmt::format("Insert user failed: {}", inserted.error().debug()));
      }
      // Reading again serves both outcomes of a race: if two first logins of one account arrive
      // together, the one that did not insert finds the other's record and answers with the same
      // id.
      found = users.find_one(db::account_id_filter(*user.user_id));
      if (!found) return refuse(500, log, Level::err, fmt::format("Get user failed: {}", found.error().debug()));
      // Still no record for this account means the insert was held back by another user with the
      // same login name, so this is answered as a refusal and not as a server error.
      if (!*found) {
        return refuse(400, log, Level::err,
                      fmt::format("Username {} already exists. User can't be inserted.", base::printable(login_name)));
      }
    }
    const model::ObjectId id = (*found)->id;
    // The id is overwritten only now, since the lookups above needed the directory's value.
    user.user_id = id.to_hex();
    Response response{200, {}, user.to_json()};
    response.headers.set("Content-Type", "application/json");
    return response;
  });
}

}  // namespace kiv_server::http::controllers
