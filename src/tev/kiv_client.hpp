#pragma once
// The KivClient interface as the server sees it: peers serve it, the server
// only calls it. Its definition (registered on the server's peer without a
// dispatch), the MessagePack forms of its arguments and results, and the two
// calls, made through the peer library's call_async on a bind context the
// caller obtained with bind_async. The peer library bounds each call (10 s),
// drops the local binding when the peer answers NotBound, and forgets a
// request that is never answered.
//
// Thread-safety: free functions; the calls may run at once on any executor.

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "tevrpc/error.hpp"
#include "tevrpc/peer.hpp"

namespace kiv_server::tev::kiv_client {

inline constexpr std::string_view kIfaceName = "KivClient";
inline constexpr std::uint16_t kSessionInitiate = 0;
inline constexpr std::uint16_t kSessionTerminate = 1;

tevrpc::TevRpcIfaceDesc iface_desc();

struct SessionInitiateArgs {
  std::uint32_t session_number = 0;
  std::string initiator_kiv_id;
  std::string first;
  std::string second;
};
struct SessionInitiateResult {
  std::int32_t code = 0;
  std::string first;
  std::string second;
  bool operator==(const SessionInitiateResult&) const = default;
};
struct SessionTerminateArgs {
  std::uint32_t session_number = 0;
  std::int32_t second = 0;  // the server sends 0
};
struct SessionTerminateResult {
  std::int32_t code = 0;
  bool operator==(const SessionTerminateResult&) const = default;
};

// Appends the encoded arguments to `out`.
void encode_session_initiate_args(const SessionInitiateArgs& args, std::string& out);
void encode_session_terminate_args(const SessionTerminateArgs& args, std::string& out);
// A result that cannot be read fails with TevRpcFailure(Payload).
base::Result<SessionInitiateResult, tevrpc::TevRpcError> decode_session_initiate_result(std::string_view payload);
base::Result<SessionTerminateResult, tevrpc::TevRpcError> decode_session_terminate_result(std::string_view payload);

boost::asio::awaitable<base::Result<SessionInitiateResult, tevrpc::TevRpcError>> session_initiate(
    tevrpc::TevRpcPeerHandle handle, tevrpc::TevRpcBindContextPtr bind, SessionInitiateArgs args);
boost::asio::awaitable<base::Result<SessionTerminateResult, tevrpc::TevRpcError>> session_terminate(
    tevrpc::TevRpcPeerHandle handle, tevrpc::TevRpcBindContextPtr bind, SessionTerminateArgs args);

}  // namespace kiv_server::tev::kiv_client
