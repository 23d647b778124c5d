#pragma once
// AdminGuard: runs before the administrator routes. A request passes when the
// authenticated user (set by the authentication middleware) holds the role
// "admin", directly or through a group, or when it carries the configured API
// key as a bearer credential (compared in constant time). A found user without
// that role gets 403; anything else 401. A deleted user has no roles.
// Requests bridged from a peer pass only routes made for peers.
//
// Thread-safety: immutable; validate() blocks on the database (REST handler pool).

#include "http/app.hpp"
#include "model/group.hpp"
#include "server_context.hpp"

namespace kiv_server::http {

bool is_admin_role(const model::Role& role);

class AdminGuard {
 public:
  explicit AdminGuard(ServerContext context, bool admits_peers = false);

  Flow validate(Request& request, Response& response) const;
  // The guard as a route guard (shares this guard's context).
  Guard as_guard() const;

 private:
  std::shared_ptr<const ServerContext> context_;
  bool admits_peers_;
};

}  // namespace kiv_server::http
