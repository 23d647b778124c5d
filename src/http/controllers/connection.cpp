/*
 * Serves connection records as JSON, either a filtered, paged list or a single record. Both
 * handlers turn the request into a database filter, query the connection repository and serialize
 * the result, sharing nothing but the read-only context their routes hold.
 */
#include "http/controllers/connection.hpp"

#include "base/ascii.hpp"
#include "base/log.hpp"
#include "db/queries.hpp"
#include "db/repository.hpp"
#include "http/controllers/admin_routes.hpp"
#include "http/query.hpp"
#include "http/request_helpers.hpp"

namespace kiv_server::http::controllers {

namespace {

KIV_LOGGER(connection_log, "kiv_server::http::controllers::connection")

}  // namespace

Controller ConnectionController::register_routes(ServerContext context, Guard guard) {
  auto shared = std::make_shared<const ServerContext>(std::move(context));
  std::vector<Route> routes;
  routes.push_back(context_route("GET", "/", guard, shared, &list, Work::Database));
  routes.push_back(context_route("GET", "/<connection_id>", guard, shared, &get, Work::Database));
  return Controller("/connection", std::move(routes));
}

Reply ConnectionController::list(const ServerContext& context, Request& request, const PathParams&) {
  const auto query = parse_query(request.query());
  auto options = list_options(query);
  if (!options) return refuse(400);
  std::optional<model::ConnectionState> wanted;
  // The match ignores ASCII case, so "ONLINE" selects Online. Any other text, such as "busy",
  // leaves `wanted` empty exactly as a missing state does, and is not refused.
  if (auto state = query.find("state"); state != query.end()) {
    if (base::iequals_ascii(state->second, "online")) {
      wanted = model::ConnectionState::Online;
    } else if (base::iequals_ascii(state->second, "offline")) {
      wanted = model::ConnectionState::Offline;
    }
  }
  auto found = context.repositories.connection->find(db::connections_filter(wanted), std::move(*options));
  if (!found) {
    return refuse(500, connection_log(), Level::err,
                  fmt::format("Can't get sessions from DB: {}", found.error().debug()));
  }
  return json_response(model::to_json_array(*found));
}

Reply ConnectionController::get(const ServerContext& context, Request&, const PathParams& params) {
  auto id = params.find("connection_id");
  if (id == params.end()) return refuse(400);
  // The id is compared as plain text, not parsed as an ObjectId. A failed lookup and an absent
  // record end in the same unlogged 400.
  auto found = context.repositories.connection->find_one(db::filter_eq("connection_id", id->second));
  if (!found || !*found) return refuse(400);
  return json_response(model::to_json(**found));
}

}  // namespace kiv_server::http::controllers
