// GetId: the caller's identity, the one it presents when its token matches,
// else a new one.

#include <optional>

#include "tev/kiv_server_interface.hpp"
#include "tev/orvo_id.hpp"
#include "tev/procedures/log.hpp"
#include "tev/procedures/procedures.hpp"
#include "tev/tev_server.hpp"

namespace kiv_server::tev::procedures {

boost::asio::awaitable<std::string> get_id(TevServer server, std::uint32_t /*caller_id*/, std::string identity,
                                           std::string token) {
  const auto& context = server.context();
  if (context.config.login_required) {
    interfaces_log()->debug("Login required: Orvo Kiv doesn't give ID to user not logged.");
    co_return encode_identity_result(kLoginRequired, "", "");
  }
  std::optional<std::string> presented;
  if (!identity.empty()) presented = std::move(identity);
  auto assign = orvo::assign_orvo_id(context.repositories, context.blocking_pool, std::move(presented),
                                     orvo::decode_guid_bytes(token), std::nullopt);
  auto assigned = co_await std::move(assign);
  if (!assigned) co_return encode_identity_result(kFailed, "", "");
  co_return encode_identity_result(kSuccess, assigned->identity, orvo::encode_guid_bytes(assigned->token));
}

}  // namespace kiv_server::tev::procedures
