#pragma once
// The tevrpc message format: the 16-byte header, the eleven kinds, their
// payload records, and TevRpcMessage with its encoder (write_to) and decoder
// (read_from). All multi-byte fields are little-endian.
//
// A message is a header followed by a payload whose layout depends on the kind.
// Builders set the header's size, msg_type and offset themselves (see
// TevRpcMessage::set_header_lengths); the encoder writes them as held and the
// decoder uses only size - offset, for the raw payload of Call, Result, Verify
// and Http.
//
// Texts (interface, procedure and identity names) are held as UTF-8. On the
// wire each character is one byte, the low 8 bits of its code point; decoding
// maps each byte to the character U+0000..U+00FF, so a decoded name encodes
// back to the same bytes.
//
// Reading a stream: the first 4 bytes of a message are its size. A reader takes
// the header (TevRpcHdr::read_from over a copy of its ByteReader, or the first
// 4 bytes), refuses it with check_message_size before buffering that much, and
// calls TevRpcMessage::read_from once `size` bytes are buffered; the reader's
// position then says how many bytes the message used.
//
// Everything here is a plain value or a pure function: safe on any thread.
// Messages own their payloads and raw bytes; they are moved, not shared.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "tevrpc/byte_reader.hpp"
#include "tevrpc/error.hpp"

namespace tevrpc {

// The address of a peer: router id in the high 16 bits, a non-zero number in
// the low 16 bits.
using TevId = std::uint32_t;

// "0x" and eight upper-case hexadecimal digits: 0x0001A2B3.
std::string tev_id_hex(TevId id);

// Header flag bits (the failure bits are in error_code.hpp).
inline constexpr std::uint16_t kFlagResponse = 0x4000;
// Resolve: reverse lookup. Handshake: the peer asks for a direct connection.
inline constexpr std::uint16_t kFlagReverse = 0x0100;
// Set by the RPC peer on its Http messages.
inline constexpr std::uint16_t kFlagHttp = 0x0200;
// Unbind: travels against the usual direction of its bind context.
inline constexpr std::uint16_t kFlagUnbindReversed = 0x1000;

// Flag bits of interface and procedure definitions.
inline constexpr std::uint16_t kDefFlagName = 0x1000;     // the name is on the wire
inline constexpr std::uint16_t kDefFlagNoProcs = 0x2000;  // interfaces: no procedure list follows

// The largest message accepted from a peer (header included). A header that
// announces more is refused before anything of that size is allocated.
inline constexpr std::uint32_t kMaxMessageSize = 16 * 1024 * 1024;

// Limits of the format, enforced by the encoder.
inline constexpr std::size_t kMaxNameLen = 255;      // characters
inline constexpr std::size_t kMaxListLen = 65535;    // entries

// Proto error "Message size N exceeds the limit of 16777216 bytes" when
// `size` > kMaxMessageSize.
TevRpcResult<void> check_message_size(std::uint32_t size);

// The kinds; the value is the header's msg_type.
enum class TevRpcMsgType : std::uint8_t {
  Handshake = 1,
  Terminate = 9,
  Register = 11,
  Identity = 13,
  Verify = 14,
  Resolve = 15,
  Bind = 16,
  Unbind = 17,
  Call = 21,
  Result = 22,
  Http = 23,
};

struct TevRpcHdr {
  static constexpr std::size_t kLen = 16;

  std::uint32_t size = 0;
  std::uint8_t msg_type = 0;
  std::uint8_t offset = 0;
  std::uint16_t flags = 0;
  TevId src_id = 0;
  TevId dst_id = 0;

  bool is_response() const { return (flags & kFlagResponse) != 0; }

  // Reads the 16 header bytes field by field. Fails with the short-input Io
  // error ("failed to fill whole buffer") when fewer remain, leaving the
  // position at the field that ran short; checks nothing else.
  static TevRpcResult<TevRpcHdr> read_from(ByteReader& in);
  void write_to(std::string& out) const;

