/*
 * Answers the health route by pinging the database through the context's pool; a missing pool
 * counts as unreachable.
 */
#include "http/health_check.hpp"

#include "db/pool.hpp"

namespace kiv_server::http {

Response health_check(const ServerContext& context) {
  if (context.repositories.pool && db::ping_database(*context.repositories.pool)) {
    return Response{200, {}, "I'm here and I'm alive, that's enough"};
  }
  return Response{503, {}, {}};
}

}  // namespace kiv_server::http
