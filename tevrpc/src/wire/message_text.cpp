// The text forms of messages: kind names, the one-line description and the
// structure forms of every record.

#include <fmt/format.h>

#include "base/quoted.hpp"

#include "structure_form.hpp"
#include "tevrpc/message.hpp"

namespace tevrpc {

namespace message_text {

// Joins the items' own debug() forms with ", " inside square brackets, in vector order; an empty
// vector gives "[]". TevRpcIfaceDef::debug() calls it for its procedures, so a list of interfaces
// nests a second list inside each entry.
template <class T>
std::string list_debug(const std::vector<T>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += items[i].debug();
  }
  out += "]";
  return out;
}

// Writes the bytes as decimal numbers, so the payload "OK!" becomes "[79, 75, 33]" and binary data
// can't disturb the text around it.
std::string bytes_debug(std::string_view bytes) {
  std::string out;
  // A starting capacity, not a bound: a three-digit entry with its separator takes five
  // characters, and the string grows when that happens.
  out.reserve(2 + bytes.size() * 4);
  out += "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ", ";
    // The step through unsigned char matters where char is signed: byte 0xE9 must print as 233,
    // while a direct cast to unsigned would give 4294967273.
    fmt::format_to(std::back_inserter(out), "{}", static_cast<unsigned>(static_cast<unsigned char>(bytes[i])));
  }
  out += "]";
  return out;
}

// Both results are string literals, so the view stays valid after the header is gone.
std::string_view direction(const TevRpcHdr& h) { return h.is_response() ? "Response" : "Request"; }

}  // namespace message_text

// Zero-padded to eight upper-case digits, so ids line up in the output: 0x1002A prints as
// 0x0001002A.
std::string tev_id_hex(TevId id) { return fmt::format("0x{:08X}", id); }

std::string_view to_string(TevRpcIdentityType t) {
  switch (t) {
    case TevRpcIdentityType::None: return "NONE";
    case TevRpcIdentityType::Upn: return "UPN";
    case TevRpcIdentityType::Spn: return "SPN";
  }
  return "NONE";  // not reached: the decoder refuses other values
}

// Doubled braces are fmt's escape for a single literal one. Numbers are decimal here, so src_id
// 0x00010002 reads 65538, whereas fmt() below prints ids in hex.
std::string TevRpcHdr::debug() const {
  return fmt::format("TevRpcHdr {{ size: {}, msg_type: {}, offset: {}, flags: {}, src_id: {}, dst_id: {} }}", size,
                     msg_type, offset, flags, src_id, dst_id);
}

std::string TevRpcProcDef::debug() const {
  return fmt::format("TevRpcProcDef {{ id: {}, flags: {}, name: {} }}", id, flags, structure_form::quoted(name));
}

// The name is quoted, so an unnamed interface shows as "" and stays distinct from a missing field;
// one without procedures ends in "procs: []".
std::string TevRpcIfaceDef::debug() const {
  return fmt::format("TevRpcIfaceDef {{ id: {}, flags: {}, name: {}, procs: {} }}", id, flags,
                     structure_form::quoted(name), message_text::list_debug(procs));
}

std::string TevRpcIdentityMsg::debug() const {
  return fmt::format("TevRpcIdentityMsg {{ typ: {}, flags: {}, identity: {} }}", to_string(typ), flags,
                     structure_form::quoted(identity));
}

std::string TevRpcHandshakeMsg::debug() const {
  return fmt::format(
      "TevRpcHandshakeMsg {{ version_major: {}, version_minor: {}, arch_flags: {}, role_flags: {}, "
      "capabilities: {}, reserved: {} }}",
      version_major, version_minor, arch_flags, role_flags, capabilities, reserved);
}

// Built by concatenation rather than with a format string, so the braces stay single here and in
// the two forms below.
std::string TevRpcRegisterMsg::debug() const {
  return "TevRpcRegisterMsg { ifaces: " + message_text::list_debug(ifaces) + " }";
}
std::string TevRpcBindMsg::debug() const {
  return "TevRpcBindMsg { ifaces: " + message_text::list_debug(ifaces) + " }";
}
std::string TevRpcUnbindMsg::debug() const {
  return "TevRpcUnbindMsg { ifaces: " + message_text::list_debug(ifaces) + " }";
}

// An absent identity reads None; a present one is wrapped as Some(...) around the identity
// record's own form.
std::string TevRpcResolveMsg::debug() const {
  return fmt::format("TevRpcResolveMsg {{ node_id: {}, identity: {} }}", node_id,
                     identity ? "Some(" + identity->debug() + ")" : std::string("None"));
}

// Covers the three ids alone; the payload is appended by TevRpcMessage::debug(), which holds it
// beside this record.
std::string TevRpcCallMsg::debug() const {
  return fmt::format("TevRpcCallMsg {{ call_id: {}, iface_id: {}, proc_id: {} }}", call_id, iface_id, proc_id);
}
std::string TevRpcResultMsg::debug() const {
  return fmt::format("TevRpcResultMsg {{ call_id: {}, iface_id: {}, proc_id: {} }}", call_id, iface_id, proc_id);
}
std::string TevRpcVerifyMsg::debug() const { return fmt::format("TevRpcVerifyMsg {{ call_id: {} }}", call_id); }
std::string TevRpcHttpMsg::debug() const { return fmt::format("TevRpcHttpMsg {{ call_id: {} }}", call_id); }

