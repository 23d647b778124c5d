/*
 * Shared helpers for the administrator controllers: building a guarded route whose handler
 * receives the server context, reading ids, strings and paging from a request, and finding the
 * role a body names. The readers report missing and malformed input alike as nullopt, leaving the
 * choice of status to the caller.
 */
#include "http/controllers/admin_routes.hpp"

#include "http/query.hpp"

namespace kiv_server::http::controllers {

// The route's closure shares ownership of the context, so the reference given to the handler stays
// valid as long as the route exists.
Route context_route(std::string method, std::string_view path, Guard guard,
                    std::shared_ptr<const ServerContext> context, ContextHandler handler, Work work) {
  return Route{std::move(method),
               fixed_pattern(path),
               {std::move(guard)},
               [context = std::move(context), handler](Request& request, const PathParams& params) {
                 return handler(*context, request, params);
               },
               work};
}

// A member of another type counts as absent: {"role_id": 5} gives nullopt for role_id.
std::optional<std::string> string_member(const nlohmann::json& value, std::string_view name) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find(name);
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<model::ObjectId> object_id_param(const PathParams& params, std::string_view name) {
  auto it = params.find(std::string(name));
  if (it == params.end()) return std::nullopt;
  return model::ObjectId::from_hex(it->second);
}

// Nullopt means the paging could not be read from the query.
std::optional<db::FindOptions> list_options(const std::map<std::string, std::string>& query) {
  auto paging = paging_from_query(query);
  if (!paging) return std::nullopt;
  db::FindOptions options;
  options.batch_size = paging->batch_size;
  options.skip = paging->skip;
  return options;
}

void log_name_taken(const std::string& name, std::string_view noun, const base::LoggerPtr& log) {
  log->error("{} {} is already in DB", base::printable(name), noun);
}

std::optional<model::Role> find_named_role(const db::RoleRepository& roles, const nlohmann::json& body,
                                           const base::LoggerPtr& log) {
  std::optional<model::BsonDocument> filter;
  // A string role_id takes precedence, even when malformed: with {"role_id": "x", "role_name":
  // "admin"} no filter is built and the name is not tried. The name is used only when role_id is
  // absent or not a string.
  if (auto role_id = string_member(body, "role_id")) {
    if (auto id = model::ObjectId::from_hex(*role_id)) filter = db::filter_eq("_id", *id);
  } else if (auto role_name = string_member(body, "role_name")) {
    filter = db::filter_eq("name", *role_name);
  }
  std::optional<model::Role> role;
  if (filter) {
    auto found = roles.find_one(std::move(*filter));
    // A failed lookup is treated like no match, so the caller gets nullopt and the same log line
    // for both.
    if (found && *found) role = std::move(**found);
  }
  if (!role) log->error("Role does not exist in DB");
  return role;
}

}  // namespace kiv_server::http::controllers
