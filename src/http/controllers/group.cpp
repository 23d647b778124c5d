#include "http/controllers/group.hpp"

#include "base/log.hpp"
#include "db/queries.hpp"
#include "db/repository.hpp"
#include "http/controllers/admin_routes.hpp"
#include "http/query.hpp"
#include "http/request_helpers.hpp"

namespace kiv_server::http::controllers {

namespace {

const base::LoggerPtr& group_log() {
  static const auto& log = base::logger("kiv_server::http::controllers::group");
  return log;
}

bool names_a_role(const nlohmann::json& body) {
  return string_member(body, "role_id") || string_member(body, "role_name");
}

}  // namespace

Controller GroupController::register_routes(ServerContext context, Guard guard) {
  auto shared = std::make_shared<const ServerContext>(std::move(context));
  std::vector<Route> routes;
  routes.push_back(context_route("GET", "/", guard, shared, &list));
  routes.push_back(context_route("GET", "/<group_id>", guard, shared, &get));
  routes.push_back(context_route("POST", "/", guard, shared, &create));
  routes.push_back(context_route("PUT", "/<group_id>/role", guard, shared, &set_role));
  routes.push_back(context_route("DELETE", "/<group_id>", guard, shared, &remove));
  routes.push_back(context_route("PUT", "/<group_id>/user", guard, shared, &add_user));
  routes.push_back(context_route("DELETE", "/<group_id>/user", guard, shared, &remove_user));
  routes.push_back(context_route("GET", "/<group_id>/user", guard, shared, &list_users));
  return Controller("/group", std::move(routes));
}

void GroupController::list(const ServerContext& context, Request& request, Response& response, const PathParams&) {
  list_by_name(*context.repositories.group, request, response, group_log(),
               "Can't get group from DB: ", "Can't get groups from DB: ");
}

void GroupController::get(const ServerContext& context, Request&, Response& response, const PathParams& params) {
  get_by_id(*context.repositories.group, params, "group_id", response);
}

void GroupController::create(const ServerContext& context, Request& request, Response& response, const PathParams&) {
  response.status = 400;
  auto body = parse_json_body(request.body);
  if (!body) return;
  auto name = string_member(*body, "name");
  if (!name) return;
  model::Group group{model::ObjectId::generate(), *name, std::nullopt};
  const auto id = group.id.to_hex();
  const auto& groups = *context.repositories.group;
  if (!name_is_free(groups, *name, "Group", "group", group_log())) return;
  if (names_a_role(*body)) {
    auto role = find_named_role(*context.repositories.role, *body, group_log());
    if (!role) return;
    group.role_id = role->id;
  }
  if (!insert_named(groups, std::move(group), *name, "group", group_log())) return;
  response.status = 200;
  response.body = id;
}

void GroupController::set_role(const ServerContext& context, Request& request, Response& response,
                               const PathParams& params) {
  response.status = 400;
  auto id = object_id_param(params, "group_id");
  if (!id) return;
  const auto& groups = *context.repositories.group;
  auto found = groups.find_one(db::filter_eq("_id", *id));
  if (!found || !*found) return;
  auto body = parse_json_body(request.body);
  if (!body) return;
  model::BsonDocument update;
  if (names_a_role(*body)) {
    auto role = find_named_role(*context.repositories.role, *body, group_log());
    if (!role) {
      group_log()->error("Role could not be found in DB");
      return;
    }
    update = db::set_update("role_id", role->id);
  } else {
    update = db::unset_update("role_id");
  }
  if (!groups.update_one(db::filter_eq("_id", (*found)->id), std::move(update))) return;
  response.status = 200;
}

void GroupController::remove(const ServerContext& context, Request&, Response& response, const PathParams& params) {
  response.status = 400;
  auto id = object_id_param(params, "group_id");
  if (!id) return;
  auto deleted = context.repositories.group->delete_one(db::filter_eq("_id", *id));
  if (!deleted) {
    response.status = 500;
    return;
  }
  if (deleted->deleted_count <= 0) {
    response.status = 404;
    return;
  }
  // Memberships left behind would point to no group: not a success.
  auto memberships = context.repositories.user_group->delete_many(db::filter_eq("group_id", *id));
  if (!memberships) {
    group_log()->error("Could not delete association between group and users: {}", memberships.error().debug());
    response.status = 500;
    return;
  }
  response.status = 200;
}

void GroupController::add_user(const ServerContext& context, Request& request, Response& response,
                               const PathParams& params) {
  response.status = 400;
  auto group_id = object_id_param(params, "group_id");
  if (!group_id) return;
  auto body = parse_json_body(request.body);
  if (!body) return;
  auto group = find_existing(*context.repositories.group, *group_id, "Group", group_log());
  if (!group) return;
  auto user_text = string_member(*body, "user_id");
  auto user_id = user_text ? model::ObjectId::from_hex(*user_text) : std::nullopt;
  if (!user_id) return;
  auto user = find_existing(*context.repositories.user, *user_id, "User", group_log());
  if (!user) return;
  // A user already in the group is refused by the repository.
  auto membership = context.repositories.user_group->add_user(group->id, user->id);
  if (!membership) return;
  response.status = 200;
  response.body = membership->to_hex();
}

void GroupController::remove_user(const ServerContext& context, Request& request, Response& response,
                                  const PathParams& params) {
  response.status = 400;
  auto group_id = object_id_param(params, "group_id");
  if (!group_id) return;
  auto body = parse_json_body(request.body);
  if (!body) return;
  auto user_text = string_member(*body, "user_id");
  auto user_id = user_text ? model::ObjectId::from_hex(*user_text) : std::nullopt;
  if (!user_id) return;
  auto removed = context.repositories.user_group->remove_user(*group_id, *user_id);
  if (!removed) {
    response.status = 500;
    return;
  }
  response.status = removed->deleted_count <= 0 ? 404 : 200;
}

void GroupController::list_users(const ServerContext& context, Request& request, Response& response,
                                 const PathParams& params) {
  response.status = 400;
  const auto query = parse_query(request.query());
  auto options = list_options(query);
  if (!options) return;
  auto group_id = object_id_param(params, "group_id");
  if (!group_id) return;
  auto group = context.repositories.group->find_one(db::filter_eq("_id", *group_id));
  if (!group) return;
  if (!*group) {
    response.status = 404;
    return;
  }
  std::vector<model::UserGroup> memberships;
  auto user_filter = query.find("userid");
  if (user_filter == query.end() || model::ObjectId::from_hex(user_filter->second)) {
    std::optional<model::ObjectId> user;
    if (user_filter != query.end()) user = model::ObjectId::from_hex(user_filter->second);
    auto found = context.repositories.user_group->find(db::memberships_filter((*group)->id, user), std::move(*options));
    if (!found) {
      if (user_filter != query.end()) {
        group_log()->error("Can't get user in group from DB: {}", found.error().debug());
      } else {
        group_log()->error("Can't get users in group from DB: {}", found.error().debug());
      }
      response.status = 500;
      return;
    }
    memberships = std::move(*found);
  }
  // A member whose record is missing or unreadable is left out.
  std::vector<model::User> users;
  for (const auto& membership : memberships) {
    auto user = context.repositories.user->find_one(db::filter_eq("_id", membership.user_id));
    if (user && *user) users.push_back(std::move(**user));
  }
  response.status = 200;
  set_json_body(response, model::to_json_array(users));
}

}  // namespace kiv_server::http::controllers
