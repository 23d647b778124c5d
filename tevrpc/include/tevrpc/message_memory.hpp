#pragma once
// The memory that decoded messages take. Decoded, an interface list takes up
// to 16 times its size on the wire, so bounds on the messages a component
// keeps count this rather than the wire size.

#include <cstddef>
#include <cstdint>

#include "tevrpc/message.hpp"

namespace tevrpc {

// Bytes of memory `m` holds: the message object and what its strings and
// lists hold on the heap.
std::size_t memory_size(const TevRpcMessage& m);

// The most memory TevRpcMessage::read_from can take for `bytes` bytes of
// input whose header names `msg_type` (at least memory_size() of what it
// gives back), known before anything is decoded.
std::size_t memory_size_bound(std::uint8_t msg_type, std::size_t bytes);

// The interface definitions a Bind or Unbind lists; 0 for any other message.
std::size_t listed_interfaces(const TevRpcMessage& m);

// The turns serving `m` takes where requests are served in turns: a Bind or
// Unbind is answered interface by interface, a turn for each; any other
// message takes one.
std::uint64_t serving_turns(const TevRpcMessage& m);

}  // namespace tevrpc
