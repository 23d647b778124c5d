/*
 * Names the protocol's error codes and packs them into, and out of, the 16-bit flags field of a
 * message header. A failure is one flag bit plus the code in the low bits; success is that bit
 * left clear. The two conversions mirror each other, so a change to one needs the same change in
 * the other.
 */
#include "tevrpc/error_code.hpp"

namespace tevrpc {

std::string_view to_string(TevRpcErrorCode code) {
  using C = TevRpcErrorCode;
  switch (code) {
    case C::Success: return "Success";
    case C::Internal: return "Internal";
    case C::Version: return "Version";
    case C::Role: return "Role";
    case C::Arch: return "Arch";
    case C::Capabilities: return "Capabilities";
    case C::Unresolved: return "Unresolved";
    case C::Unreachable: return "Unreachable";
    case C::Transport: return "Transport";
    case C::Memory: return "Memory";
    case C::State: return "State";
    case C::Proto: return "Proto";
    case C::Header: return "Header";
    case C::Payload: return "Payload";
    case C::Size: return "Size";
    case C::Type: return "Type";
    case C::Offset: return "Offset";
    case C::Flags: return "Flags";
    case C::Routing: return "Routing";
    case C::SrcId: return "SrcId";
    case C::DstId: return "DstId";
    case C::ReamId: return "ReamId";
    case C::CallId: return "CallId";
    case C::IfaceId: return "IfaceId";
    case C::ProcId: return "ProcId";
    case C::Argument: return "Argument";
    case C::Timeout: return "Timeout";
    case C::BadRequest: return "BadRequest";
    case C::Unauthorized: return "Unauthorized";
    case C::Forbidden: return "Forbidden";
    case C::NotFound: return "NotFound";
    case C::NotImplemented: return "NotImplemented";
    case C::NotBound: return "NotBound";
    case C::Unavailable: return "Unavailable";
    case C::Cancelled: return "Cancelled";
    case C::AlreadyBound: return "AlreadyBound";
    case C::UnknownError: return "UnknownError";
  }
  return "UnknownError";  // not reached: every enumerator is handled above
}

// Success must not set the failure bit, or the reader would see a failure with code 0, which it
// turns into UnknownError.
std::uint16_t error_code_to_flags(TevRpcErrorCode code) {
  if (code == TevRpcErrorCode::Success) return 0;
  return static_cast<std::uint16_t>(kFlagFailure | static_cast<std::uint8_t>(code));
}

TevRpcErrorCode error_code_from_flags(std::uint16_t flags) {
  if ((flags & kFlagFailure) == 0) return TevRpcErrorCode::Success;
  const unsigned low = flags & kFlagErrorCodeMask;
  // The cast relies on the codes running without gaps from 1 to AlreadyBound. A code added after
  // AlreadyBound needs this bound moved, or it reads back as UnknownError, as 0 with the failure
  // bit set does.
  if (low >= 1 && low <= static_cast<unsigned>(TevRpcErrorCode::AlreadyBound)) {
    return static_cast<TevRpcErrorCode>(low);
  }
  return TevRpcErrorCode::UnknownError;
}

}  // namespace tevrpc