  // TevRpcHdr { size: 28, msg_type: 1, offset: 28, flags: 16384, src_id: 65536, dst_id: 65537 }
  std::string debug() const;
  bool operator==(const TevRpcHdr&) const = default;
};

struct TevRpcProcDef {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  std::string name;  // on the wire only with kDefFlagName

  std::size_t encoded_len() const;
  std::string debug() const;
  bool operator==(const TevRpcProcDef&) const = default;
};

struct TevRpcIfaceDef {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  std::string name;                   // on the wire only with kDefFlagName
  std::vector<TevRpcProcDef> procs;   // on the wire unless kDefFlagNoProcs

  std::size_t encoded_len() const;
  std::string debug() const;
  bool operator==(const TevRpcIfaceDef&) const = default;
};

// Encoded length of an interface list: 2 + the entries.
std::size_t iface_list_encoded_len(const std::vector<TevRpcIfaceDef>& ifaces);

enum class TevRpcIdentityType : std::uint8_t { None = 0, Upn = 1, Spn = 2 };
// "NONE", "UPN", "SPN" (also the structure form).
std::string_view to_string(TevRpcIdentityType t);

struct TevRpcIdentityMsg {
  TevRpcIdentityType typ = TevRpcIdentityType::None;
  std::uint16_t flags = 0;
  std::string identity;

  std::size_t encoded_len() const;  // characters + 5
  std::string debug() const;
  bool operator==(const TevRpcIdentityMsg&) const = default;
};

struct TevRpcHandshakeMsg {
  static constexpr std::size_t kLen = 12;

  std::uint8_t version_major = 0;
  std::uint8_t version_minor = 0;
  std::uint16_t arch_flags = 0;
  std::uint16_t role_flags = 0;
  std::uint16_t capabilities = 0;
  std::uint32_t reserved = 0;

  std::string debug() const;
  bool operator==(const TevRpcHandshakeMsg&) const = default;
};

struct TevRpcRegisterMsg {
  std::vector<TevRpcIfaceDef> ifaces;
  std::string debug() const;
  bool operator==(const TevRpcRegisterMsg&) const = default;
};

struct TevRpcBindMsg {
  std::vector<TevRpcIfaceDef> ifaces;
  std::string debug() const;
  bool operator==(const TevRpcBindMsg&) const = default;
};

struct TevRpcUnbindMsg {
  std::vector<TevRpcIfaceDef> ifaces;
  std::string debug() const;
  bool operator==(const TevRpcUnbindMsg&) const = default;
};

// True when a Resolve with these header flags carries an identity: always,
// except for a reverse request ((flags & 0x4100) == 0x0100) and a failed
// reverse answer ((flags & 0xC100) == 0xC100). Shared by encoder and decoder.
bool resolve_has_identity(std::uint16_t flags);

struct TevRpcResolveMsg {
  TevId node_id = 0;
  std::optional<TevRpcIdentityMsg> identity;

