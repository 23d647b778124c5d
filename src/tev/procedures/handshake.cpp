// Handshake: the caller's protocol version and what the server requires.

#include "tev/kiv_server_interface.hpp"
#include "tev/procedures/procedures.hpp"
#include "tev/tev_server.hpp"

namespace kiv_server::tev::procedures {

std::string handshake(const TevServer& server, std::uint32_t /*caller_id*/, std::uint32_t version) {
  const auto& config = server.context().config;
  std::uint32_t flags = kCapabilityBase;
  if (config.ryl_relay.required) flags |= kCapabilityRelayRequired;
  if (config.login_required) flags |= kCapabilityLoginRequired;
  return encode_handshake_result(version == 1 ? kSuccess : kBadVersion, 1, flags);
}

}  // namespace kiv_server::tev::procedures
