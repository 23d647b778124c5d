#include "tevrpc/message_memory.hpp"

#include <algorithm>
#include <type_traits>
#include <variant>

namespace tevrpc {

namespace {

// Heap bytes of a string: none while it fits in the object itself.
std::size_t heap_size(const std::string& s) {
  const auto* at = reinterpret_cast<const char*>(&s);
  return s.data() >= at && s.data() < at + sizeof s ? 0 : s.capacity() + 1;
}

std::size_t heap_size(const std::vector<TevRpcIfaceDef>& ifaces) {
  std::size_t n = ifaces.capacity() * sizeof(TevRpcIfaceDef);
  for (const auto& i : ifaces) {
    n += heap_size(i.name) + i.procs.capacity() * sizeof(TevRpcProcDef);
    for (const auto& p : i.procs) n += heap_size(p.name);
  }
  return n;
}

}  // namespace

std::size_t memory_size(const TevRpcMessage& m) {
  const auto heap = [](const auto& v) -> std::size_t {
    using T = std::decay_t<decltype(v)>;
    if constexpr (requires { v.raw; }) return heap_size(v.raw);
    if constexpr (requires { v.msg.ifaces; }) return heap_size(v.msg.ifaces);
    if constexpr (std::is_same_v<T, TevRpcMessage::Identity>) return heap_size(v.msg.identity);
    if constexpr (std::is_same_v<T, TevRpcMessage::Resolve>) {
      return v.msg.identity ? heap_size(v.msg.identity->identity) : 0;
    }
    return 0;
  };
  return sizeof(TevRpcMessage) + std::visit(heap, m.variant());
}

std::size_t memory_size_bound(std::uint8_t msg_type, std::size_t bytes) {
  const auto kind = static_cast<TevRpcMsgType>(msg_type);
  if (kind == TevRpcMsgType::Register || kind == TevRpcMsgType::Bind || kind == TevRpcMsgType::Unbind) {
    // Every entry of an interface or procedure list takes at least 4 bytes
    // on the wire and at most sizeof(TevRpcIfaceDef) in memory, plus its
    // name, which takes at most twice its wire bytes (characters above 0x7F
    // become two bytes).
    static_assert(sizeof(TevRpcIfaceDef) >= sizeof(TevRpcProcDef));
    return sizeof(TevRpcMessage) + bytes * ((sizeof(TevRpcIfaceDef) + 3) / 4);
  }
  if (kind == TevRpcMsgType::Call || kind == TevRpcMsgType::Result || kind == TevRpcMsgType::Verify ||
      kind == TevRpcMsgType::Http) {
    return sizeof(TevRpcMessage) + bytes + 1;  // the raw payload, copied as it is
  }
  return sizeof(TevRpcMessage) + 2 * bytes + 1;  // a name, at most twice its wire bytes
}

std::size_t listed_interfaces(const TevRpcMessage& m) {
  if (const auto* b = m.get_if<TevRpcMessage::Bind>()) return b->msg.ifaces.size();
  if (const auto* u = m.get_if<TevRpcMessage::Unbind>()) return u->msg.ifaces.size();
  return 0;
}

std::uint64_t serving_turns(const TevRpcMessage& m) { return std::max<std::size_t>(1, listed_interfaces(m)); }

}  // namespace tevrpc
