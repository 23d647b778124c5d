// The encoder and decoder of TevRpcMessage, and the encoded lengths that
// message builders use.

#include <algorithm>
#include <bit>
#include <cstring>

#include "tevrpc/message.hpp"

#include "base/utf8.hpp"

namespace tevrpc {

namespace message_codec {

// The readers report running out of input through this one error, so a caller can tell a cut-off
// message (kind Io) from a malformed one (Proto or Internal).
TevRpcError short_input() { return TevRpcError::io(IoError::unexpected_eof()); }

// ---- names: UTF-8 in memory, one byte per character on the wire ----

// The code point of the character at the start of `text` (not empty) and its
// length. Only the shape of a sequence counts (an overlong form keeps its
// value); a byte that does not start one stands for itself.
std::pair<char32_t, std::size_t> wire_char(std::string_view text) {
  const auto c = base::next_code_point(text, base::Utf8Form::Shape);
  if (c.status == base::Utf8Char::Status::Valid) return {c.code_point, c.length};
  // Taking one byte here keeps the loops in char_count() and to_wire_chars() moving forward. A
  // stray 0x80, for instance, counts as one character and goes out as 0x80.
  return {static_cast<unsigned char>(text[0]), 1};
}

// Has to agree with the size of to_wire_chars(), because encoded lengths are computed from this
// count before the name is converted. Both step with wire_char() and count or write one byte per
// step, so the two UTF-8 bytes of U+00E9 count as 1.
std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++n) i += wire_char(text.substr(i)).second;
  return n;
}

// The wire bytes of a name (without length and terminator): the low 8 bits of
// each code point.
std::string to_wire_chars(std::string_view text) {
  // Pure ASCII is the same in memory and on the wire, so it is copied without decoding.
  const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) return std::string(text);
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto [cp, length] = wire_char(text.substr(i));
    // Characters above U+00FF lose their high bits: U+20AC goes out as 0xAC and reads back as
    // U+00AC. Only names within U+0000 to U+00FF survive the round trip.
    out.push_back(static_cast<char>(cp & 0xFF));
    i += length;
  }
  return out;
}

// Each wire byte becomes the character U+0000..U+00FF, held as UTF-8.
std::string from_wire_chars(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char ch : bytes) {
    auto b = static_cast<unsigned char>(ch);
    if (b < 0x80) {
      out.push_back(ch);
    } else {
      // Two-byte UTF-8 form, enough for values up to 0xFF. Wire byte 0xE9 gives 0xC0 | 3 = 0xC3,
      // then 0x80 | 0x29 = 0xA9.
      out.push_back(static_cast<char>(0xC0 | (b >> 6)));
      out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    }
  }
  return out;
}

// ---- writers ----

void put_u8(std::string& out, std::uint8_t v) { out.push_back(static_cast<char>(v)); }
// The low byte goes first whatever the host's byte order: 0x1234 is written as 34 12.
void put_u16(std::string& out, std::uint16_t v) {
  const char b[2] = {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
  out.append(b, 2);
}
void put_u32(std::string& out, std::uint32_t v) {
  const char b[4] = {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF),
                     static_cast<char>((v >> 16) & 0xFF), static_cast<char>(v >> 24)};
  out.append(b, 4);
}

// The limit applies to the converted form, so it counts characters and not UTF-8 bytes. Callers
// store this length in a single byte, so kMaxNameLen must never exceed 255.
TevRpcResult<std::string> wire_name(std::string_view name) {
  std::string chars = to_wire_chars(name);
  if (chars.size() > kMaxNameLen) {
    return base::Unexpected(TevRpcError::internal("Name too long - (" + std::to_string(chars.size()) + " characters)"));
  }
  return chars;
}

// Length byte, characters, then a zero byte that the length does not count: "ab" becomes 02 61 62
// 00. The name is converted and checked first, so a name that is too long leaves `out` untouched.
TevRpcResult<void> write_name(std::string& out, std::string_view name) {
  auto chars = wire_name(name);
  if (!chars) return base::Unexpected(std::move(chars).error());
  put_u8(out, static_cast<std::uint8_t>(chars->size()));
  out += *chars;
  put_u8(out, 0);
  return {};
}