  std::string debug() const;
  bool operator==(const TevRpcResolveMsg&) const = default;
};

struct TevRpcCallMsg {
  static constexpr std::size_t kLen = 8;
  std::uint32_t call_id = 0;
  std::uint16_t iface_id = 0;
  std::uint16_t proc_id = 0;
  std::string debug() const;
  bool operator==(const TevRpcCallMsg&) const = default;
};

struct TevRpcResultMsg {
  static constexpr std::size_t kLen = 8;
  std::uint32_t call_id = 0;
  std::uint16_t iface_id = 0;
  std::uint16_t proc_id = 0;
  std::string debug() const;
  bool operator==(const TevRpcResultMsg&) const = default;
};

struct TevRpcVerifyMsg {
  static constexpr std::size_t kLen = 4;
  std::uint32_t call_id = 0;
  std::string debug() const;
  bool operator==(const TevRpcVerifyMsg&) const = default;
};

struct TevRpcHttpMsg {
  static constexpr std::size_t kLen = 4;
  std::uint32_t call_id = 0;
  std::string debug() const;
  bool operator==(const TevRpcHttpMsg&) const = default;
};

// One message: one alternative per kind, each with its header, its payload
// record and, for Call, Result, Verify and Http, the raw payload bytes (`raw`,
// whose length on the wire is size - offset).
class TevRpcMessage {
 public:
  struct Handshake {
    TevRpcHdr hdr;
    TevRpcHandshakeMsg msg;
    bool operator==(const Handshake&) const = default;
  };
  struct Register {
    TevRpcHdr hdr;
    TevRpcRegisterMsg msg;
    bool operator==(const Register&) const = default;
  };
  struct Identity {
    TevRpcHdr hdr;
    TevRpcIdentityMsg msg;
    bool operator==(const Identity&) const = default;
  };
  struct Resolve {
    TevRpcHdr hdr;
    TevRpcResolveMsg msg;
    bool operator==(const Resolve&) const = default;
  };
  struct Bind {
    TevRpcHdr hdr;
    TevRpcBindMsg msg;
    bool operator==(const Bind&) const = default;
  };
  struct Unbind {
    TevRpcHdr hdr;
    TevRpcUnbindMsg msg;
    bool operator==(const Unbind&) const = default;
  };
  struct Call {
    TevRpcHdr hdr;
    TevRpcCallMsg msg;
    std::string raw;  // MessagePack arguments
    bool operator==(const Call&) const = default;
  };
  struct Result {
    TevRpcHdr hdr;
    TevRpcResultMsg msg;
    std::string raw;  // MessagePack result
    bool operator==(const Result&) const = default;
  };
  struct Verify {
    TevRpcHdr hdr;
    TevRpcVerifyMsg msg;
    std::string raw;  // HTTP/1.1 text
    bool operator==(const Verify&) const = default;
  };
  struct Http {
    TevRpcHdr hdr;
    TevRpcHttpMsg msg;
    std::string raw;  // HTTP/1.1 text
    bool operator==(const Http&) const = default;
  };
  struct Terminate {
    TevRpcHdr hdr;
    bool operator==(const Terminate&) const = default;
  };

  using Variant =
      std::variant<Handshake, Register, Identity, Resolve, Bind, Unbind, Call, Result, Verify, Http, Terminate>;

  // Implicit from any alternative: TevRpcMessage m = TevRpcMessage::Terminate{hdr};
  template <class V>
    requires std::is_constructible_v<Variant, V&&> && (!std::is_same_v<std::remove_cvref_t<V>, TevRpcMessage>)
  TevRpcMessage(V&& v) : v_(std::forward<V>(v)) {}  // NOLINT: implicit on purpose

  Variant& variant() { return v_; }
  const Variant& variant() const { return v_; }
  template <class V>
  V* get_if() { return std::get_if<V>(&v_); }
  template <class V>
  const V* get_if() const { return std::get_if<V>(&v_); }

  TevRpcHdr& hdr();
  const TevRpcHdr& hdr() const;

  // Sets msg_type to this alternative's kind and size and offset to what they
  // must be for the payload held now (Handshake 28/28; Register, Bind, Unbind,
  // Identify, Resolve, Terminate 16 + payload/16; Call, Result 24 + raw/24;
  // Verify, Http 20 + raw/20). Call it after the payload is complete.
  void set_header_lengths();

  // The kind's log name, chosen by the header's msg_type ("Identify" for 13),
  // "Unknown" for a msg_type that is no kind.
  std::string_view get_msg_name() const;
  // The one-line description used in log lines: "Resolve Request",
  // "Bind Response | 0x00010002 -> 0x00020003", "Call iface 3 proc 0 | ...".
  std::string fmt() const;
  // Structure form: the alternative's name and its parts in parentheses:
  // Terminate(TevRpcHdr { ... }), Call(TevRpcHdr { ... }, TevRpcCallMsg { ... }, [1, 2]).
  std::string debug() const;

  // Appends the encoding to `out` (which grows as needed). Writes the header as
  // held, the payload, and the raw bytes. Fails with Internal (and leaves `out`
  // as it was) for a message outside the limits of the format: a name over 255
  // characters, a list over 65535 entries, or a Resolve whose flags call for an
  // identity that it does not hold.
  TevRpcResult<void> write_to(std::string& out) const;

