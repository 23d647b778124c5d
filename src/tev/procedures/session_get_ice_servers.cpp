// SessionGetIceServers: the ICE servers a peer uses for its sessions: the
// configured provider's list, else the public list; always code 0.

#include "tev/ice_procedure.hpp"
#include "tev/procedure_slots.hpp"
#include "tev/tev_server.hpp"

namespace kiv_server::tev {

boost::asio::awaitable<IceServersAnswer> session_get_ice_servers(TevServer server, std::uint32_t /*caller_id*/,
                                                                 std::uint32_t /*unused*/) {
  auto op = ice_servers_document(server.context());
  auto document = co_await std::move(op);
  co_return IceServersAnswer{0, std::move(document)};
}

}  // namespace kiv_server::tev