// The count goes out as 16 bits, so kMaxListLen must fit in them; otherwise the cast in
// write_list() would cut the count.
TevRpcResult<void> check_list_len(std::size_t n) {
  if (n > kMaxListLen) {
    return base::Unexpected(TevRpcError::internal("List too long - (" + std::to_string(n) + " entries)"));
  }
  return {};
}

// A list: 16-bit count, then the entries, each written by `write_one`.
template <class T, class WriteOne>
TevRpcResult<void> write_list(std::string& out, const std::vector<T>& items, WriteOne write_one) {
  if (auto r = check_list_len(items.size()); !r) return r;
  put_u16(out, static_cast<std::uint16_t>(items.size()));
  for (const auto& item : items) {
    // A failing entry leaves the count and the earlier entries in `out`. TevRpcMessage::write_to()
    // cuts them off again; any other caller would have to do the same.
    if (auto r = write_one(out, item); !r) return r;
  }
  return {};
}

// id, flags, and the name when the flags say it is there.
template <class Def>
TevRpcResult<void> write_def_head(std::string& out, const Def& d) {
  put_u16(out, d.id);
  put_u16(out, d.flags);
  // The flag decides, not the string. A name held without the flag is not sent, and the flag with
  // an empty name still writes two bytes, length 0 and the terminator.
  if (d.flags & kDefFlagName) return write_name(out, d.name);
  return {};
}

TevRpcResult<void> write_iface_def(std::string& out, const TevRpcIfaceDef& i) {
  if (auto r = write_def_head(out, i); !r) return r;
  // With this flag even the procedure count is left out, which is why encoded_len() and
  // read_iface_def() test the same flag.
  if (i.flags & kDefFlagNoProcs) return {};
  return write_list(out, i.procs, write_def_head<TevRpcProcDef>);
}

TevRpcResult<void> write_iface_defs(std::string& out, const std::vector<TevRpcIfaceDef>& ifaces) {
  return write_list(out, ifaces, write_iface_def);
}

// The order is type, length, flags, characters, terminator. The flags stand between the length and
// the characters, so write_name() does not fit here. The name is converted before the first byte
// is written, so a name error adds nothing to `out`.
TevRpcResult<void> write_identity(std::string& out, const TevRpcIdentityMsg& id) {
  auto chars = wire_name(id.identity);
  if (!chars) return base::Unexpected(std::move(chars).error());
  put_u8(out, static_cast<std::uint8_t>(id.typ));
  put_u8(out, static_cast<std::uint8_t>(chars->size()));
  put_u16(out, id.flags);
  out += *chars;
  put_u8(out, 0);
  return {};
}

// ---- readers: each advances `in`; a short read leaves it at the field ----

TevRpcResult<std::string> read_name(ByteReader& in) {
  auto n = in.u8();
  if (!n) return base::Unexpected(short_input());
  auto bytes = in.bytes(*n);
  if (!bytes) return base::Unexpected(short_input());
  if (!in.u8()) return base::Unexpected(short_input());  // terminator, value not checked
  return from_wire_chars(*bytes);
}

TevRpcResult<TevRpcIdentityType> read_identity_type(ByteReader& in) {
  auto b = in.u8();
  if (!b) return base::Unexpected(short_input());
  // Checked before the cast, so the enum holds only the values 0 to 2. The byte has been consumed
  // by the time this error is returned.
  if (*b > 2) {
    return base::Unexpected(TevRpcError::proto("Unknown identity type - (" + std::to_string(*b) + ")"));
  }
  return static_cast<TevRpcIdentityType>(*b);
}

TevRpcResult<TevRpcIdentityMsg> read_identity(ByteReader& in) {
  auto typ = read_identity_type(in);
  if (!typ) return base::Unexpected(std::move(typ).error());
  auto n = in.u8();
  if (!n) return base::Unexpected(short_input());
  auto flags = in.u16();
  if (!flags) return base::Unexpected(short_input());
  auto bytes = in.bytes(*n);
  if (!bytes) return base::Unexpected(short_input());
  if (!in.u8()) return base::Unexpected(short_input());  // terminator, value not checked
  return TevRpcIdentityMsg{*typ, *flags, from_wire_chars(*bytes)};
}

