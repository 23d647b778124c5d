// SessionTerminate: a peer asks to end a session it takes part in.

#include <cassert>

#include "tev/kiv_server_interface.hpp"
#include "tev/procedures/log.hpp"
#include "tev/procedures/procedures.hpp"
#include "tev/session_termination.hpp"
#include "tev/tev_server.hpp"

namespace kiv_server::tev::procedures {

boost::asio::awaitable<std::string> session_terminate(TevServer server, std::uint32_t caller_id,
                                                      std::uint32_t session_number, std::int32_t /*unused*/) {
  const auto& log = interfaces_log();
  auto session = server.find_session(session_number);
  if (!session) {
    log->warn("No session found to terminate");
    co_return encode_code_result(kSuccess);
  }
  if (caller_id != session->client_tev_id && caller_id != session->server_tev_id) {
    log->warn("Peer {} may not terminate session {}: it takes no part in it", caller_id,
              session->session_id.to_string());
    co_return encode_code_result(kFailed);
  }
  // The peer on the other side is told.
  const auto target = caller_id == session->client_tev_id ? TerminateTarget::Server : TerminateTarget::Client;
  auto ending = [server, id = session->session_id] { return end_open_session(server, id); };
  assert(server.context().blocking_pool && "the context's blocking pool is set");
  auto hop = server.in_database_turn(caller_id, std::move(ending));
  auto ended = co_await std::move(hop);
  if (!ended) {
    if (ended.error() == EndFailure::SessionNotFound) {
      log->warn("No session found to terminate");
      co_return encode_code_result(kSuccess);
    }
    log->error("terminate_session failed");
    co_return encode_code_result(kFailed);
  }
  auto telling = tell_peers_by_rpc(peer_link(server), parties_of(*ended), target);
  // The session has ended: a peer that could not be told was logged and does
  // not change the answer.
  (void)co_await std::move(telling);
  co_return encode_code_result(kSuccess);
}

}  // namespace kiv_server::tev::procedures
