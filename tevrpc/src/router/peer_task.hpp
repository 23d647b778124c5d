#pragma once
// The task of one accepted connection: admission, registration, message loop
// and removal. Its failures are logged at trace level and end the connection.

#include "router/connection.hpp"
#include "router/router_shared.hpp"

namespace tevrpc {

// `designated`: a connection of the host's own (InProcessConnector).
net::awaitable<void> run_connection(SharedPtr router, AcceptedConnection conn, bool designated = false);

}  // namespace tevrpc