// Entries are at least 4 bytes: never reserve more than the input can hold.
std::size_t bounded_reserve(std::uint16_t count, const ByteReader& in) {
  // The count comes from the input and may claim far more than is there. A count of 65535 with 40
  // bytes left reserves room for 10 entries. The 4 is the id and the flags, two bytes each, which
  // an entry without name or procedures still has.
  return std::min<std::size_t>(count, in.remaining() / 4);
}

// A list: 16-bit count, then the entries, each read by `read_one`.
template <class T, class ReadOne>
TevRpcResult<std::vector<T>> read_list(ByteReader& in, ReadOne read_one) {
  auto count = in.u16();
  if (!count) return base::Unexpected(short_input());
  std::vector<T> items;
  items.reserve(bounded_reserve(*count, in));
  for (unsigned i = 0; i < *count; ++i) {
    auto item = read_one(in);
    // One bad entry fails the whole list, and the entries read so far are dropped.
    if (!item) return base::Unexpected(std::move(item).error());
    items.push_back(std::move(*item));
  }
  return items;
}

// The fields that interface and procedure definitions share: id, flags, and
// the name when the flags say it is there.
template <class Def>
TevRpcResult<Def> read_def_head(ByteReader& in) {
  Def d;
  auto id = in.u16();
  if (!id) return base::Unexpected(short_input());
  auto flags = in.u16();
  if (!flags) return base::Unexpected(short_input());
  d.id = *id;
  d.flags = *flags;
  // Without the flag there are no name bytes, not even a length, so nothing may be read and the
  // name stays empty.
  if (d.flags & kDefFlagName) {
    auto name = read_name(in);
    if (!name) return base::Unexpected(std::move(name).error());
    d.name = std::move(*name);
  }
  return d;
}

TevRpcResult<std::vector<TevRpcProcDef>> read_proc_defs(ByteReader& in) {
  return read_list<TevRpcProcDef>(in, read_def_head<TevRpcProcDef>);
}

TevRpcResult<TevRpcIfaceDef> read_iface_def(ByteReader& in) {
  auto d = read_def_head<TevRpcIfaceDef>(in);
  // Passes on either a failed head or a finished definition. With kDefFlagNoProcs no count
  // follows, and reading one would swallow the start of the next entry.
  if (!d || (d->flags & kDefFlagNoProcs)) return d;
  auto procs = read_proc_defs(in);
  if (!procs) return base::Unexpected(std::move(procs).error());
  d->procs = std::move(*procs);
  return d;
}

TevRpcResult<std::vector<TevRpcIfaceDef>> read_iface_defs(ByteReader& in) {
  return read_list<TevRpcIfaceDef>(in, read_iface_def);
}

// The raw payload: size - offset bytes (32-bit, wrapping). The length is
// checked against the input before anything is copied.
TevRpcResult<std::string> read_raw(ByteReader& in, const TevRpcHdr& hdr) {
  // The offset serves only to work out the length; the payload itself starts at the reader's
  // current position, right after the fixed fields. If the offset exceeds the size, the result
  // wraps: size 10 and offset 24 give 4294967282, which is then refused as short input unless that
  // many bytes are really there.
  const std::uint32_t len = hdr.size - static_cast<std::uint32_t>(hdr.offset);
  auto bytes = in.bytes(len);
  if (!bytes) return base::Unexpected(short_input());
  return std::string(*bytes);
}

template <class Msg>
TevRpcResult<TevRpcMessage> read_iface_list_message(ByteReader& in, const TevRpcHdr& hdr) {
  auto ifaces = read_iface_defs(in);
  if (!ifaces) return base::Unexpected(std::move(ifaces).error());
  Msg m{hdr, {}};
  m.msg.ifaces = std::move(*ifaces);
  return TevRpcMessage(std::move(m));
}

// `fixed` takes whichever type Msg::msg has, so callers can pass the fields in braces. The header
// is stored as it was read, with nothing recomputed.
template <class Msg>
TevRpcResult<TevRpcMessage> read_raw_message(ByteReader& in, const TevRpcHdr& hdr, decltype(Msg::msg) fixed) {
  auto raw = read_raw(in, hdr);
  if (!raw) return base::Unexpected(std::move(raw).error());
  return TevRpcMessage(Msg{hdr, fixed, std::move(*raw)});
}

