// SessionTerminate: a peer asks to end a session it takes part in.

#include "tev/procedure_slots.hpp"
#include "tev/session_termination.hpp"
#include "tev/tev_server.hpp"

namespace kiv_server::tev {

boost::asio::awaitable<std::int32_t> session_terminate(TevServer server, std::uint32_t caller_id,
                                                       std::uint32_t session_number, std::int32_t /*unused*/) {
  auto procedure = session_terminate_procedure(std::move(server), caller_id, session_number);
  co_return co_await std::move(procedure);
}

}  // namespace kiv_server::tev