  // Decodes one message starting at `in`'s position and advances it over the
  // bytes read; what follows stays unread. Errors:
  //   Io "failed to fill whole buffer"     fewer bytes than a field needs
  //   Proto "Message size N exceeds ..."   header size above kMaxMessageSize
  //   Internal "Msg type unknown - (N)"    msg_type is no kind
  //   Proto "Unknown identity type - (N)"  identity type byte above 2
  // On failure the position stays at the start of the field that ran short
  // (after the header for size and kind errors, after the type byte for an
  // identity type error). Nothing is allocated for the raw payload before
  // enough input is known to remain.
  static TevRpcResult<TevRpcMessage> read_from(ByteReader& in);

  bool operator==(const TevRpcMessage&) const = default;

 private:
  Variant v_;
};

// A Call or a Result read in place, without a TevRpcMessage: the fast path of
// a peer that serves and makes calls. The encoding is TevRpcMessage's.
struct TevRpcCallView {
  TevRpcHdr hdr;
  TevRpcCallMsg msg;     // a Result carries the same three fields
  std::string_view raw;  // the raw payload, inside the bytes read
};

// Reads `bytes` (one whole message) when its header names a Call or a Result:
// nullopt for any other kind, else the view or the error that
// TevRpcMessage::read_from gives for the same bytes.
std::optional<TevRpcResult<TevRpcCallView>> read_call_view(std::string_view bytes);

// Appends the header and the fixed fields of a Call or a Result (`kind`) with
// the lengths of a raw payload of `raw_len` bytes, which the caller appends
// next: with it, the bytes TevRpcMessage::write_to writes for that message.
void write_call_head(std::string& out, TevRpcMsgType kind, std::uint16_t flags, TevId src_id, TevId dst_id,
                     const TevRpcCallMsg& fields, std::size_t raw_len);

}  // namespace tevrpc

// `{}` on a record gives its structure form; on a message its one-line description.
#define KIV_TEVRPC_DEBUG_FORMATTER(T)                                       \
  template <>                                                               \
  struct fmt::formatter<T> : fmt::formatter<std::string_view> {             \
    auto format(const T& v, fmt::format_context& ctx) const {               \
      return fmt::formatter<std::string_view>::format(v.debug(), ctx);      \
    }                                                                       \
  };
KIV_TEVRPC_DEBUG_FORMATTER(tevrpc::TevRpcHdr)
KIV_TEVRPC_DEBUG_FORMATTER(tevrpc::TevRpcProcDef)
KIV_TEVRPC_DEBUG_FORMATTER(tevrpc::TevRpcIfaceDef)
KIV_TEVRPC_DEBUG_FORMATTER(tevrpc::TevRpcIdentityMsg)
KIV_TEVRPC_DEBUG_FORMATTER(tevrpc::TevRpcHandshakeMsg)
KIV_TEVRPC_DEBUG_FORMATTER(tevrpc::TevRpcRegisterMsg)
KIV_TEVRPC_DEBUG_FORMATTER(tevrpc::TevRpcBindMsg)
KIV_TEVRPC_DEBUG_FORMATTER(tevrpc::TevRpcUnbindMsg)
KIV_TEVRPC_DEBUG_FORMATTER(tevrpc::TevRpcResolveMsg)
KIV_TEVRPC_DEBUG_FORMATTER(tevrpc::TevRpcCallMsg)
KIV_TEVRPC_DEBUG_FORMATTER(tevrpc::TevRpcResultMsg)
KIV_TEVRPC_DEBUG_FORMATTER(tevrpc::TevRpcVerifyMsg)
KIV_TEVRPC_DEBUG_FORMATTER(tevrpc::TevRpcHttpMsg)
#undef KIV_TEVRPC_DEBUG_FORMATTER

template <>
struct fmt::formatter<tevrpc::TevRpcMessage> : fmt::formatter<std::string_view> {
  auto format(const tevrpc::TevRpcMessage& m, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(m.fmt(), ctx);
  }
};