// The fixed fields of a Call or a Result.
TevRpcResult<TevRpcCallMsg> read_call_fields(ByteReader& in) {
  // The order here must match the Call branch of TevRpcMessage::write_to(), write_call_head() and
  // the in-place offsets in read_call_view().
  auto call_id = in.u32();
  if (!call_id) return base::Unexpected(short_input());
  auto iface_id = in.u16();
  if (!iface_id) return base::Unexpected(short_input());
  auto proc_id = in.u16();
  if (!proc_id) return base::Unexpected(short_input());
  return TevRpcCallMsg{*call_id, *iface_id, *proc_id};
}

template <class Msg>
TevRpcResult<TevRpcMessage> read_call_or_result(ByteReader& in, const TevRpcHdr& hdr) {
  auto fields = read_call_fields(in);
  if (!fields) return base::Unexpected(std::move(fields).error());
  return read_raw_message<Msg>(in, hdr, {fields->call_id, fields->iface_id, fields->proc_id});
}

template <class Msg>
TevRpcResult<TevRpcMessage> read_verify_or_http(ByteReader& in, const TevRpcHdr& hdr) {
  auto call_id = in.u32();
  if (!call_id) return base::Unexpected(short_input());
  return read_raw_message<Msg>(in, hdr, {*call_id});
}

TevRpcResult<TevRpcMessage> read_handshake(ByteReader& in, const TevRpcHdr& hdr) {
  // Twelve bytes in wire order: 1 + 1 + 2 + 2 + 2 + 4. The values are passed on without being
  // judged; whether version, role or capabilities suit is left to the caller.
  auto major = in.u8();
  if (!major) return base::Unexpected(short_input());
  auto minor = in.u8();
  if (!minor) return base::Unexpected(short_input());
  auto arch = in.u16();
  if (!arch) return base::Unexpected(short_input());
  auto role = in.u16();
  if (!role) return base::Unexpected(short_input());
  auto caps = in.u16();
  if (!caps) return base::Unexpected(short_input());
  auto reserved = in.u32();
  if (!reserved) return base::Unexpected(short_input());
  return TevRpcMessage(TevRpcMessage::Handshake{hdr, {*major, *minor, *arch, *role, *caps, *reserved}});
}

TevRpcResult<TevRpcMessage> read_resolve(ByteReader& in, const TevRpcHdr& hdr) {
  auto node_id = in.u32();
  if (!node_id) return base::Unexpected(short_input());
  TevRpcMessage::Resolve m{hdr, {*node_id, std::nullopt}};
  // The header flags alone say whether an identity follows, not the number of bytes left. When
  // they say no, reading stops after node_id.
  if (resolve_has_identity(hdr.flags)) {
    auto id = read_identity(in);
    if (!id) return base::Unexpected(std::move(id).error());
    m.msg.identity = std::move(*id);
  }
  return TevRpcMessage(std::move(m));
}

}  // namespace message_codec

// Meant to run as soon as the header is known, before a body is read on the strength of its size.
// A size exactly at the limit passes.
TevRpcResult<void> check_message_size(std::uint32_t size) {
  if (size > kMaxMessageSize) {
    return base::Unexpected(TevRpcError::proto("Message size " + std::to_string(size) + " exceeds the limit of " +
                                               std::to_string(kMaxMessageSize) + " bytes"));
  }
  return {};
}

// The writer, the reader and set_header_lengths() all ask this one function, so they agree on
// whether an identity is in the message. Flags 0 and 0x4100 give true; 0x0100 gives false because
// 0x4000 is clear, and 0xC100 gives false because all three bits are set.
bool resolve_has_identity(std::uint16_t flags) {
  const bool failed_reverse_answer = (flags & 0xC100) == 0xC100;
  const bool reverse_request = (flags & 0x4100) == 0x0100;
  return !failed_reverse_answer && !reverse_request;
}

std::size_t TevRpcProcDef::encoded_len() const {
  // 4 for id and flags, 2 for the name's length byte and terminator. A flagged name of the single
  // character U+00E9 makes 4 + 1 + 2 = 7.
  return 4 + ((flags & kDefFlagName) ? message_codec::char_count(name) + 2 : 0);
}

