#pragma once
// Telling the peers of a session that it has ended: through their KivClient
// interface (sessions opened with the SessionInitiate procedure) or with a
// terminate request over HTTP (sessions opened through the REST API). The
// session is always ended before any peer is told; these functions only tell.
//
// Every wait is bounded: 5 s for a bind and for an HTTP exchange, 10 s for the
// SessionTerminate call. Failures are logged (target
// kiv_server::services::tev) and reported as termination codes or false;
// nothing here fails otherwise.
//
// Thread-safety: the functions take their own copies of the peer handle and
// may run on any executor, the main runtime's or a private one.

#include <chrono>
#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "model/field_types.hpp"
#include "tev/tev_server.hpp"
#include "tev/tev_session.hpp"
#include "tevrpc/peer.hpp"

namespace kiv_server::tev {

// Which peers of a session to tell.
enum class TerminateTarget : std::uint8_t { NoPeer = 0, Client = 1, Server = 2, Both = 3 };

// Termination codes, one per peer told.
inline constexpr std::int32_t kPeerTold = 0;           // bound, and its SessionTerminate answered (or nobody to tell)
inline constexpr std::int32_t kTerminateCallFailed = 1;  // the SessionTerminate call failed
inline constexpr std::int32_t kPeerBindFailed = 10;      // binding the peer's KivClient interface failed

inline constexpr std::chrono::seconds kNotifyTimeout{5};

// What telling needs of the server's own peer.
struct PeerLink {
  tevrpc::TevRpcPeerHandle handle;
  std::uint16_t kiv_client_iface_id = 0;  // the KivClient interface as registered on the peer
};

// The parts of an open session that telling its peers needs.
struct SessionParties {
  model::Uuid session_id;
  std::uint32_t session_number = 0;
  std::uint32_t client_tev_id = 0;  // the peer that initiated the session
  std::uint32_t server_tev_id = 0;  // the peer that was asked
};

// "POST /orvo/zem/peer/terminate HTTP/1.1\r\nKiv-Session-Id : <id>\r\nKiv-Version : 2\r\n\r\n"
std::string terminate_request_text(const model::Uuid& session_id);

// Binds the peer's KivClient interface and calls its SessionTerminate with
// (session_number, 0). kPeerBindFailed when the bind fails, kTerminateCallFailed
// when the call fails or its result cannot be read (each logged at Error
// level), else kPeerTold; the code the peer answered is not examined.
boost::asio::awaitable<std::int32_t> send_session_terminate(PeerLink link, std::uint32_t session_number,
                                                            std::uint32_t client_tev_id, std::uint32_t server_tev_id,
                                                            bool to_client);

// Sends the terminate request to one peer of the session; true when the peer
// answered within 5 s (what it answered is not examined), false on a time-out
// or when the router reports a failure (the peer is gone). Logs the request at
// Debug.
boost::asio::awaitable<bool> send_http_request(PeerLink link, SessionParties session, bool to_client);

// Tells the target peers through KivClient. With Both the server peer is asked
// first and both are told at once; the code is the server peer's when it is
// not kPeerTold, else the client peer's. NoPeer gives kPeerTold at once.
boost::asio::awaitable<std::int32_t> tell_peers_by_rpc(PeerLink link, SessionParties session, TerminateTarget target);

// Tells the target peers with the terminate request; true when every peer told
// answered. A peer that did not is logged at Warn level.
boost::asio::awaitable<bool> tell_peers_by_http(PeerLink link, SessionParties session, TerminateTarget target);

// Why a session could not be ended.
enum class EndFailure { SessionNotFound, OperationFailed };

// The server's link for telling, and the parts of a session telling needs.
PeerLink peer_link(const TevServer& server);
SessionParties parties_of(const TevSession& session);

// Finds the open session `session_id` and ends it gracefully. Blocks on the
// database: call it on the blocking pool or a thread that may block. A failure
// to end it is OperationFailed (the entry is gone from the table all the same).
base::Result<TevSession, EndFailure> end_open_session(const TevServer& server, const model::Uuid& session_id);

// The KivServer procedure SessionTerminate: peer `caller_tev_id` ends the
// session numbered `session_number`. Answers 0 when no such session is open
// (Warn "No session found to terminate"); 1 when the caller takes no part in
// the session (refused, Warn) or the session could not be ended (Error
// "terminate_session failed"); otherwise ends it, tells the other peer through
// its KivClient interface and answers 0, also when that peer could not be told
// (which is logged).
boost::asio::awaitable<std::int32_t> session_terminate_procedure(TevServer server, std::uint32_t caller_tev_id,
                                                                 std::uint32_t session_number);

}  // namespace kiv_server::tev
