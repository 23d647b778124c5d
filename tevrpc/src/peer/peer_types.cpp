/*
 * Gives a peer's plain types their other forms: a name for each state, the definition record of a
 * local interface, and one-line text for reply records. The debug_form overloads lean on the
 * helpers of the unnamed namespace for optional values and raw bytes. Nothing here keeps state or
 * takes a lock.
 */
#include "tevrpc/peer_types.hpp"

#include <fmt/format.h>

namespace tevrpc {

// The view points at a string literal, so it stays valid after the call.
std::string_view state_name(TevRpcPeerState state) {
  switch (state) {
    case TevRpcPeerState::INITIAL: return "INITIAL";
    case TevRpcPeerState::HANDSHAKE: return "HANDSHAKE";
    case TevRpcPeerState::REGISTER: return "REGISTER";
    case TevRpcPeerState::ACTIVE: return "ACTIVE";
    case TevRpcPeerState::TERMINATE: return "TERMINATE";
  }
  // Reached by a value that matches no case, such as one cast from an integer.
  return "UNKNOWN";
}

TevRpcIfaceDef TevRpcLocalIface::to_iface_def(bool with_names) const {
  // One flags value serves the interface and its procedures, so the flag and the presence of names
  // agree throughout the definition.
  const std::uint16_t flags = with_names ? 0x1000 : 0;
  TevRpcIfaceDef def;
  def.id = wire_id;
  def.flags = flags;
  if (with_names) def.name = name;
  for (const auto& p : procs) {
    TevRpcProcDef pd;
    // Procedures go out under their local id, while the interface above uses its wire id.
    pd.id = p.local_id;
    pd.flags = flags;
    if (with_names) pd.name = p.name;
    def.procs.push_back(std::move(pd));
  }
  return def;
}

namespace {

std::string peer_types_opt_u32(const std::optional<std::uint32_t>& v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}

std::string peer_types_opt_text(const std::optional<std::string>& v) {
  return v ? fmt::format("Some(\"{}\")", *v) : std::string("None");
}

std::string peer_types_bytes(const std::string& bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ", ";
    // Without the cast, a byte above 127 would print as negative where char is signed: bytes 0x01
    // 0xFF give "[1, 255]", and no bytes give "[]".
    out += std::to_string(static_cast<unsigned char>(bytes[i]));
  }
  return out + "]";
}

}  // namespace

std::string debug_form(const TevRpcAsyncIdentifyRsp& r) {
  return fmt::format("TevRpcAsyncIdentifyRsp {{ error: {} }}", r.error);
}
std::string debug_form(const TevRpcAsyncResolveRsp& r) {
  return fmt::format("TevRpcAsyncResolveRsp {{ error: {}, node_id: {}, name: {} }}", r.error,
                     peer_types_opt_u32(r.node_id), peer_types_opt_text(r.name));
}
std::string debug_form(const TevRpcAsyncBindRsp& r) {
  return fmt::format("TevRpcAsyncBindRsp {{ error: {} }}", r.error);
}
std::string debug_form(const TevRpcAsyncUnbindRsp& r) {
  return fmt::format("TevRpcAsyncUnbindRsp {{ error: {} }}", r.error);
}
std::string debug_form(const TevRpcAsyncCallRsp& r) {
  return fmt::format("TevRpcAsyncCallRsp {{ error: {}, msg_pack: {} }}", r.error, peer_types_bytes(r.msg_pack));
}

}  // namespace tevrpc