// Follows write_iface_def() step by step, and the two must change together. An interface named
// "ab" with one unnamed procedure takes 4 for its head, 4 for the name, 2 for the count and 4 for
// the procedure: 14.
std::size_t TevRpcIfaceDef::encoded_len() const {
  std::size_t n = 4;
  if (flags & kDefFlagName) n += message_codec::char_count(name) + 2;
  if (!(flags & kDefFlagNoProcs)) {
    n += 2;
    for (const auto& p : procs) n += p.encoded_len();
  }
  return n;
}

std::size_t iface_list_encoded_len(const std::vector<TevRpcIfaceDef>& ifaces) {
  // The 16-bit count that write_list() puts first; an empty list still takes these 2 bytes.
  std::size_t n = 2;
  for (const auto& i : ifaces) n += i.encoded_len();
  return n;
}

// The 5 is type, length byte, 16-bit flags and terminator, as write_identity() lays them out.
std::size_t TevRpcIdentityMsg::encoded_len() const { return message_codec::char_count(identity) + 5; }

TevRpcResult<TevRpcHdr> TevRpcHdr::read_from(ByteReader& in) {
  using message_codec::short_input;
  // Field by field, so that a short input leaves the position at the field
  // that ran short, like every other reader of the codec.
  auto size = in.u32();
  if (!size) return base::Unexpected(short_input());
  auto msg_type = in.u8();
  if (!msg_type) return base::Unexpected(short_input());
  auto offset = in.u8();
  if (!offset) return base::Unexpected(short_input());
  auto flags = in.u16();
  if (!flags) return base::Unexpected(short_input());
  auto src_id = in.u32();
  if (!src_id) return base::Unexpected(short_input());
  auto dst_id = in.u32();
  if (!dst_id) return base::Unexpected(short_input());
  return TevRpcHdr{*size, *msg_type, *offset, *flags, *src_id, *dst_id};
}

namespace {

// Little-endian stores and loads; one move each on a little-endian host.
template <class U>
void store_le(char* at, U v) {
  if constexpr (std::endian::native == std::endian::little) {
    // memcpy, because `at` need not be aligned for U; a store through a cast pointer would not be
    // allowed there. The caller provides room for sizeof(U) bytes.
    std::memcpy(at, &v, sizeof v);
  } else {
    for (std::size_t i = 0; i < sizeof v; ++i) at[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  }
}
void store_u16(char* at, std::uint16_t v) { store_le(at, v); }
void store_u32(char* at, std::uint32_t v) { store_le(at, v); }

// The 16 header bytes at `at`.
void store_hdr(char* at, const TevRpcHdr& h) {
  // Size at 0, type at 4, offset at 5, flags at 6, source at 8, destination at 12.
  // TevRpcHdr::read_from() and the fast path of read_call_view() rely on the same positions.
  store_u32(at, h.size);
  at[4] = static_cast<char>(h.msg_type);
  at[5] = static_cast<char>(h.offset);
  store_u16(at + 6, h.flags);
  store_u32(at + 8, h.src_id);
  store_u32(at + 12, h.dst_id);
}

}  // namespace

// Writes the fields as they stand. Size and offset are not worked out here, so they must be set
// beforehand, for example by TevRpcMessage::set_header_lengths().
void TevRpcHdr::write_to(std::string& out) const {
  char bytes[kLen];
  store_hdr(bytes, *this);
  out.append(bytes, kLen);
}

namespace {

template <class U>
U load_le(const unsigned char* at) {
  U v = 0;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&v, at, sizeof v);
  } else {
    // The bytes are unsigned, so one of 0x80 or more is not sign-extended into the higher bits of
    // the result.
    for (std::size_t i = 0; i < sizeof v; ++i) v = static_cast<U>(v | (static_cast<U>(at[i]) << (8 * i)));
  }
  return v;
}
std::uint16_t load_u16(const unsigned char* at) { return load_le<std::uint16_t>(at); }
std::uint32_t load_u32(const unsigned char* at) { return load_le<std::uint32_t>(at); }

}  // namespace

