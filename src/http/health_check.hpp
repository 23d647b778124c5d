#pragma once
// The health route's answer: whether the server can reach its database.
//
// Thread-safety: any number of requests at once; blocks on a database ping
// (a Database request: see RequestRunner).

#include "http/message.hpp"
#include "server_context.hpp"

namespace kiv_server::http {

// GET /health/: 200 "I'm here and I'm alive, that's enough" while the
// database answers a ping, 503 with no body otherwise.
Response health_check(const ServerContext& context);

}  // namespace kiv_server::http
