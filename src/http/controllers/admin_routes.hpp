#pragma once
// What the administrators' record controllers (users, roles, groups,
// connections) share: their routes bound to a context, and the reading of
// their requests: the JSON body, text members, ObjectId route parameters, the
// paging of list routes and the role a body names; and the steps the role and
// group routes take alike.
//
// Thread-safety: plain functions; the role lookup blocks on the database.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/quoted.hpp"
#include "db/repository.hpp"
#include "db/role_repository.hpp"
#include "http/app.hpp"
#include "http/query.hpp"
#include "http/request_helpers.hpp"
#include "model/group.hpp"
#include "morsk/error.hpp"
#include "server_context.hpp"

namespace kiv_server::http::controllers {

// A handler that reads the controller's context and the route's captures.
using ContextHandler = Reply (*)(const ServerContext& context, Request& request, const PathParams& params);

// A route running `guard`, then `handler` with the shared `context`; `work`
// is what the guard and the handler wait on.
Route context_route(std::string method, std::string_view path, Guard guard,
                    std::shared_ptr<const ServerContext> context, ContextHandler handler, Work work = Work::Blocking);

// The member `name` of `value` when `value` is an object holding it as a JSON
// string; any other type counts as absent.
std::optional<std::string> string_member(const nlohmann::json& value, std::string_view name);

// The route capture `name` parsed as ObjectId text; nothing when it is missing
// or malformed.
std::optional<model::ObjectId> object_id_param(const PathParams& params, std::string_view name);

// The find options of a list route from its query ("step", "page"); nothing
// for a negative step, or when the page would give a negative skip or one
// past 32 bits.
std::optional<db::FindOptions> list_options(const std::map<std::string, std::string>& query);

// The role that a body names: its "role_id" text when present (a text that is
// not ObjectId text names no role; "role_name" is then not looked at), else
// its "role_name" text. Call it only when one of the two is present. No role,
// or a failed lookup, logs "Role does not exist in DB" on `log`.
std::optional<model::Role> find_named_role(const db::RoleRepository& roles, const nlohmann::json& body,
                                           const base::LoggerPtr& log);

// A list of the records of `repo`, only those with the query's "name" when it
// has one, paged by the query. 400 for a page out of range; 500, logged as
// `failure_named` or `failure_all` followed by the error, when the query fails.
template <class Repo>
Reply list_by_name(const Repo& repo, const Request& request, const base::LoggerPtr& log,
                   std::string_view failure_named, std::string_view failure_all) {
  const auto query = parse_query(request.query());
  auto options = list_options(query);
  if (!options) return refuse(400);
  auto name = query.find("name");
  auto found = name != query.end() ? repo.find(db::filter_eq("name", name->second), std::move(*options))
                                   : repo.find_all(std::move(*options));
  if (!found) {
    return refuse(500, log, Level::err,
                  fmt::format("{}{}", name != query.end() ? failure_named : failure_all, found.error().debug()));
  }
  return json_response(model::to_json_array(*found));
}

// The record of `repo` that the route capture `param` names, as JSON; 400
// (nothing logged) for a malformed id, a failed lookup or no record.
template <class Repo>
Reply get_by_id(const Repo& repo, const PathParams& params, std::string_view param) {
  auto id = object_id_param(params, param);
  if (!id) return refuse(400);
  auto found = repo.find_one(db::filter_eq("_id", *id));
  if (!found || !*found) return refuse(400);
  return json_response(model::to_json(**found));
}

// Logs "<name> <noun> is already in DB".
void log_name_taken(const std::string& name, std::string_view noun, const base::LoggerPtr& log);

// Whether no record of `repo` is named `name`. Otherwise logs
// "<title> can't be found in DB: <error>" or "<name> <noun> is already in DB".
template <class Repo>
bool name_is_free(const Repo& repo, const std::string& name, std::string_view title, std::string_view noun,
                  const base::LoggerPtr& log) {
  auto existing = repo.find_one(db::filter_eq("name", name));
  if (!existing) {
    log->error("{} can't be found in DB: {}", title, existing.error().debug());
    return false;
  }
  if (*existing) {
    log_name_taken(name, noun, log);
    return false;
  }
  return true;
}

// The status of a route whose write failed with `error`: `status`, what the
// route answers for a write not done, or 500 when the write may have been
// done all the same (its outcome is unknown): a refusal would tell the
// client that nothing was stored.
inline int write_failure_status(const db::RepositoryError& error, int status) {
  return error.outcome_unknown() ? 500 : status;
}
// The same for a write asked of the identity service.
inline int write_failure_status(const morsk::MorskError& error, int status) {
  return error.outcome_unknown() ? 500 : status;
}

// Stores `record` named `name`: nothing once stored, else the status to
// answer (400, or 500 when the write may have been done all the same). A
// record of that name stored meanwhile (the unique index refused this one)
// logs "<name> <noun> is already in DB", as name_is_free does; any other
// failure "<name> <noun> can't be inserted in DB: <error>".
template <class Repo, class R>
std::optional<int> insert_named(const Repo& repo, R record, const std::string& name, std::string_view noun,
                                const base::LoggerPtr& log) {
  auto inserted = repo.insert(std::move(record));
  if (inserted) return std::nullopt;
  if (inserted.error().kind() == db::RepositoryError::Kind::DuplicateKeyError) {
    log_name_taken(name, noun, log);
  } else {
    log->error("{} {} can't be inserted in DB: {}", base::printable(name), noun, inserted.error().debug());
  }
  return write_failure_status(inserted.error(), 400);
}

// The record of `repo` with `id`; a failed lookup logs
// "<title> could not be found in DB: <error>", no record "<title> does not exist in DB".
template <class Repo>
auto find_existing(const Repo& repo, const model::ObjectId& id, std::string_view title, const base::LoggerPtr& log) {
  auto found = repo.find_one(db::filter_eq("_id", id));
  std::remove_cvref_t<decltype(*found)> out;
  if (!found) {
    log->error("{} could not be found in DB: {}", title, found.error().debug());
  } else if (!*found) {
    log->error("{} does not exist in DB", title);
  } else {
    out = std::move(*found);
  }
  return out;
}

}  // namespace kiv_server::http::controllers