// Has three outcomes: nullopt when the header names another kind of message, an error when the
// input is short or too large, or the view. The view's raw part points into `bytes` and is not
// copied, so that buffer must outlive the view.
std::optional<TevRpcResult<TevRpcCallView>> read_call_view(std::string_view bytes) {
  using namespace message_codec;
  constexpr std::size_t kHead = TevRpcHdr::kLen + TevRpcCallMsg::kLen;
  // Covers the fixed-position loads up to p + 23, and also keeps bytes.size() - kHead below from
  // wrapping.
  if (bytes.size() >= kHead) {
    // The usual case, read in place: the reader below gives the same view.
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto kind = static_cast<TevRpcMsgType>(p[4]);
    if (kind != TevRpcMsgType::Call && kind != TevRpcMsgType::Result) return std::nullopt;
    TevRpcHdr h{load_u32(p), p[4], p[5], load_u16(p + 6), load_u32(p + 8), load_u32(p + 12)};
    const std::uint32_t raw_len = h.size - static_cast<std::uint32_t>(h.offset);
    // With size 30 and offset 24, raw_len is 6, and at least 30 bytes must be present. When either
    // test fails, control drops to the reader below, which finds the same problem again and builds
    // the proper error. Bytes beyond the payload are ignored.
    if (h.size <= kMaxMessageSize && raw_len <= bytes.size() - kHead) {
      return TevRpcResult<TevRpcCallView>(TevRpcCallView{
          h, TevRpcCallMsg{load_u32(p + 16), load_u16(p + 20), load_u16(p + 22)}, bytes.substr(kHead, raw_len)});
    }
  }
  // Reached by input shorter than the fixed part and by input that failed the tests above. The
  // header must be complete before the kind is looked at, so fewer than 16 bytes is an error
  // whatever the kind would have been.
  ByteReader in(bytes);
  auto hdr = TevRpcHdr::read_from(in);
  if (!hdr) return TevRpcResult<TevRpcCallView>(base::Unexpected(std::move(hdr).error()));
  const auto kind = static_cast<TevRpcMsgType>(hdr->msg_type);
  // Tested before the size limit, as in the fast path, so an oversized message of another kind
  // gives nullopt here and is left for TevRpcMessage::read_from() to refuse.
  if (kind != TevRpcMsgType::Call && kind != TevRpcMsgType::Result) return std::nullopt;
  if (auto r = check_message_size(hdr->size); !r) {
    return TevRpcResult<TevRpcCallView>(base::Unexpected(std::move(r).error()));
  }
  auto fields = read_call_fields(in);
  if (!fields) return TevRpcResult<TevRpcCallView>(base::Unexpected(std::move(fields).error()));
  auto raw = in.bytes(hdr->size - static_cast<std::uint32_t>(hdr->offset));
  if (!raw) return TevRpcResult<TevRpcCallView>(base::Unexpected(short_input()));
  return TevRpcResult<TevRpcCallView>(TevRpcCallView{*hdr, *fields, *raw});
}

// Appends only the header and the call fields. The caller must then append exactly `raw_len`
// bytes, or the size in the header will not match what follows.
void write_call_head(std::string& out, TevRpcMsgType kind, std::uint16_t flags, TevId src_id, TevId dst_id,
                     const TevRpcCallMsg& fields, std::size_t raw_len) {
  constexpr auto kHead = TevRpcHdr::kLen + TevRpcCallMsg::kLen;
  TevRpcHdr h;
  // The sum is cut to 32 bits, and readers refuse sizes above kMaxMessageSize, so the caller has
  // to keep raw_len within that limit. For raw_len 6 this gives size 30 with offset 24, from which
  // a reader gets back 30 - 24 = 6.
  h.size = static_cast<std::uint32_t>(kHead + raw_len);
  h.msg_type = static_cast<std::uint8_t>(kind);
  h.offset = static_cast<std::uint8_t>(kHead);
  h.flags = flags;
  h.src_id = src_id;
  h.dst_id = dst_id;
  char bytes[kHead];
  store_hdr(bytes, h);
  store_u32(bytes + 16, fields.call_id);
  store_u16(bytes + 20, fields.iface_id);
  store_u16(bytes + 22, fields.proc_id);
  out.append(bytes, kHead);
}

