// SessionInitiate: a peer asks to open a session with another peer.

#include "tev/kiv_client.hpp"
#include "tev/kiv_server_interface.hpp"
#include "tev/procedures/log.hpp"
#include "tev/procedures/procedures.hpp"
#include "tev/tev_server.hpp"

namespace kiv_server::tev::procedures {

// Resolves and binds the target, records the session, then calls the target. The record comes
// before the call because the call carries the session's number; from then on, any outcome but
// success has to end the session again.
boost::asio::awaitable<std::string> session_initiate(TevServer server, std::uint32_t caller_id,
                                                     std::string target_kiv_id, std::string first,
                                                     std::string second) {
  const auto& log = interfaces_log();
  const auto& handle = server.handle();
  auto resolve = handle.resolve_async(target_kiv_id, kPeerRequestTimeout);
  auto target = co_await std::move(resolve);
  if (!target) {
    log->error("error while resolving target id: {}", target.error().display());
    co_return encode_session_result(kUnknownKivId, 0, "", "");
  }
  const std::uint32_t target_id = *target;
  // Binding before create_session means that a target which cannot be bound leaves no session
  // behind to undo.
  auto bind_request = handle.bind_async(target_id, server.kiv_client_iface_id(), kPeerRequestTimeout);
  auto bind = co_await std::move(bind_request);
  if (!bind) {
    log->error("error while sending request to {} : {}", target_id, bind.error().display());
    co_return encode_session_result(kBindFailed, 0, "", "");
  }
  auto reverse = handle.resolve_reverse_async(caller_id, kPeerRequestTimeout);
  auto initiator = co_await std::move(reverse);
  // A failed reverse lookup does not stop the request: the session is recorded, and the target is
  // called, with the name "Unknown".
  const std::string initiator_kiv_id = initiator ? *initiator : std::string("Unknown");

  // The database steps take their turns among the database work of the callers' sources.
  auto open = [server, caller_id, initiator_kiv_id, target_id, target_kiv_id] {
    // Version 1 marks a session that on_peer_unregistered ends when either peer leaves; it selects
    // versions 0 and 1 only.
    return server.create_session(caller_id, initiator_kiv_id, target_id, target_kiv_id, 1);
  };
  auto created = co_await server.in_database_turn(caller_id, std::move(open));
  if (!created) {
    log->error("Session can't be created: {}", created.error().display());
    co_return encode_session_result(kFailed, 0, "", "");
  }
  const TevSession session = *created;
  kiv_client::SessionInitiateArgs args{session.session_number, initiator_kiv_id, std::move(first), std::move(second)};
  auto call = kiv_client::session_initiate(handle, *bind, std::move(args));
  auto answer = co_await std::move(call);
  // Two layers are tested: whether the call brought an answer at all, and whether the target's own
  // code accepts the session.
  if (answer && answer->code == kSuccess) {
    co_return encode_session_result(kSuccess, session.session_number, answer->first, answer->second);
  }
  // The target refused, or could not be reached: the session never ran.
  if (!answer) {
    log->error("error while sending sessionInitiate call request to {} : {}", target_id, answer.error().display());
  }
  // With false, end_session skips the duration line and metric. If a peer's departure has already
  // removed the entry, it finds nothing and reports success.
  auto close = [server, session] { return server.end_session(session, false); };
  auto closed = co_await server.in_database_turn(caller_id, std::move(close));
  if (!closed) log->error("session_terminate failed: {}", closed.error());
  // A refusing target's code goes to the caller unchanged; kFailed stands for a call without an
  // answer. The number is 0 because the session is closed.
  co_return encode_session_result(answer ? answer->code : kFailed, 0, "", "");
}

}  // namespace kiv_server::tev::procedures
