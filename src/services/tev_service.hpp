#pragma once
// TevService: the door through which code outside the server's own RPC peer
// (the REST session routes) reaches the RPC network: it finds the open
// sessions of the session table, ends a session and tells its peers, and
// resolves a peer's Kiv id to its tev id. It is an optional copy of the
// server's own TevServer, held in the service cell: empty until the server
// start stores it, and then the same for the life of the process.
//
// Not initialised: the lookups find nothing, the terminate operations answer
// SessionNotFound and resolve_sync answers NotInitialized.
//
// Ending always comes before telling: once a terminate operation has found
// and ended the session, it reports success even when a peer could not be
// told (that failure is logged), so a caller never mistakes an ended session
// for a live one.
//
// Thread-safety: a TevService is a value; copies share the server's peer. The
// lookups never block. terminate_session is awaited on a runtime. The *_sync
// operations block the calling thread (database work, then bounded RPC waits
// that run on the peer's runtime: at most 5 s for a bind or an HTTP exchange,
// 10 s for a SessionTerminate call): call them from the blocking pool, never
// from a runtime thread.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "model/field_types.hpp"
#include "tev/session_termination.hpp"
#include "tev/tev_server.hpp"
#include "tev/tev_session.hpp"
#include "tevrpc/error.hpp"

namespace kiv_server::services {

using tev::TerminateTarget;

class TevServiceError {
 public:
  enum class Kind { NotInitialized, SessionNotFound, TevRpcError, OperationFailed };

  static TevServiceError not_initialized() { return TevServiceError(Kind::NotInitialized); }
  static TevServiceError session_not_found() { return TevServiceError(Kind::SessionNotFound); }
  static TevServiceError operation_failed() { return TevServiceError(Kind::OperationFailed); }
  static TevServiceError rpc(tevrpc::TevRpcError error) { return TevServiceError(Kind::TevRpcError, std::move(error)); }

  Kind kind() const { return kind_; }
  // The carried error of TevRpcError.
  const std::optional<tevrpc::TevRpcError>& rpc_error() const { return rpc_error_; }
  // "Tev service is not initialized", "Session not found",
  // "TevRpc error occurred <display>", "Operation failed".
  std::string display() const;
  // "NotInitialized", "SessionNotFound", "TevRpcError(<debug>)", "OperationFailed".
  std::string debug() const;

 private:
  explicit TevServiceError(Kind kind, std::optional<tevrpc::TevRpcError> rpc_error = std::nullopt)
      : kind_(kind), rpc_error_(std::move(rpc_error)) {}
  Kind kind_;
  std::optional<tevrpc::TevRpcError> rpc_error_;
};

struct TevService {
  std::optional<tev::TevServer> tev_server;

  // A copy of the held TevServer, or NotInitialized.
  base::Result<tev::TevServer, TevServiceError> server() const;

  // A copy of the open session with that id or that session number.
  std::optional<tev::TevSession> find_session_by_id(const model::Uuid& session_id) const;
  std::optional<tev::TevSession> find_session(std::uint32_t session_number) const;

  // Ends the open session (on the blocking pool) and tells the target peers
  // through their KivClient interface. Completes with the termination code
  // (tev::kPeerTold, kTerminateCallFailed, kPeerBindFailed; for Both the
  // server peer's when not kPeerTold, else the client peer's), or
  // SessionNotFound / OperationFailed (the session could not be ended; no
  // peer is told).
  boost::asio::awaitable<base::Result<std::int32_t, TevServiceError>> terminate_session(
      const model::Uuid& session_id, TerminateTarget target) const;

  // Blocking: ends the session and tells the target peers through KivClient.
  // Success once the session is ended, whatever the peers did.
  base::Result<void, TevServiceError> terminate_session_sync(const model::Uuid& session_id,
                                                             TerminateTarget target) const;
  // Blocking: ends the session and tells the target peers with a terminate
  // request over HTTP. Success once the session is ended; a peer that did not
  // answer within 5 s is logged.
  base::Result<void, TevServiceError> terminate_session_by_http_sync(const model::Uuid& session_id,
                                                                     TerminateTarget target) const;

  // Blocking: the tev id of the peer identified as `kiv_id`, or
  // NotInitialized, or TevRpcError (unknown identity, time-out, router failure).
  base::Result<std::uint32_t, TevServiceError> resolve_sync(std::string kiv_id,
                                                            std::chrono::steady_clock::duration timeout) const;

 private:
  static boost::asio::awaitable<base::Result<std::int32_t, TevServiceError>> terminate_task(
      std::optional<tev::TevServer> held, model::Uuid session_id, TerminateTarget target);
};

}  // namespace kiv_server::services