// Reads the header, checks the size, then lets the type byte pick the body reader. For Call,
// Result, Verify and Http the header's size decides how much payload is taken; the other kinds are
// read by their own counts and flags. After an error `in` may stand in the middle of the message.
TevRpcResult<TevRpcMessage> TevRpcMessage::read_from(ByteReader& in) {
  using namespace message_codec;
  auto hdr = TevRpcHdr::read_from(in);
  if (!hdr) return base::Unexpected(std::move(hdr).error());
  if (auto r = check_message_size(hdr->size); !r) return base::Unexpected(std::move(r).error());

  switch (static_cast<TevRpcMsgType>(hdr->msg_type)) {
    case TevRpcMsgType::Handshake: return read_handshake(in, *hdr);
    case TevRpcMsgType::Register: return read_iface_list_message<Register>(in, *hdr);
    case TevRpcMsgType::Bind: return read_iface_list_message<Bind>(in, *hdr);
    case TevRpcMsgType::Unbind: return read_iface_list_message<Unbind>(in, *hdr);
    case TevRpcMsgType::Identity: {
      auto id = read_identity(in);
      if (!id) return base::Unexpected(std::move(id).error());
      return TevRpcMessage(Identity{*hdr, std::move(*id)});
    }
    case TevRpcMsgType::Resolve: return read_resolve(in, *hdr);
    case TevRpcMsgType::Call: return read_call_or_result<Call>(in, *hdr);
    case TevRpcMsgType::Result: return read_call_or_result<Result>(in, *hdr);
    case TevRpcMsgType::Verify: return read_verify_or_http<Verify>(in, *hdr);
    case TevRpcMsgType::Http: return read_verify_or_http<Http>(in, *hdr);
    case TevRpcMsgType::Terminate: return TevRpcMessage(Terminate{*hdr});
  }
  // A type byte that matches no case lands here. Only the header has been consumed, and the error
  // is Internal, not Proto.
  return base::Unexpected(TevRpcError::internal("Msg type unknown - (" + std::to_string(hdr->msg_type) + ")"));
}

TevRpcResult<void> TevRpcMessage::write_to(std::string& out) const {
  using namespace message_codec;
  // `out` may already hold earlier messages, so a failure must cut back to this point and not
  // clear the string.
  const std::size_t start = out.size();
  hdr().write_to(out);
  auto r = std::visit(
      [&out](const auto& m) -> TevRpcResult<void> {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, Handshake>) {
          put_u8(out, m.msg.version_major);
          put_u8(out, m.msg.version_minor);
          put_u16(out, m.msg.arch_flags);
          put_u16(out, m.msg.role_flags);
          put_u16(out, m.msg.capabilities);
          put_u32(out, m.msg.reserved);
          return {};
        } else if constexpr (std::is_same_v<M, Register> || std::is_same_v<M, Bind> || std::is_same_v<M, Unbind>) {
          return write_iface_defs(out, m.msg.ifaces);
        } else if constexpr (std::is_same_v<M, Identity>) {
          return write_identity(out, m.msg);
        } else if constexpr (std::is_same_v<M, Resolve>) {
          put_u32(out, m.msg.node_id);
          if (!resolve_has_identity(m.hdr.flags)) return {};
          // The flags promise an identity that a reader will insist on, so writing without one
          // would make it take the following bytes for the identity.
          if (!m.msg.identity) return base::Unexpected(TevRpcError::internal("Resolve identity missing"));
          return write_identity(out, *m.msg.identity);
        } else if constexpr (std::is_same_v<M, Call> || std::is_same_v<M, Result>) {
          put_u32(out, m.msg.call_id);
          put_u16(out, m.msg.iface_id);
          put_u16(out, m.msg.proc_id);
          // No length goes in front of the payload; the reader gets it as size minus offset, so
          // the header must match raw.size().
          out += m.raw;
          return {};
        } else if constexpr (std::is_same_v<M, Verify> || std::is_same_v<M, Http>) {
          put_u32(out, m.msg.call_id);
          out += m.raw;
          return {};
        } else {
          // Makes a message type added to the variant without its own branch fail to compile,
          // instead of being written as a bare header.
          static_assert(std::is_same_v<M, Terminate>);
          return {};
        }
      },
      v_);
  if (!r) out.resize(start);  // leave no partial message behind
  return r;
}

