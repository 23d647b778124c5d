// SessionTerminate: a peer asks to end a session it knows the number of.
// Not served in this build yet: the procedure answers [1].

#include "tev/procedure_slots.hpp"
#include "tev/tev_server.hpp"

namespace kiv_server::tev {

boost::asio::awaitable<std::int32_t> session_terminate(TevServer /*server*/, std::uint32_t /*caller_id*/,
                                                       std::uint32_t /*session_number*/, std::int32_t /*unused*/) {
  co_return 1;
}

}  // namespace kiv_server::tev
