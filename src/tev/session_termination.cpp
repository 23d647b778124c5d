/*
 * Ends an open session and carries the news to its peers, either through a bound RPC interface or
 * as an HTTP request passed over the peer link. A caller first runs end_open_session where
 * blocking is allowed, then builds a PeerLink and SessionParties from the results and awaits one
 * of the tell functions. Those pick the peers from the target and hand each one to a single-peer
 * sender. The coroutines share no state: link and session data are passed by value, so they
 * outlive every suspension.
 */
#include "tev/session_termination.hpp"

#include <tuple>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/log.hpp"
#include "tev/kiv_client.hpp"

namespace kiv_server::tev {

namespace {

KIV_LOGGER(termination_log, "kiv_server::services::tev")

std::uint32_t chosen_peer(std::uint32_t client_tev_id, std::uint32_t server_tev_id, bool to_client) {
  return to_client ? client_tev_id : server_tev_id;
}

}  // namespace

// The request has no body: the empty line after the last header ends it.
std::string terminate_request_text(const model::Uuid& session_id) {
  return "POST /orvo/zem/peer/terminate HTTP/1.1\r\nKiv-Session-Id : " + session_id.to_string() +
         "\r\nKiv-Version : 2\r\n\r\n";
}

boost::asio::awaitable<std::int32_t> send_session_terminate(PeerLink link, std::uint32_t session_number,
                                                            std::uint32_t client_tev_id, std::uint32_t server_tev_id,
                                                            bool to_client) {
  const auto peer = chosen_peer(client_tev_id, server_tev_id, to_client);
  // The binding comes first because the call below needs the context it yields.
  auto binding = link.handle.bind_async(peer, link.kiv_client_iface_id, kNotifyTimeout);
  auto bound = co_await std::move(binding);
  if (!bound) {
    termination_log()->error("error while sending request to {} : {}", peer, bound.error().display());
    co_return kPeerBindFailed;
  }
  auto calling = kiv_client::session_terminate(link.handle, *bound, kiv_client::SessionTerminateArgs{session_number, 0});
  auto called = co_await std::move(calling);
  if (!called) {
    termination_log()->error("error while sending sessionterminate call request to {} : {}", peer, called.error().display());
    co_return kTerminateCallFailed;
  }
  co_return kPeerTold;
}

boost::asio::awaitable<bool> send_http_request(PeerLink link, SessionParties session, bool to_client) {
  const auto peer = chosen_peer(session.client_tev_id, session.server_tev_id, to_client);
  auto request = terminate_request_text(session.session_id);
  // Logged before the send, which moves the string away.
  termination_log()->debug("Sending http request to peer: {}", request);
  auto sending = link.handle.call_http_async(peer, std::move(request), kNotifyTimeout);
  auto answered = co_await std::move(sending);
  // has_value is tested first, as the error field can be read only when a reply exists. A reply
  // that carries any error but Success counts as no answer.
  co_return answered.has_value() && answered->error == tevrpc::TevRpcErrorCode::Success;
}

boost::asio::awaitable<std::int32_t> tell_peers_by_rpc(PeerLink link, SessionParties session, TerminateTarget target) {
  using namespace boost::asio::experimental::awaitable_operators;
  const auto n = session.session_number;
  const auto c = session.client_tev_id;
  const auto s = session.server_tev_id;
  switch (target) {
    case TerminateTarget::NoPeer:
      co_return kPeerTold;
    case TerminateTarget::Client:
    case TerminateTarget::Server: {
      // A single send can take the link itself; the Both case copies it, since two sends need one
      // each.
      auto one = send_session_terminate(std::move(link), n, c, s, target == TerminateTarget::Client);
      co_return co_await std::move(one);
    }
    case TerminateTarget::Both: {
      auto server_side = send_session_terminate(link, n, c, s, false);
      auto client_side = send_session_terminate(link, n, c, s, true);
      // The awaitable && runs both sends concurrently and resumes when both are done. It cancels
      // the other side only on an exception, and a failed send returns a code instead, so one
      // unreachable peer does not cut off the other.
      auto both = std::move(server_side) && std::move(client_side);
      auto [server_code, client_code] = co_await std::move(both);
      // Server 0 and client 1 give 1; server 10 and client 1 give 10, and the client's failure
      // then shows only in the log.
      co_return server_code != kPeerTold ? server_code : client_code;
    }
  }
  // Reached only by a value outside the enumerators, as each case returns.
  co_return kPeerTold;
}

boost::asio::awaitable<bool> tell_peers_by_http(PeerLink link, SessionParties session, TerminateTarget target) {
  using namespace boost::asio::experimental::awaitable_operators;
  // Logs a missing answer and passes the flag through. It reads session by reference, so session
  // is copied into the sends below, not moved.
  auto told = [&](bool to_client, bool answered) {
    if (!answered) {
      termination_log()->warn("Session {} ended, but peer {} did not answer the terminate request",
                  session.session_id.to_string(), to_client ? session.client_tev_id : session.server_tev_id);
    }
    return answered;
  };
  switch (target) {
    case TerminateTarget::NoPeer:
      co_return true;
    case TerminateTarget::Client:
    case TerminateTarget::Server: {
      const bool to_client = target == TerminateTarget::Client;
      auto sending = send_http_request(std::move(link), session, to_client);
      const bool answered = co_await std::move(sending);
      co_return told(to_client, answered);
    }
    case TerminateTarget::Both: {
      auto server_side = send_http_request(link, session, false);
      auto client_side = send_http_request(link, session, true);
      auto both = std::move(server_side) && std::move(client_side);
      auto [server_answered, client_answered] = co_await std::move(both);
      // Both results are stored before they are combined: joining the two calls directly with &&
      // would skip the client's warning whenever the server peer had failed.
      const bool server_ok = told(false, server_answered);
      const bool client_ok = told(true, client_answered);
      co_return server_ok && client_ok;
    }
  }
  co_return true;
}

PeerLink peer_link(const TevServer& server) { return PeerLink{server.handle(), server.kiv_client_iface_id()}; }

// The initializer is positional, and the number and both peer ids share one type, so a swapped
// order would compile and tell the wrong peer.
SessionParties parties_of(const TevSession& session) {
  return SessionParties{session.session_id, session.session_number, session.client_tev_id, session.server_tev_id};
}

// Lookup and removal are separate steps. If another thread removes the entry in between,
// end_session still reports success, so a returned session does not prove that this call removed
// it.
base::Result<TevSession, EndFailure> end_open_session(const TevServer& server, const model::Uuid& session_id) {
  auto session = server.find_session_by_id(session_id);
  if (!session) return base::Unexpected(EndFailure::SessionNotFound);
  // True marks a graceful end, which makes end_session log the duration and record it in the
  // metric.
  auto ended = server.end_session(*session, true);
  if (!ended) return base::Unexpected(EndFailure::OperationFailed);
  // This copy was taken before the removal, so the caller still has the peer ids it needs for
  // telling them.
  return std::move(*session);
}

}  // namespace kiv_server::tev
