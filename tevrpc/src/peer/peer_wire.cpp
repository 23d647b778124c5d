/*
 * Builds each outgoing message in one expression: the fixed header fields come from peer_wire_hdr,
 * the payload is moved in, and peer_wire_sized fills in the lengths last. The builders share no
 * state and queue nothing; the caller sends what they return. encode_space stands apart: it lends
 * each thread one buffer that is reused from message to message.
 */
#include "peer/peer_wire.hpp"

namespace tevrpc::peer_detail {

namespace {

// Sets only flags and the two ids; the length fields wait until the payload is known.
TevRpcHdr peer_wire_hdr(std::uint32_t src, std::uint32_t dst, std::uint16_t flags) {
  TevRpcHdr hdr;
  hdr.flags = flags;
  hdr.src_id = src;
  hdr.dst_id = dst;
  return hdr;
}

// Has to run after the payload is in place: a payload changed later would no longer agree with the
// header.
TevRpcMessage peer_wire_sized(TevRpcMessage msg) {
  msg.set_header_lengths();
  return msg;
}

}  // namespace

TevRpcMessage make_handshake(bool direct_connection) {
  TevRpcHandshakeMsg hs;
  hs.version_major = 1;
  hs.version_minor = 0;
  hs.arch_flags = 0x0001;
  // Both ids are 0, the value a PeerShared starts with before ids are set.
  return peer_wire_sized(
      TevRpcMessage::Handshake{peer_wire_hdr(0, 0, direct_connection ? kFlagReverse : std::uint16_t{0}), hs});
}

TevRpcMessage make_register(std::uint32_t src, std::uint32_t dst, std::vector<TevRpcIfaceDef> ifaces) {
  return peer_wire_sized(TevRpcMessage::Register{peer_wire_hdr(src, dst, 0), TevRpcRegisterMsg{std::move(ifaces)}});
}

TevRpcMessage make_bind(std::uint32_t src, std::uint32_t dst, std::uint16_t flags,
                        std::vector<TevRpcIfaceDef> ifaces) {
  return peer_wire_sized(TevRpcMessage::Bind{peer_wire_hdr(src, dst, flags), TevRpcBindMsg{std::move(ifaces)}});
}

TevRpcMessage make_unbind(std::uint32_t src, std::uint32_t dst, std::uint16_t flags,
                          std::vector<TevRpcIfaceDef> ifaces) {
  return peer_wire_sized(
      TevRpcMessage::Unbind{peer_wire_hdr(src, dst, flags), TevRpcUnbindMsg{std::move(ifaces)}});
}

TevRpcMessage make_identify(std::uint32_t src, std::uint32_t dst, TevRpcIdentityType typ, std::string name) {
  return peer_wire_sized(
      TevRpcMessage::Identity{peer_wire_hdr(src, dst, 0), TevRpcIdentityMsg{typ, 0, std::move(name)}});
}

TevRpcMessage make_resolve(std::uint32_t src, std::uint32_t dst, std::uint32_t node_id,
                           std::optional<std::string> name) {
  TevRpcResolveMsg body;
  body.node_id = node_id;
  std::uint16_t flags = kFlagReverse;
  // The presence of a name picks the direction, not its text: an empty string still makes a
  // forward request. With node_id 7 and no name, the message carries kFlagReverse, node 7 and no
  // identity.
  if (name) {
    flags = 0;
    body.identity = TevRpcIdentityMsg{TevRpcIdentityType::Upn, 0, std::move(*name)};
  }
  return peer_wire_sized(TevRpcMessage::Resolve{peer_wire_hdr(src, dst, flags), std::move(body)});
}

TevRpcMessage make_result(std::uint32_t src, std::uint32_t dst, std::uint16_t flags, std::uint32_t call_id,
                          std::uint16_t iface_id, std::uint16_t proc_id, std::string result) {
  return peer_wire_sized(TevRpcMessage::Result{peer_wire_hdr(src, dst, flags),
                                               TevRpcResultMsg{call_id, iface_id, proc_id}, std::move(result)});
}

TevRpcMessage make_http(std::uint32_t src, std::uint32_t dst, std::uint16_t flags, std::uint32_t call_id,
                        std::string bytes) {
  return peer_wire_sized(
      TevRpcMessage::Http{peer_wire_hdr(src, dst, flags), TevRpcHttpMsg{call_id}, std::move(bytes)});
}

// Being thread_local, the buffer needs no lock, but a caller that still reads it must not call
// this again first.
std::string& encode_space() {
  thread_local std::string space;
  // A large message does not keep its storage.
  if (space.capacity() > 64 * 1024) std::string().swap(space);
  // clear() keeps the capacity, so messages up to 64 KiB reuse the storage; one of 100,000 bytes
  // has its storage freed by the next call's swap above.
  space.clear();
  return space;
}

TevRpcMessage make_terminate(std::uint32_t src, std::uint32_t dst, std::uint16_t flags) {
  return peer_wire_sized(TevRpcMessage::Terminate{peer_wire_hdr(src, dst, flags)});
}

}  // namespace tevrpc::peer_detail
