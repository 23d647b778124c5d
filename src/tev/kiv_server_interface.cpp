/*
 * Maps incoming RPC calls to the procedures: dispatch reads the MessagePack arguments by position,
 * starts the procedure for the id and returns its answer. Short procedures are answered at once
 * with finished bytes, the others through a coroutine that answer_from wraps around them. The
 * encode functions build results as arrays whose first element is the code. Arguments that cannot
 * be read fail the call before a procedure runs.
 */
#include "tev/kiv_server_interface.hpp"

#include "tev/msgpack_codec.hpp"
#include "tev/procedures/procedures.hpp"

namespace kiv_server::tev {
namespace kiv_server_interface_detail {

using tevrpc::TevRpcError;
using tevrpc::TevRpcErrorCode;
using DispatchResult = base::Result<tevrpc::TevRpcCallResultPtr, TevRpcError>;

tevrpc::TevRpcServed failed_at_once(TevRpcErrorCode code) {
  return base::Unexpected(TevRpcError::tevrpc_failure(code));
}

// The bytes must already be a complete MessagePack result.
tevrpc::TevRpcServed answered_at_once(std::string bytes) { return tevrpc::TevRpcServed::encoded(std::move(bytes)); }

// The awaitable's result type selects the overload. This one is for procedures that report failure
// through the code inside their bytes, so the call itself succeeds unless an exception is thrown.
boost::asio::awaitable<DispatchResult> answer_from(boost::asio::awaitable<std::string> procedure) {
  auto bytes = co_await std::move(procedure);
  co_return DispatchResult(tevrpc::TevRpcCallResultPtr(new EncodedResult(std::move(bytes))));
}

// A procedure that may fail the call itself (with a failure code).
boost::asio::awaitable<DispatchResult> answer_from(
    boost::asio::awaitable<tevrpc::TevRpcResult<std::string>> procedure) {
  auto bytes = co_await std::move(procedure);
  if (!bytes) co_return base::Unexpected(std::move(bytes).error());
  co_return DispatchResult(tevrpc::TevRpcCallResultPtr(new EncodedResult(std::move(*bytes))));
}

}  // namespace kiv_server_interface_detail

namespace kiv_server_iface {
// These ids are the ones dispatch switches on, so a new procedure needs an entry here and a case
// there, and the upper bound in dispatch must cover its id.
tevrpc::TevRpcIfaceDesc iface_desc() {
  return tevrpc::TevRpcIfaceDesc(std::string(kIfaceName), {{"Handshake", kHandshake},
                                                           {"Terminate", kTerminate},
                                                           {"SessionInitiate", kSessionInitiate},
                                                           {"SessionTerminate", kSessionTerminate},
                                                           {"SessionGetIceServers", kSessionGetIceServers},
                                                           {"GetId", kGetId},
                                                           {"GetCaChain", kGetCaChain},
                                                           {"RequestCertificate", kRequestCertificate}});
}
}  // namespace kiv_server_iface

std::string encode_handshake_result(std::int32_t code, std::uint32_t one, std::uint32_t flags) {
  // In each encoder the array length must match the number of values that follow, or the reader
  // loses its place.
  return msgpack::Writer().array(3).i32(code).u32(one).u32(flags).bytes();
}
std::string encode_code_result(std::int32_t code) { return msgpack::Writer().array(1).i32(code).bytes(); }
std::string encode_session_result(std::int32_t code, std::uint32_t number, std::string_view first,
                                  std::string_view second) {
  return msgpack::Writer().array(4).i32(code).u32(number).str(first).str(second).bytes();
}
std::string encode_identity_result(std::int32_t code, std::string_view identity, std::string_view token) {
  // The token is written as bin because MessagePack's str is meant for UTF-8 text, while a token
  // may hold any bytes.
  return msgpack::Writer().array(3).i32(code).str(identity).bin(token).bytes();
}
std::string encode_text_result(std::int32_t code, std::string_view text) {
  return msgpack::Writer().array(2).i32(code).str(text).bytes();
}

tevrpc::TevRpcServed KivServerInterface::dispatch(std::uint32_t caller_id, std::uint16_t proc_local_id,
                                                  std::string msgpack_args) {
  using namespace kiv_server_iface;
  using namespace kiv_server_interface_detail;
  // Checked before the arguments are touched, so an id above the last procedure gives ProcId even
  // when its payload is unreadable too.
  if (proc_local_id > kRequestCertificate) return failed_at_once(TevRpcErrorCode::ProcId);
  msgpack::Reader r(msgpack_args);
  // Common to all procedures. A failure here is not tested at once but shows in the r.ok() of the
  // chosen case.
  r.array();
  switch (proc_local_id) {
    case kHandshake: {
      auto version = r.u32();
      // The value is dropped, but it must still be present and readable, since r.ok() covers this
      // read too.
      r.u32();
      if (!r.ok()) break;
      return answered_at_once(procedures::handshake(server_, caller_id, *version));
    }
    case kTerminate:
      // No values are read, so only the array header has to be valid.
      if (!r.ok()) break;
      return answered_at_once(procedures::terminate(server_, caller_id));
    case kSessionInitiate: {
      auto target = r.str();
      auto first = r.str();
      auto second = r.str();
      if (!r.ok()) break;
      // The coroutine is awaited after dispatch has returned, so the strings are moved into the
      // procedure; references to these locals would dangle.
      return answer_from(
          procedures::session_initiate(server_, caller_id, std::move(*target), std::move(*first), std::move(*second)));
    }
    case kSessionTerminate: {
      auto number = r.u32();
      auto unused = r.i32();
      if (!r.ok()) break;
      // The second value is passed on despite its local name.
      return answer_from(procedures::session_terminate(server_, caller_id, *number, *unused));
    }
    case kSessionGetIceServers: {
      auto unused = r.u32();
      if (!r.ok()) break;
      return answer_from(procedures::session_get_ice_servers(server_, caller_id, *unused));
    }
    case kGetId: {
      auto identity = r.str();
      auto token = r.bin();
      if (!r.ok()) break;
      // The refusal test must precede get_id, because the identity is moved away there. A refused
      // identity is answered at once, without starting the coroutine.
      if (auto refused = procedures::get_id_refusal(server_, *identity)) return answered_at_once(std::move(*refused));
      return answer_from(procedures::get_id(server_, caller_id, std::move(*identity), std::move(*token)));
    }
    case kGetCaChain: {
      auto digest = r.str();
      if (!r.ok()) break;
      return answer_from(procedures::get_ca_chain(server_, caller_id, std::move(*digest)));
    }
    case kRequestCertificate: {
      auto csr = r.str();
      if (!r.ok()) break;
      return answer_from(procedures::request_certificate(server_, caller_id, std::move(*csr)));
    }
    default: break;
  }
  // Reached by each break above, that is when the arguments did not match what the procedure
  // reads.
  return failed_at_once(TevRpcErrorCode::Payload);
}

}  // namespace kiv_server::tev
