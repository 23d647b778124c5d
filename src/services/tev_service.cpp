#include "services/tev_service.hpp"

#include <cassert>
#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>

#include "base/async.hpp"
#include "base/log.hpp"

namespace kiv_server::services {

namespace net = boost::asio;

namespace {

KIV_LOGGER(service_log, "kiv_server::services::tev")

// Every wait inside the task is bounded on its own; this only guards against
// a runtime that stopped running it.
constexpr auto kBlockingLimit = std::chrono::seconds(60);

// Runs `task`, which waits on the server's peer, to completion on the
// runtime that runs the peer, and blocks the calling thread (never one of the
// runtime's) until it ends. The peer completes its calls from its own
// threads, so the task must not run on a runtime that goes away when this
// caller stops waiting. Before the peer started there is nothing to wait on:
// the task runs on the calling thread. None when the task did not complete.
template <class T>
std::optional<T> run_for_caller(const tev::TevServer& server, net::awaitable<T> task) {
  try {
    return base::block_on(std::move(task), kBlockingLimit, server.runtime());
  } catch (const std::exception& e) {
    service_log()->error("A blocking task failed: {}", e.what());
  } catch (...) {
    service_log()->error("A blocking task failed");
  }
  return std::nullopt;
}

TevServiceError from_end_failure(tev::EndFailure failure) {
  return failure == tev::EndFailure::SessionNotFound ? TevServiceError::session_not_found()
                                                     : TevServiceError::operation_failed();
}

}  // namespace

std::string TevServiceError::display() const {
  switch (kind_) {
    case Kind::NotInitialized: return "Tev service is not initialized";
    case Kind::SessionNotFound: return "Session not found";
    case Kind::TevRpcError: return "TevRpc error occurred " + (rpc_error_ ? rpc_error_->display() : std::string());
    case Kind::OperationFailed: return "Operation failed";
  }
  return {};
}

std::string TevServiceError::debug() const {
  switch (kind_) {
    case Kind::NotInitialized: return "NotInitialized";
    case Kind::SessionNotFound: return "SessionNotFound";
    case Kind::TevRpcError: return "TevRpcError(" + (rpc_error_ ? rpc_error_->debug() : std::string()) + ")";
    case Kind::OperationFailed: return "OperationFailed";
  }
  return {};
}

base::Result<tev::TevServer, TevServiceError> TevService::server() const {
  if (!tev_server) return base::Unexpected(TevServiceError::not_initialized());
  return tev_server->clone();
}

std::optional<tev::TevSession> TevService::find_session_by_id(const model::Uuid& session_id) const {
  if (!tev_server) return std::nullopt;
  return tev_server->find_session_by_id(session_id);
}

std::optional<tev::TevSession> TevService::find_session(std::uint32_t session_number) const {
  if (!tev_server) return std::nullopt;
  return tev_server->find_session(session_number);
}

net::awaitable<base::Result<std::int32_t, TevServiceError>> TevService::terminate_session(
    const model::Uuid& session_id, TerminateTarget target) const {
  // The task owns what it uses: it may run after this copy is gone.
  return terminate_task(tev_server, session_id, target);
}

net::awaitable<base::Result<std::int32_t, TevServiceError>> TevService::terminate_task(
    std::optional<tev::TevServer> held, model::Uuid session_id, TerminateTarget target) {
  if (!held) co_return base::Unexpected(TevServiceError::session_not_found());
  auto server = std::move(*held);
  auto ending = [server, id = session_id] { return tev::end_open_session(server, id); };
  const auto& pool = server.context().blocking_pool;
  assert(pool && "the context's blocking pool is set");
  auto hop = base::run_blocking(*pool, std::move(ending));
  auto outcome = co_await std::move(hop);
  if (!outcome) co_return base::Unexpected(from_end_failure(outcome.error()));
  auto telling = tev::tell_peers_by_rpc(tev::peer_link(server), tev::parties_of(*outcome), target);
  co_return co_await std::move(telling);
}

base::Result<void, TevServiceError> TevService::terminate_session_sync(const model::Uuid& session_id,
                                                                       TerminateTarget target) const {
  if (!tev_server) return base::Unexpected(TevServiceError::session_not_found());
  auto ended = tev::end_open_session(*tev_server, session_id);
  if (!ended) return base::Unexpected(from_end_failure(ended.error()));
  // The code only tells which peers heard of it; each failure was logged.
  (void)run_for_caller(*tev_server, tev::tell_peers_by_rpc(tev::peer_link(*tev_server), tev::parties_of(*ended), target));
  return {};
}

base::Result<void, TevServiceError> TevService::terminate_session_by_http_sync(const model::Uuid& session_id,
                                                                               TerminateTarget target) const {
  if (!tev_server) return base::Unexpected(TevServiceError::session_not_found());
  auto ended = tev::end_open_session(*tev_server, session_id);
  if (!ended) return base::Unexpected(from_end_failure(ended.error()));
  // A peer that did not answer was logged; the session has ended all the same.
  (void)run_for_caller(*tev_server, tev::tell_peers_by_http(tev::peer_link(*tev_server), tev::parties_of(*ended), target));
  return {};
}

base::Result<std::uint32_t, TevServiceError> TevService::resolve_sync(
    std::string kiv_id, std::chrono::steady_clock::duration timeout) const {
  if (!tev_server) return base::Unexpected(TevServiceError::not_initialized());
  auto resolved = run_for_caller(*tev_server, tev_server->handle().resolve_async(std::move(kiv_id), timeout));
  if (!resolved) return base::Unexpected(TevServiceError::rpc(tevrpc::TevRpcError::timeout()));
  if (!*resolved) return base::Unexpected(TevServiceError::rpc(resolved->error()));
  return **resolved;
}

}  // namespace kiv_server::services
