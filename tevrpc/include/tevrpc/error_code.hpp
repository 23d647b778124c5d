#pragma once
// TevRpcErrorCode: the protocol's error codes. A response that reports a
// failure carries one in the low byte of its header flags, together with the
// failure bit 0x8000; an interface definition whose registration failed carries
// one in its own flags the same way.
//
// Pure values and functions: safe on any thread.

#include <cstdint>
#include <string_view>

#include <fmt/format.h>

namespace tevrpc {

// The wire value is the enumerator's value. 37 codes: 0 to 35 and 255.
enum class TevRpcErrorCode : std::uint8_t {
  Success = 0,
  Internal = 1,
  Version = 2,
  Role = 3,
  Arch = 4,
  Capabilities = 5,
  Unresolved = 6,
  Unreachable = 7,
  Transport = 8,
  Memory = 9,
  State = 10,
  Proto = 11,
  Header = 12,
  Payload = 13,
  Size = 14,
  Type = 15,
  Offset = 16,
  Flags = 17,
  Routing = 18,
  SrcId = 19,
  DstId = 20,
  ReamId = 21,
  CallId = 22,
  IfaceId = 23,
  ProcId = 24,
  Argument = 25,
  Timeout = 26,
  BadRequest = 27,
  Unauthorized = 28,
  Forbidden = 29,
  NotFound = 30,
  NotImplemented = 31,
  NotBound = 32,
  Unavailable = 33,
  Cancelled = 34,
  AlreadyBound = 35,
  UnknownError = 255,
};

// Bits of a header's (or a definition's) flags that carry a failure.
inline constexpr std::uint16_t kFlagFailure = 0x8000;
inline constexpr std::uint16_t kFlagErrorCodeMask = 0x00FF;

// The code's name, which is both its display text and its structure form
// ("NotFound", "UnknownError").
std::string_view to_string(TevRpcErrorCode code);

// The failure bits for `code`: 0 for Success, 0x8000 | k for a code k from 1 to
// 35, 0x80FF for UnknownError. The builder of a response adds 0x4000 itself.
std::uint16_t error_code_to_flags(TevRpcErrorCode code);

// The code that `flags` report: Success when bit 0x8000 is clear (whatever the
// low byte holds); otherwise the code of a low byte from 1 to 35, and
// UnknownError for any other low byte (0 included).
TevRpcErrorCode error_code_from_flags(std::uint16_t flags);

}  // namespace tevrpc

template <>
struct fmt::formatter<tevrpc::TevRpcErrorCode> : fmt::formatter<std::string_view> {
  auto format(tevrpc::TevRpcErrorCode c, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(tevrpc::to_string(c), ctx);
  }
};
