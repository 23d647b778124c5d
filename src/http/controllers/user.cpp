/*
 * Keeps two stores in step for the user routes: the accounts at the identity service, reached
 * through morsk_client, and the records of the user collection. Handlers that write both call the
 * identity service first and touch the collection only once that call has succeeded, so a refusal
 * there leaves the collection as it was. Small helpers read the route's user or the body and give
 * nothing on failure, which the handlers turn into 400. The handlers are static and share no state
 * but the ServerContext that register_routes places behind one pointer.
 */
#include "http/controllers/user.hpp"

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/log.hpp"
#include "base/quoted.hpp"
#include "base/utf8.hpp"
#include "db/queries.hpp"
#include "db/repository.hpp"
#include "http/controllers/admin_routes.hpp"
#include "http/query.hpp"
#include "http/request_helpers.hpp"
#include "model/account.hpp"
#include "services/service_cell.hpp"

namespace kiv_server::http::controllers {

namespace {

KIV_LOGGER(user_log, "kiv_server::http::controllers::user")

// Why a body is not an account record, without any of its text: the body may
// hold a password, and the reader's messages can quote what they met.
std::string parse_failure(const json::Error& e) {
  std::string_view what = "malformed JSON";
  switch (e.kind()) {
    case json::Error::Kind::Syntax:
    case json::Error::Kind::TrailingCharacters:
    case json::Error::Kind::TrailingComma: break;
    case json::Error::Kind::Eof: what = "end of input"; break;
    case json::Error::Kind::NestingLimit: what = "nesting limit reached"; break;
    case json::Error::Kind::InvalidType: what = "invalid type"; break;
    case json::Error::Kind::InvalidValue: what = "invalid value"; break;
    case json::Error::Kind::InvalidLength: what = "invalid length"; break;
    case json::Error::Kind::MissingField: what = "missing field"; break;
    case json::Error::Kind::DuplicateField: what = "duplicate field"; break;
    case json::Error::Kind::UnknownField: what = "unknown field"; break;
    case json::Error::Kind::UnknownVariant: what = "unknown variant"; break;
  }
  return fmt::format("{} at line {} column {}", what, e.line(), e.column());
}

// The answer once the user's role was written: 200, else 400 (or 500 when
// the write may have been done all the same).
template <class Written>
Reply role_written(const Written& written) {
  if (!written) return refuse(write_failure_status(written.error(), 400));
  return status_response(200);
}

// A user without a provider is managed here. The handlers that change an account or its password,
// or delete it, refuse other users with 400; set_role does not ask, so directory users can be
// given roles.
bool is_local(const model::User& user) { return user.provider == model::Provider::None; }

// The user the route's "user_id" names, deleted or not; nothing (and nothing
// logged) for a malformed id, a failed lookup or no such user.
std::optional<model::User> path_user(const ServerContext& context, const PathParams& params) {
  auto id = object_id_param(params, "user_id");
  if (!id) return std::nullopt;
  auto found = context.repositories.user->find_one(db::filter_eq("_id", *id));
  // The first test catches a failed lookup, the second a lookup that found nobody. Callers cannot
  // tell the two apart and answer 400 for both.
  if (!found || !*found) return std::nullopt;
  return std::move(**found);
}

// An account record from a body that is UTF-8 text; nothing (logged without
// the text when `log_failure`) otherwise.
std::optional<model::AccountUser> account_body(const Request& request, bool log_failure) {
  // A body that is not UTF-8 ends here without a log line, whatever `log_failure` says; only the
  // failures of the JSON check and the parser reach the log below.
  if (!base::is_utf8(request.body, base::Utf8Nul::AllowedAlsoAsC080)) return std::nullopt;
  // The lambda gives the JSON check and the parser one result type, so the error of whichever
  // fails first is handled in a single place. The parser never sees a body that the check refused.
  auto account = [&]() -> json::Result<model::AccountUser> {
    if (auto checked = check_json_body(request.body); !checked) return base::Unexpected(std::move(checked).error());
    return model::AccountUser::from_json(request.body);
  }();
  if (!account) {
    if (log_failure) user_log()->error("{}", parse_failure(account.error()));
    return std::nullopt;
  }
  return std::move(*account);
}

}  // namespace

// The context is moved into one shared constant object, so the eight routes hold a pointer to the
// same copy. The routes that need nothing but the database are marked Work::Database; those that
// call the identity service or run a synchronisation keep the default of context_route.
Controller UserController::register_routes(ServerContext context, Guard guard) {
  auto shared = std::make_shared<const ServerContext>(std::move(context));
  std::vector<Route> routes;
  routes.push_back(context_route("GET", "/", guard, shared, &list, Work::Database));
  routes.push_back(context_route("GET", "/<user_id>", guard, shared, &get, Work::Database));
  routes.push_back(context_route("POST", "/", guard, shared, &create));
  routes.push_back(context_route("POST", "/sync", guard, shared, &synchronize));
  routes.push_back(context_route("PUT", "/<user_id>/password", guard, shared, &update_password));
  routes.push_back(context_route("PUT", "/", guard, shared, &update));
  routes.push_back(context_route("DELETE", "/<user_id>", guard, shared, &remove));
  routes.push_back(context_route("PUT", "/<user_id>/role", guard, shared, &set_role, Work::Database));
  return Controller("/user", std::move(routes));
}

Reply UserController::list(const ServerContext& context, Request& request, const PathParams&) {
  const auto query = parse_query(request.query());
  auto options = list_options(query);
  // Options that cannot be read from the query refuse the request before the database is asked.
  if (!options) return refuse(400);
  std::optional<std::string> username;
  if (auto it = query.find("username"); it != query.end()) username = it->second;
  auto status = query.find("status");
  auto deleted = db::DeletedUsers::Excluded;
  // The status is compared without regard to case, and a value other than the two known ones is
  // not an error: "DELETED" lists only deleted users, "All" lists both sorts, while "active" or no
  // status at all leaves deleted users out.
  if (status != query.end() && base::iequals_ascii(status->second, "deleted")) {
    deleted = db::DeletedUsers::Only;
  } else if (status != query.end() && base::iequals_ascii(status->second, "all")) {
    deleted = db::DeletedUsers::Included;
  }
  auto users = context.repositories.user->find(db::users_filter(username, deleted), std::move(*options));
  if (!users) {
    return refuse(500, user_log(), Level::err, fmt::format("Can't get users from DB: {}", users.error().debug()));
  }
  return json_response(model::to_json_array(*users));
}

Reply UserController::get(const ServerContext& context, Request&, const PathParams& params) {
  return get_by_id(*context.repositories.user, params, "user_id");
}

// Runs in a fixed order: read the body, build the record, look for the username, create the
// account at the identity service, insert the record. The build step settles the id before either
// store is touched, so the same id can be given to both.
Reply UserController::create(const ServerContext& context, Request& request, const PathParams&) {
  auto account = account_body(request, true);
  if (!account) return refuse(400);
  auto built = model::User::build(*account);
  if (!built) return refuse(400);
  const auto& users = *context.repositories.user;
  // The username and the id are copied out because the insert moves the record away, and the undo
  // after a duplicate key still needs the id.
  const std::string username = built->username;
  const model::ObjectId id = built->id;
  const auto taken = fmt::format("User can't be created. Username {} already exists.", base::printable(username));
  // This lookup refuses a taken name before anything is created at the identity service. It cannot
  // settle a race between two requests for the same name; the duplicate key error of the insert
  // does that.
  auto clash = users.find_one(db::username_filter(username));
  if (!clash) {
    return refuse(400, user_log(), Level::err, fmt::format("DB error : Get user failed: {}", clash.error().debug()));
  }
  if (*clash) return refuse(400, user_log(), Level::err, taken);
  auto morsk_id = context.morsk_client.create_user(id, *account);
  if (!morsk_id) {
    return refuse(write_failure_status(morsk_id.error(), 400), user_log(), Level::err,
                  fmt::format("User can't be created in morsk: {}", morsk_id.error().display()));
  }
  auto inserted = users.insert(std::move(*built));
  if (!inserted && inserted.error().kind() == db::RepositoryError::Kind::DuplicateKeyError) {
    // A concurrent creation stored the username first. This user is never
    // stored, so its account at the identity service goes too.
    user_log()->error("{}", taken);
    // A failed undo is only logged. The answer stays 400 either way, because the username is
    // taken.
    if (auto undone = context.morsk_client.delete_user(id.to_hex()); !undone) {
      user_log()->error("User can't be deleted from morsk: {}", undone.error().display());
    }
    return refuse(400);
  }
  if (!inserted) {
    // A write whose outcome is unknown may have stored the user: never
    // answered 400, and its account at the identity service stays.
    return refuse(write_failure_status(inserted.error(), 400), user_log(), Level::err,
                  fmt::format("User can't be created in kiv-server: {}", inserted.error().debug()));
  }
  // The body is the text the identity service returned for the new account.
  return text_response(std::move(*morsk_id));
}

Reply UserController::synchronize(const ServerContext&, Request&, const PathParams&) {
  // The lambda's result is handed back through read, so the answer is sent only after the
  // synchronisation has ended, and 200 means that it reported no error.
  auto synchronized = services::service_cell().read(
      [](const services::Services& services) { return services.account_service.synchronize_users(); });
  if (!synchronized) {
    return refuse(500, user_log(), Level::err,
                  fmt::format("Users synchronization failed: {}", synchronized.error().debug()));
  }
  return status_response(200);
}

// Writes the new password to the identity service alone; the user collection is read to find the
// user and to check that it is local, and is not changed.
Reply UserController::update_password(const ServerContext& context, Request& request, const PathParams& params) {
  auto user = path_user(context, params);
  if (!user || !is_local(*user)) return refuse(400);
  auto body = parse_json_body(request.body);
  if (!body) return refuse(400);
  auto password = string_member(*body, "password");
  if (!password) return refuse(400);
  // The lookup above succeeded, so "user_id" is present in the parameters and is a well-formed id;
  // at() cannot throw here.
  auto updated = context.morsk_client.update_user_password(params.at("user_id"), *password);
  if (!updated) {
    return refuse(write_failure_status(updated.error(), 400), user_log(), Level::err,
                  fmt::format("Password can't be updated on morsk: {}", updated.error().display()));
  }
  return status_response(200);
}

// The user is named by the "user_id" member of the body, since this route captures no parameter.
// An unreadable body is refused without a log line.
Reply UserController::update(const ServerContext& context, Request& request, const PathParams&) {
  auto account = account_body(request, false);
  if (!account || !account->user_id) return refuse(400);
  auto id = model::ObjectId::from_hex(*account->user_id);
  if (!id) return refuse(400);
  const auto& users = *context.repositories.user;
  auto found = users.find_one(db::filter_eq("_id", *id));
  // The order of the tests matters: the record may be dereferenced only after the lookup is known
  // to have succeeded and to have found one.
  if (!found || !*found || !is_local(**found)) return refuse(400);
  auto updated = context.morsk_client.update_user(*account->user_id, *account);
  if (!updated) {
    return refuse(write_failure_status(updated.error(), 400), user_log(), Level::err,
                  fmt::format("User can't be updated in morsk: {}", updated.error().display()));
  }
  // Only the members the body carries are written: a whole stored user
  // written back would undo what another request changed since it was read.
  auto update = db::user_profile_update(*account);
  // A body may carry nothing that the collection keeps. The identity service has been updated by
  // then, and the collection write is skipped.
  if (!bson_empty(update.get())) {
    if (auto updated = users.update_one(db::filter_eq("_id", *id), std::move(update)); !updated) {
      return refuse(write_failure_status(updated.error(), 400));
    }
  }
  return text_response(*account->user_id);
}

// Deletes the account at the identity service but keeps the record, marked with the time of
// deletion. A refusal by the identity service returns before the mark is written, so the user
// stays undeleted in the collection.
Reply UserController::remove(const ServerContext& context, Request&, const PathParams& params) {
  auto user = path_user(context, params);
  if (!user || !is_local(*user)) return refuse(400);
  auto deleted = context.morsk_client.delete_user(params.at("user_id"));
  if (!deleted) {
    return refuse(write_failure_status(deleted.error(), 400), user_log(), Level::err,
                  fmt::format("User can't be deleted from morsk: {}", deleted.error().display()));
  }
  auto marked = context.repositories.user->update_one(db::filter_eq("_id", user->id),
                                                      db::deletion_update(model::now_datetime()));
  if (!marked) {
    return refuse(write_failure_status(marked.error(), 400), user_log(), Level::err,
                  fmt::format("User can't be updated to specify deleted time: {}", marked.error().debug()));
  }
  return status_response(200);
}

Reply UserController::set_role(const ServerContext& context, Request& request, const PathParams& params) {
  auto user = path_user(context, params);
  if (!user) return refuse(400);
  const auto& users = *context.repositories.user;
  // An empty body takes the role away; any other body that is not JSON changes nothing.
  if (request.body.empty()) {
    // The member is removed from the record, not set to an empty value.
    return role_written(users.update_one(db::filter_eq("_id", user->id), db::unset_update("role_id")));
  }
  auto body = parse_json_body(request.body);
  if (!body) return refuse(400);
  // One of the two members must be a string, or the request is refused before the role collection
  // is asked.
  if (!string_member(*body, "role_id") && !string_member(*body, "role_name")) return refuse(400);
  auto role = find_named_role(*context.repositories.role, *body, user_log());
  if (!role) return refuse(400, user_log(), Level::err, "Role could not be found in DB");
  // The id written is that of the role found in the collection, not the text of the body, so a
  // role given by name is also stored by its id.
  return role_written(users.update_one(db::filter_eq("_id", user->id), db::set_update("role_id", role->id)));
}

}  // namespace kiv_server::http::controllers
