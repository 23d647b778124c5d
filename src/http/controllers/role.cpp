/*
 * Lets administrators list, read, create and delete roles in the database. Reading and creating
 * lean on helpers for named records, while deletion is spelled out here because it also reaches
 * the group and user collections. It makes three separate writes, the role first and the
 * references after it, and its status reports whether all of them worked.
 */
#include "http/controllers/role.hpp"

#include "base/log.hpp"
#include "db/repository.hpp"
#include "http/controllers/admin_routes.hpp"

namespace kiv_server::http::controllers {

namespace {

KIV_LOGGER(role_log, "kiv_server::http::controllers::role")

}  // namespace

Controller RoleController::register_routes(ServerContext context, Guard guard) {
  auto shared = std::make_shared<const ServerContext>(std::move(context));
  std::vector<Route> routes;
  // The guard and the handlers read and write the database alone.
  routes.push_back(context_route("GET", "/", guard, shared, &list, Work::Database));
  routes.push_back(context_route("GET", "/<role_id>", guard, shared, &get, Work::Database));
  routes.push_back(context_route("POST", "/", guard, shared, &create, Work::Database));
  routes.push_back(context_route("DELETE", "/<role_id>", guard, shared, &remove, Work::Database));
  return Controller("/role", std::move(routes));
}

Reply RoleController::list(const ServerContext& context, Request& request, const PathParams&) {
  return list_by_name(*context.repositories.role, request, role_log(), "Can't get role from DB: ",
                      "Can't get roles from DB: ");
}

Reply RoleController::get(const ServerContext& context, Request&, const PathParams& params) {
  return get_by_id(*context.repositories.role, params, "role_id");
}

Reply RoleController::create(const ServerContext& context, Request& request, const PathParams&) {
  auto body = parse_json_body(request.body);
  if (!body) return refuse(400);
  auto name = string_member(*body, "name");
  if (!name) return refuse(400);
  auto role = model::Role::create(*name);
  // Taken now because the role is moved into insert_named below, and the reply needs its id.
  const auto id = role.id.to_hex();
  const auto& roles = *context.repositories.role;
  // A taken name is refused before anything is written. insert_named then answers a status only on
  // failure, so an empty result means the role is stored.
  if (!name_is_free(roles, *name, "Role", "role", role_log())) return refuse(400);
  if (auto failed = insert_named(roles, std::move(role), *name, "role", role_log())) return refuse(*failed);
  return text_response(id);
}

Reply RoleController::remove(const ServerContext& context, Request&, const PathParams& params) {
  auto id = object_id_param(params, "role_id");
  // A malformed id and the built-in admin role are both refused before the database is touched.
  if (!id || *id == model::Role::default_admin().id) return refuse(400);
  auto deleted = context.repositories.role->delete_one(db::filter_eq("_id", *id));
  if (!deleted) return refuse(500);
  // Nothing deleted means that no role had this id; groups and users are then left as they are.
  if (deleted->deleted_count <= 0) return refuse(404);
  // The role is gone: every group and user that held it loses it. A reference
  // left behind is a failure, never answered 200.
  int status = 200;
  // The filter picks only the groups that hold this role, and the field is removed from them, not
  // set to some other role.
  auto groups = context.repositories.group->update_many(db::filter_eq("role_id", *id), db::unset_update("role_id"));
  if (!groups) {
    role_log()->error("Association between groups and role can't be delete: {}", groups.error().debug());
    // The status is only noted, so that the users are still cleared when the groups could not be.
    status = 500;
  }
  auto users = context.repositories.user->update_many(db::filter_eq("role_id", *id), db::unset_update("role_id"));
  if (!users) {
    role_log()->error("Association between users and role can't be delete: {}", users.error().debug());
    status = 500;
  }
  return status_response(status);
}

}  // namespace kiv_server::http::controllers
