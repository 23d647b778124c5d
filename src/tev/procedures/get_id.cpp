// GetId: the caller's identity, the one it presents when its token matches,
// else a new one.

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "tev/kiv_server_interface.hpp"
#include "tev/orvo_id.hpp"
#include "tev/procedures/log.hpp"
#include "tev/procedures/procedures.hpp"
#include "tev/tev_server.hpp"

namespace kiv_server::tev::procedures {

std::optional<std::string> get_id_refusal(const TevServer& server, std::string_view identity) {
  if (server.context().config.login_required) {
    interfaces_log()->debug("Login required: Orvo Kiv doesn't give ID to user not logged.");
    return encode_identity_result(kLoginRequired, "", "");
  }
  if (identity.size() > kMaxPresentedIdentity) return encode_identity_result(kFailed, "", "");
  return std::nullopt;
}

boost::asio::awaitable<tevrpc::TevRpcResult<std::string>> get_id(TevServer server, std::uint32_t caller_id,
                                                                 std::string identity, std::string token) {
  if (auto refused = get_id_refusal(server, identity)) co_return std::move(*refused);
  const auto& context = server.context();
  std::optional<std::string> presented;
  if (!identity.empty()) presented = std::move(identity);
  // A new identity is stored only within the shares of the caller and of
  // the address it connects from (the gate runs on the blocking pool and
  // holds the server's state).
  auto refused = std::make_shared<std::atomic<bool>>(false);
  const std::string address = server.link().source_address(caller_id);
  orvo::NewIdentityGate gate{[state = server.state(), caller_id, address, refused] {
                               const bool allowed = state->new_identities.take(caller_id, address);
                               if (!allowed) *refused = true;
                               return allowed;
                             },
                             [state = server.state(), caller_id, address] {
                               state->new_identities.give_back(caller_id, address);
                             }};
  // The attempts take their turns among the database work of the callers' sources.
  auto assign = orvo::assign_orvo_id(context.repositories, context.blocking_pool, std::move(presented),
                                     orvo::decode_guid_bytes(token), std::nullopt, orvo::kAssignLimit, std::move(gate),
                                     server.database_turns(caller_id));
  auto assigned = co_await std::move(assign);
  // A server too busy to try in time, or a caller past its share of new
  // identities: Unavailable, never "failed" for an identity that may be valid.
  if (!assigned && (assigned.error() != orvo::AssignFailure::Failed || *refused)) {
    co_return base::Unexpected(tevrpc::TevRpcError::tevrpc_failure(tevrpc::TevRpcErrorCode::Unavailable));
  }
  if (!assigned) co_return encode_identity_result(kFailed, "", "");
  co_return encode_identity_result(kSuccess, assigned->identity, orvo::encode_guid_bytes(assigned->token));
}

}  // namespace kiv_server::tev::procedures
