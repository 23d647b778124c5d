/*
 * Manages groups, the optional role of a group and the memberships that tie users to it. Handlers
 * first turn route captures and body members into ids, then look up the records they depend on,
 * and write last, so a refused request leaves the database as it was. Groups and memberships live
 * in separate repositories, which is why deleting a group takes two steps and listing its users
 * goes through the memberships. The handlers keep no state between requests beyond the shared
 * context.
 */
#include "http/controllers/group.hpp"

#include "base/log.hpp"
#include "db/queries.hpp"
#include "db/repository.hpp"
#include "http/controllers/admin_routes.hpp"
#include "http/query.hpp"
#include "http/request_helpers.hpp"

namespace kiv_server::http::controllers {

namespace {

KIV_LOGGER(group_log, "kiv_server::http::controllers::group")

bool names_a_role(const nlohmann::json& body) {
  // This is the precondition of find_named_role, so callers test it first. A member that is not a
  // JSON string counts as absent: {"role_id": null} names no role, while {"role_id": "xyz"} does
  // name one and fails later in the lookup.
  return string_member(body, "role_id") || string_member(body, "role_name");
}

// The user id a membership body names; nothing when it names none.
std::optional<model::ObjectId> body_user_id(const nlohmann::json& body) {
  auto user_text = string_member(body, "user_id");
  // A missing user_id and one that is not ObjectId text give the same empty result, so callers
  // answer both alike.
  return user_text ? model::ObjectId::from_hex(*user_text) : std::nullopt;
}

}  // namespace

Controller GroupController::register_routes(ServerContext context, Guard guard) {
  // The routes share ownership of one const context, which keeps it alive after this call returns.
  auto shared = std::make_shared<const ServerContext>(std::move(context));
  std::vector<Route> routes;
  routes.push_back(context_route("GET", "/", guard, shared, &list, Work::Database));
  routes.push_back(context_route("GET", "/<group_id>", guard, shared, &get, Work::Database));
  routes.push_back(context_route("POST", "/", guard, shared, &create, Work::Database));
  routes.push_back(context_route("PUT", "/<group_id>/role", guard, shared, &set_role, Work::Database));
  routes.push_back(context_route("DELETE", "/<group_id>", guard, shared, &remove, Work::Database));
  routes.push_back(context_route("PUT", "/<group_id>/user", guard, shared, &add_user, Work::Database));
  routes.push_back(context_route("DELETE", "/<group_id>/user", guard, shared, &remove_user, Work::Database));
  routes.push_back(context_route("GET", "/<group_id>/user", guard, shared, &list_users, Work::Database));
  return Controller("/group", std::move(routes));
}

Reply GroupController::list(const ServerContext& context, Request& request, const PathParams&) {
  return list_by_name(*context.repositories.group, request, group_log(), "Can't get group from DB: ",
                      "Can't get groups from DB: ");
}

Reply GroupController::get(const ServerContext& context, Request&, const PathParams& params) {
  return get_by_id(*context.repositories.group, params, "group_id");
}

Reply GroupController::create(const ServerContext& context, Request& request, const PathParams&) {
  auto body = parse_json_body(request.body);
  if (!body) return refuse(400);
  auto name = string_member(*body, "name");
  if (!name) return refuse(400);
  model::Group group{model::ObjectId::generate(), *name, std::nullopt};
  // The id text is taken now because `group` is moved into the insert below, and the answer still
  // needs it.
  const auto id = group.id.to_hex();
  const auto& groups = *context.repositories.group;
  // This early check spares the role lookup when the name is taken. It does not reserve the name:
  // a group stored between here and the insert is caught by insert_named.
  if (!name_is_free(groups, *name, "Group", "group", group_log())) return refuse(400);
  if (names_a_role(*body)) {
    auto role = find_named_role(*context.repositories.role, *body, group_log());
    // A named role that can't be found stops the creation, rather than storing a group without the
    // role the client asked for. find_named_role has already logged the reason.
    if (!role) return refuse(400);
    group.role_id = role->id;
  }
  if (auto failed = insert_named(groups, std::move(group), *name, "group", group_log())) return refuse(*failed);
  return text_response(id);
}

Reply GroupController::set_role(const ServerContext& context, Request& request, const PathParams& params) {
  auto id = object_id_param(params, "group_id");
  if (!id) return refuse(400);
  const auto& groups = *context.repositories.group;
  // The group is looked up before the body is parsed, so an unknown group is refused whatever the
  // body holds.
  auto found = groups.find_one(db::filter_eq("_id", *id));
  if (!found || !*found) return refuse(400);
  auto body = parse_json_body(request.body);
  if (!body) return refuse(400);
  model::BsonDocument update;
  // A body naming no role clears the current one: {} and {"role_id": 5} both take the unset
  // branch, since a number is not a string member. A role that is named but unknown is refused and
  // leaves the group's role unchanged.
  if (names_a_role(*body)) {
    auto role = find_named_role(*context.repositories.role, *body, group_log());
    if (!role) return refuse(400, group_log(), Level::err, "Role could not be found in DB");
    update = db::set_update("role_id", role->id);
  } else {
    update = db::unset_update("role_id");
  }
  if (auto updated = groups.update_one(db::filter_eq("_id", (*found)->id), std::move(update)); !updated) {
    return refuse(write_failure_status(updated.error(), 400));
  }
  return status_response(200);
}

Reply GroupController::remove(const ServerContext& context, Request&, const PathParams& params) {
  auto id = object_id_param(params, "group_id");
  if (!id) return refuse(400);
  auto deleted = context.repositories.group->delete_one(db::filter_eq("_id", *id));
  if (!deleted) return refuse(500);
  // Nothing deleted means that no group had this id, so the memberships are not touched.
  if (deleted->deleted_count <= 0) return refuse(404);
  // Memberships left behind would point to no group: not a success.
  auto memberships = context.repositories.user_group->delete_many(db::filter_eq("group_id", *id));
  if (!memberships) {
    return refuse(500, group_log(), Level::err,
                  fmt::format("Could not delete association between group and users: {}", memberships.error().debug()));
  }
  return status_response(200);
}

Reply GroupController::add_user(const ServerContext& context, Request& request, const PathParams& params) {
  auto group_id = object_id_param(params, "group_id");
  if (!group_id) return refuse(400);
  auto body = parse_json_body(request.body);
  if (!body) return refuse(400);
  // Both ends are looked up so that a membership is not stored for a group or user that can't be
  // found. find_existing logs which one was at fault, and an empty result covers a failed lookup
  // as well as an absent record.
  auto group = find_existing(*context.repositories.group, *group_id, "Group", group_log());
  if (!group) return refuse(400);
  auto user_id = body_user_id(*body);
  if (!user_id) return refuse(400);
  auto user = find_existing(*context.repositories.user, *user_id, "User", group_log());
  if (!user) return refuse(400);
  // A user already in the group is refused by the repository.
  auto membership = context.repositories.user_group->add_user(group->id, user->id);
  // 400 tells the client that no membership was stored; an unknown outcome becomes 500 instead.
  if (!membership) return refuse(write_failure_status(membership.error(), 400));
  return text_response(membership->to_hex());
}

Reply GroupController::remove_user(const ServerContext& context, Request& request, const PathParams& params) {
  auto group_id = object_id_param(params, "group_id");
  if (!group_id) return refuse(400);
  auto body = parse_json_body(request.body);
  if (!body) return refuse(400);
  auto user_id = body_user_id(*body);
  if (!user_id) return refuse(400);
  // Neither the group nor the user is looked up here, so a membership can be removed even after
  // its user's record is gone. 404 then means that this pair had no membership.
  auto removed = context.repositories.user_group->remove_user(*group_id, *user_id);
  if (!removed) return refuse(500);
  return status_response(removed->deleted_count <= 0 ? 404 : 200);
}

Reply GroupController::list_users(const ServerContext& context, Request& request, const PathParams& params) {
  const auto query = parse_query(request.query());
  auto options = list_options(query);
  if (!options) return refuse(400);
  auto group_id = object_id_param(params, "group_id");
  if (!group_id) return refuse(400);
  auto group = context.repositories.group->find_one(db::filter_eq("_id", *group_id));
  // A failed lookup answers 400, while a lookup that worked but found no group answers 404.
  if (!group) return refuse(400);
  if (!*group) return refuse(404);
  std::vector<model::UserGroup> memberships;
  auto user_filter = query.find("userid");
  // A "userid" that is not ObjectId text can match no member, so the query is skipped and the
  // answer is an empty list, not a refusal. Without "userid", `user` stays empty and the filter is
  // given the group alone.
  if (user_filter == query.end() || model::ObjectId::from_hex(user_filter->second)) {
    std::optional<model::ObjectId> user;
    if (user_filter != query.end()) user = model::ObjectId::from_hex(user_filter->second);
    // Paging applies to memberships, before the users are read. With a step of 10, a page whose
    // memberships include two missing users therefore returns 8 users, and a short page does not
    // prove that it is the last.
    auto found = context.repositories.user_group->find(db::memberships_filter((*group)->id, user), std::move(*options));
    if (!found) {
      const std::string_view what = user_filter != query.end() ? "user" : "users";
      return refuse(500, group_log(), Level::err,
                    fmt::format("Can't get {} in group from DB: {}", what, found.error().debug()));
    }
    memberships = std::move(*found);
  }
  // A member whose record is missing or unreadable is left out.
  std::vector<model::User> users;
  // One lookup per membership keeps the users in the order in which the memberships were returned.
  for (const auto& membership : memberships) {
    auto user = context.repositories.user->find_one(db::filter_eq("_id", membership.user_id));
    if (user && *user) users.push_back(std::move(**user));
  }
  return json_response(model::to_json_array(users));
}

}  // namespace kiv_server::http::controllers
