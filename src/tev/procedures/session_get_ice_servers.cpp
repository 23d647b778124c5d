// SessionGetIceServers: the ICE servers a peer uses for its sessions.
// Not served in this build yet: the procedure answers [1, ""].

#include "tev/procedure_slots.hpp"
#include "tev/tev_server.hpp"

namespace kiv_server::tev {

boost::asio::awaitable<IceServersAnswer> session_get_ice_servers(TevServer /*server*/, std::uint32_t /*caller_id*/,
                                                                 std::uint32_t /*unused*/) {
  co_return IceServersAnswer{1, {}};
}

}  // namespace kiv_server::tev