// Call this after the last change to body or flags and before write_to(), which copies the header
// unchanged. It sets type, size and offset from the alternative held; flags and both ids stay as
// they are, and for Resolve the flags must already be right because the size depends on them.
void TevRpcMessage::set_header_lengths() {
  std::visit(
      [](auto& m) {
        using M = std::decay_t<decltype(m)>;
        constexpr auto kHdr = static_cast<std::uint32_t>(TevRpcHdr::kLen);
        std::uint32_t size = kHdr;
        std::uint32_t offset = kHdr;
        if constexpr (std::is_same_v<M, Handshake>) {
          m.hdr.msg_type = static_cast<std::uint8_t>(TevRpcMsgType::Handshake);
          // Size and offset are equal, so size minus offset is 0: a handshake has no payload after
          // its fixed fields.
          size = offset = kHdr + TevRpcHandshakeMsg::kLen;
        } else if constexpr (std::is_same_v<M, Register> || std::is_same_v<M, Bind> || std::is_same_v<M, Unbind>) {
          constexpr auto kType = std::is_same_v<M, Register> ? TevRpcMsgType::Register
                                 : std::is_same_v<M, Bind>   ? TevRpcMsgType::Bind
                                                             : TevRpcMsgType::Unbind;
          m.hdr.msg_type = static_cast<std::uint8_t>(kType);
          // The offset stays at the header length here, as it does for Identity and Resolve, so
          // size minus offset is the length of the whole body.
          size += static_cast<std::uint32_t>(iface_list_encoded_len(m.msg.ifaces));
        } else if constexpr (std::is_same_v<M, Identity>) {
          m.hdr.msg_type = static_cast<std::uint8_t>(TevRpcMsgType::Identity);
          size += static_cast<std::uint32_t>(m.msg.encoded_len());
        } else if constexpr (std::is_same_v<M, Resolve>) {
          m.hdr.msg_type = static_cast<std::uint8_t>(TevRpcMsgType::Resolve);
          size += 4;
          // If the flags call for an identity and none is set, the size simply leaves it out; this
          // function cannot fail, and write_to() reports the missing identity.
          if (resolve_has_identity(m.hdr.flags) && m.msg.identity) {
            size += static_cast<std::uint32_t>(m.msg.identity->encoded_len());
          }
        } else if constexpr (std::is_same_v<M, Call> || std::is_same_v<M, Result>) {
          m.hdr.msg_type =
              static_cast<std::uint8_t>(std::is_same_v<M, Call> ? TevRpcMsgType::Call : TevRpcMsgType::Result);
          // The offset counts header and fixed fields, and the size adds the payload: 6 raw bytes
          // give offset 24 and size 30, the same numbers write_call_head() produces.
          offset = kHdr + TevRpcCallMsg::kLen;
          size = offset + static_cast<std::uint32_t>(m.raw.size());
        } else if constexpr (std::is_same_v<M, Verify> || std::is_same_v<M, Http>) {
          m.hdr.msg_type =
              static_cast<std::uint8_t>(std::is_same_v<M, Verify> ? TevRpcMsgType::Verify : TevRpcMsgType::Http);
          offset = kHdr + TevRpcVerifyMsg::kLen;
          size = offset + static_cast<std::uint32_t>(m.raw.size());
        } else {
          m.hdr.msg_type = static_cast<std::uint8_t>(TevRpcMsgType::Terminate);
        }
        m.hdr.size = size;
        // The offset field is one byte wide. It never covers more than the header and a fixed
        // part, not the variable-length data, which keeps it small enough.
        m.hdr.offset = static_cast<std::uint8_t>(offset);
      },
      v_);
}

// Works because each alternative has a member `hdr` of the same type. The reference points into
// the alternative now held, so it must not be used after another message is assigned over this
// one.
TevRpcHdr& TevRpcMessage::hdr() {
  return std::visit([](auto& m) -> TevRpcHdr& { return m.hdr; }, v_);
}

const TevRpcHdr& TevRpcMessage::hdr() const {
  return std::visit([](const auto& m) -> const TevRpcHdr& { return m.hdr; }, v_);
}

}  // namespace tevrpc
