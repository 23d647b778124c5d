/*
 * Decides whether a request may go on to an administrator route. validate() tries its grounds in a
 * fixed order: a peer's request is settled by the constructor flag alone, then the request's user
 * is looked up with its roles, and last the bearer credential is compared with the configured key.
 * The roles of a found user are final, so the header is read only when no user record could be
 * judged.
 */
#include "http/admin_guard.hpp"

#include "auth/authorization.hpp"
#include "base/ascii.hpp"
#include "db/repository.hpp"

namespace kiv_server::http {

bool is_admin_role(const model::Role& role) { return role.name == "admin"; }

AdminGuard::AdminGuard(ServerContext context, bool admits_peers)
    : context_(std::make_shared<const ServerContext>(std::move(context))), admits_peers_(admits_peers) {}

Flow AdminGuard::validate(Request& request, Response& response) const {
  if (request.peer) {
    if (admits_peers_) return Flow::Continue;
    response.status = 401;
    return Flow::Stop;
  }
  if (request.user) {
    if (auto oid = model::ObjectId::from_hex(request.user->id)) {
      // A malformed id, a failed lookup and a missing record all fall through to the key check
      // below.
      auto found = context_->repositories.user->find_one(db::filter_eq("_id", *oid));
      if (found && *found) {
        for (const auto& role : context_->repositories.find_user_roles(**found)) {
          if (is_admin_role(role)) return Flow::Continue;
        }
        response.status = 403;
        return Flow::Stop;
      }
    }
  }
  auto header = request.headers.get("Authorization");
  if (header && base::is_visible_ascii(*header)) {
    auto parsed = auth::Authorization::parse(*header);
    if (parsed && parsed->scheme == auth::Authorization::Scheme::Bearer &&
        auth::api_key_matches(context_->config.api_key, parsed->credentials)) {
      return Flow::Continue;
    }
  }
  response.status = 401;
  return Flow::Stop;
}

Guard AdminGuard::as_guard() const {
  // The lambda holds a copy of the guard, so it may outlive this object.
  return [guard = *this](Request& request, Response& response) { return guard.validate(request, response); };
}

}  // namespace kiv_server::http
