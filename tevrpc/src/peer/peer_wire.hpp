#pragma once
// Builders of the messages that a peer sends. Each sets size, msg_type and
// offset from the encoded lengths of the payload.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tevrpc/message.hpp"

namespace tevrpc::peer_detail {

TevRpcMessage make_handshake(bool direct_connection);
TevRpcMessage make_register(std::uint32_t src, std::uint32_t dst, std::vector<TevRpcIfaceDef> ifaces);
TevRpcMessage make_bind(std::uint32_t src, std::uint32_t dst, std::uint16_t flags, std::vector<TevRpcIfaceDef> ifaces);
TevRpcMessage make_unbind(std::uint32_t src, std::uint32_t dst, std::uint16_t flags,
                          std::vector<TevRpcIfaceDef> ifaces);
TevRpcMessage make_identify(std::uint32_t src, std::uint32_t dst, TevRpcIdentityType typ, std::string name);
// Forward (name, identity type UPN) or reverse (node id, no identity).
TevRpcMessage make_resolve(std::uint32_t src, std::uint32_t dst, std::uint32_t node_id,
                           std::optional<std::string> name);
TevRpcMessage make_result(std::uint32_t src, std::uint32_t dst, std::uint16_t flags, std::uint32_t call_id,
                          std::uint16_t iface_id, std::uint16_t proc_id, std::string result);
TevRpcMessage make_http(std::uint32_t src, std::uint32_t dst, std::uint16_t flags, std::uint32_t call_id,
                        std::string bytes);
TevRpcMessage make_terminate(std::uint32_t src, std::uint32_t dst, std::uint16_t flags);

// Where this thread encodes a message before it is queued (copied) on a sink,
// emptied; valid until the next call in this thread.
std::string& encode_space();

}  // namespace tevrpc::peer_detail
