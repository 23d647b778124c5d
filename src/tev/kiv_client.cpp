/*
 * Encodes the arguments of the two session calls as MessagePack arrays, sends them through the
 * peer handle and decodes the answers. session_initiate and session_terminate differ only in
 * encoder, procedure id and decoder; the shared template call does the waiting and the error
 * handling. A failed call and an unreadable answer reach the caller through the same error type.
 */
#include "tev/kiv_client.hpp"

#include "tev/msgpack_codec.hpp"

namespace kiv_server::tev::kiv_client {
namespace {

tevrpc::TevRpcError payload_error() { return tevrpc::TevRpcError::tevrpc_failure(tevrpc::TevRpcErrorCode::Payload); }

}  // namespace

tevrpc::TevRpcIfaceDesc iface_desc() {
  return tevrpc::TevRpcIfaceDesc(std::string(kIfaceName),
                                 {{"SessionInitiate", kSessionInitiate}, {"SessionTerminate", kSessionTerminate}});
}

void encode_session_initiate_args(const SessionInitiateArgs& args, std::string& out) {
  msgpack::Writer w;
  // The array length must equal the number of values written after it, and their order is the wire
  // format: the peer reads by position, not by name.
  w.array(4).u32(args.session_number).str(args.initiator_kiv_id).str(args.first).str(args.second);
  out += w.bytes();
}

void encode_session_terminate_args(const SessionTerminateArgs& args, std::string& out) {
  msgpack::Writer w;
  w.array(2).u32(args.session_number).i32(args.second);
  out += w.bytes();
}

base::Result<SessionInitiateResult, tevrpc::TevRpcError> decode_session_initiate_result(std::string_view payload) {
  msgpack::Reader r(payload);
  // Failures of the single reads are not checked one by one. The r.ok() after the last read covers
  // them all, and the optional values may be dereferenced only once it holds.
  r.array();
  auto code = r.i32();
  auto first = r.str();
  auto second = r.str();
  if (!r.ok()) return base::Unexpected(payload_error());
  return SessionInitiateResult{*code, std::move(*first), std::move(*second)};
}

base::Result<SessionTerminateResult, tevrpc::TevRpcError> decode_session_terminate_result(std::string_view payload) {
  msgpack::Reader r(payload);
  r.array();
  auto code = r.i32();
  if (!r.ok()) return base::Unexpected(payload_error());
  return SessionTerminateResult{*code};
}

namespace {

// One call of procedure `proc` with encoded arguments, its result read by `decode`.
template <class R>
boost::asio::awaitable<base::Result<R, tevrpc::TevRpcError>> call(
    tevrpc::TevRpcPeerHandle handle, tevrpc::TevRpcBindContextPtr bind, std::uint16_t proc, std::string args,
    base::Result<R, tevrpc::TevRpcError> (*decode)(std::string_view)) {
  auto request = handle.call_async(std::move(bind), proc, std::move(args));
  auto answer = co_await std::move(request);
  // A failed call passes its own error on unchanged, and decode does not run.
  if (!answer) co_return base::Unexpected(std::move(answer).error());
  co_return decode(*answer);
}

}  // namespace

boost::asio::awaitable<base::Result<SessionInitiateResult, tevrpc::TevRpcError>> session_initiate(
    tevrpc::TevRpcPeerHandle handle, tevrpc::TevRpcBindContextPtr bind, SessionInitiateArgs args) {
  std::string bytes;
  encode_session_initiate_args(args, bytes);
  // Not a coroutine itself: the arguments are encoded right away and the returned awaitable owns
  // the bytes, so nothing refers to args afterwards. The call is made when the awaitable is
  // awaited.
  return call<SessionInitiateResult>(std::move(handle), std::move(bind), kSessionInitiate, std::move(bytes),
                                     &decode_session_initiate_result);
}

boost::asio::awaitable<base::Result<SessionTerminateResult, tevrpc::TevRpcError>> session_terminate(
    tevrpc::TevRpcPeerHandle handle, tevrpc::TevRpcBindContextPtr bind, SessionTerminateArgs args) {
  std::string bytes;
  encode_session_terminate_args(args, bytes);
  return call<SessionTerminateResult>(std::move(handle), std::move(bind), kSessionTerminate, std::move(bytes),
                                      &decode_session_terminate_result);
}

}  // namespace kiv_server::tev::kiv_client