// The name follows the msg_type number in the header, not the alternative held in the variant, so
// the two must agree for the text to be right; set_header_lengths() fills that number in. The
// Identity kind reads "Identify" here but "Identity" in debug().
std::string_view TevRpcMessage::get_msg_name() const {
  switch (static_cast<TevRpcMsgType>(hdr().msg_type)) {
    case TevRpcMsgType::Handshake: return "Handshake";
    case TevRpcMsgType::Terminate: return "Terminate";
    case TevRpcMsgType::Register: return "Register";
    case TevRpcMsgType::Identity: return "Identify";
    case TevRpcMsgType::Verify: return "Verify";
    case TevRpcMsgType::Resolve: return "Resolve";
    case TevRpcMsgType::Bind: return "Bind";
    case TevRpcMsgType::Unbind: return "Unbind";
    case TevRpcMsgType::Call: return "Call";
    case TevRpcMsgType::Result: return "Result";
    case TevRpcMsgType::Http: return "Http";
  }
  // Reached when msg_type matches no enumerator, since the cast above accepts whatever byte the
  // header holds.
  return "Unknown";
}

namespace {
// A peer's name in the one-line form: unchanged, or quoted with its control
// characters escaped when it holds any (a name must not break the line).
std::string line_safe(std::string_view name) {
  // Reading the bytes as unsigned char keeps those from 0x80 up out of the "below 0x20" test, so
  // UTF-8 names pass unchanged.
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F) return base::quoted(name);
  }
  return std::string(name);
}
}  // namespace

// The leading name comes from the header while the layout is chosen by the type held, so it is
// taken once, outside the visitor.
std::string TevRpcMessage::fmt() const {
  const std::string_view name = get_msg_name();
  return std::visit(
      [name](const auto& m) -> std::string {
        using M = std::decay_t<decltype(m)>;
        const auto dir = message_text::direction(m.hdr);
        if constexpr (std::is_same_v<M, Identity>) {
          return fmt::format("{} {} : Identity {}", name, dir, line_safe(m.msg.identity));
        } else if constexpr (std::is_same_v<M, Bind> || std::is_same_v<M, Unbind>) {
          // A response shows the receiver first, so the arrow keeps the
          // direction of the request being answered.
          const bool resp = m.hdr.is_response();
          // For a request from 0x00010002 to 0x00020003, the answer has these ids swapped in its
          // header; swapping them back prints 0x00010002 -> 0x00020003 for both.
          return fmt::format("{} {} | {} -> {}", name, dir, tev_id_hex(resp ? m.hdr.dst_id : m.hdr.src_id),
                             tev_id_hex(resp ? m.hdr.src_id : m.hdr.dst_id));
        } else if constexpr (std::is_same_v<M, Call> || std::is_same_v<M, Result>) {
          // The ids stay in header order here, so a Result's arrow points from the answering side
          // back to the caller. The kind name already tells request from answer, so no direction
          // word is added.
          return fmt::format("{} iface {} proc {} | {} -> {}", name, m.msg.iface_id, m.msg.proc_id,
                             tev_id_hex(m.hdr.src_id), tev_id_hex(m.hdr.dst_id));
        } else {
          return fmt::format("{} {}", name, dir);
        }
      },
      v_);
}

std::string TevRpcMessage::debug() const {
  return std::visit(
      [](const auto& m) -> std::string {
        using M = std::decay_t<decltype(m)>;
        // Chosen by type at compile time and thus independent of msg_type. The last branch catches
        // whatever is not listed, so a new alternative needs its own branch or it will be printed
        // as Terminate.
        std::string_view variant;
        if constexpr (std::is_same_v<M, Handshake>)
          variant = "Handshake";
        else if constexpr (std::is_same_v<M, Register>)
          variant = "Register";
        else if constexpr (std::is_same_v<M, Identity>)
          variant = "Identity";
        else if constexpr (std::is_same_v<M, Resolve>)
          variant = "Resolve";
        else if constexpr (std::is_same_v<M, Bind>)
          variant = "Bind";
        else if constexpr (std::is_same_v<M, Unbind>)
          variant = "Unbind";
        else if constexpr (std::is_same_v<M, Call>)
          variant = "Call";
        else if constexpr (std::is_same_v<M, Result>)
          variant = "Result";
        else if constexpr (std::is_same_v<M, Verify>)
          variant = "Verify";
        else if constexpr (std::is_same_v<M, Http>)
          variant = "Http";
        else
          variant = "Terminate";

        std::string out = std::string(variant) + "(" + m.hdr.debug();
        // Terminate is a bare header with no msg member, so this has to be decided at compile time
        // for the visitor to build.
        if constexpr (!std::is_same_v<M, Terminate>) out += ", " + m.msg.debug();
        // Applies to the alternatives that have a raw member, such as Call and Http; their payload
        // follows as a list of byte values.
        if constexpr (requires { m.raw; }) out += ", " + message_text::bytes_debug(m.raw);
        out += ")";
        return out;
      },
      v_);
}

}  // namespace tevrpc
