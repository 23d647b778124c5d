/*
 * Checks the message codec against fixed bytes. A shared table pairs the wire bytes of sample
 * messages with their decoded form and drives the decoding, encoding, header length, truncation
 * and call view tests, so a new row there extends them together. A second table lists malformed
 * inputs with the expected error and the position where the reader stops. The remaining tests
 * cover single rules: the size limit, optional identities, name characters, messages placed back
 * to back, and refusals by the encoder.
 */
#include "tevrpc/message.hpp"

#include <cctype>
#include <string>

#include <gtest/gtest.h>

namespace tevrpc {
namespace {

// Bytes from hex digits; blanks are ignored: hex("1c00 0000").
std::string hex(std::string_view digits) {
  // Works through the digits in pairs, high one first, so the input must hold whole pairs: a lone
  // last digit adds no byte.
  std::string out;
  // Holds the pending high digit; -1 means the next digit starts a new byte.
  int hi = -1;
  for (char c : digits) {
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    // A letter counts from 10, so 'c' gives 12; characters other than hex digits are not detected.
    const int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10;
    if (hi < 0) {
      hi = v;
    } else {
      // For "1c" this is 1 * 16 + 12 = 28.
      out.push_back(static_cast<char>(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}

// The arguments follow the wire order of the header: 4 bytes of size, 1 of type, 1 of offset, 2 of
// flags and 4 for each id, 16 bytes together.
TevRpcHdr hdr(std::uint32_t size, std::uint8_t type, std::uint8_t offset, std::uint16_t flags, TevId src,
              TevId dst) {
  return TevRpcHdr{size, type, offset, flags, src, dst};
}

// One example per kind: its bytes on the wire and the message they stand for.
struct WireCase {
  // Shown in the failure trace, so it should tell the rows apart.
  std::string_view name;
  std::string bytes;
  TevRpcMessage msg;
};

// Integers are stored low byte first: "0040" is 0x4000 and "02000100" is the id 0x00010002. A name
// is a length byte, its characters and a terminating byte, and it is present when flag 0x1000 is
// set on the interface or procedure. Flag 0x2000 on an interface means that no procedure count
// follows.
std::vector<WireCase> wire_cases() {
  using M = TevRpcMessage;
  // The first two header fields must fit the bytes written: size is the whole message, and offset
  // is 16 for the list kinds but 24 for a Call, past its 8 bytes of ids. The call row has 24 + 4
  // payload bytes, hence 28 or 0x1c.
  return {
      {"handshake answer",
       hex("1c000000 01 1c 0040 00000100 01000100"  // header
           "01 00 0100 0000 0000 00000000"),
       M::Handshake{hdr(28, 1, 28, 0x4000, 0x00010000, 0x00010001), {1, 0, 1, 0, 0, 0}}},
      {"register with named and unnamed procedures",
       hex("30000000 0b 10 0000 02000100 00000100"
           "0100"                                    // one interface
           "0300 0010 03 6b6976 00"                  // id 3, named "kiv"
           "0200"                                    // two procedures
           "0000 0010 09 48616e647368616b65 00"      // 0 "Handshake"
           "0500 0000"),                             // 5, no name
       M::Register{hdr(48, 11, 16, 0, 0x00010002, 0x00010000),
                   {{{3, 0x1000, "kiv", {{0, 0x1000, "Handshake"}, {5, 0, ""}}}}}}},
      {"register with no interfaces", hex("12000000 0b 10 0000 02000100 00000100 0000"),
       M::Register{hdr(18, 11, 16, 0, 0x00010002, 0x00010000), {}}},
      {"identify request", hex("18000000 0d 10 0000 02000100 00000100 01 03 0000 6b6976 00"),
       M::Identity{hdr(24, 13, 16, 0, 0x00010002, 0x00010000), {TevRpcIdentityType::Upn, 0, "kiv"}}},
      {"resolve forward request", hex("1c000000 0f 10 0000 02000100 00000100 00000000 02 03 0700 737276 00"),
       M::Resolve{hdr(28, 15, 16, 0, 0x00010002, 0x00010000),
                  {0, TevRpcIdentityMsg{TevRpcIdentityType::Spn, 7, "srv"}}}},
      {"resolve reverse request", hex("14000000 0f 10 0001 02000100 00000100 03000100"),
       M::Resolve{hdr(20, 15, 16, 0x0100, 0x00010002, 0x00010000), {0x00010003, std::nullopt}}},
      {"bind request with a bare interface", hex("16000000 10 10 0000 02000100 03000200 0100 0900 0020"),
       M::Bind{hdr(22, 16, 16, 0, 0x00010002, 0x00020003), {{{9, 0x2000, "", {}}}}}},
      {"reversed unbind", hex("16000000 11 10 0010 00000100 02000100 0100 0700 0020"),
       M::Unbind{hdr(22, 17, 16, 0x1000, 0x00010000, 0x00010002), {{{7, 0x2000, "", {}}}}}},
      {"call", hex("1c000000 15 18 0000 02000100 03000100 2a000000 0300 0000 9201a161"),
       M::Call{hdr(28, 21, 24, 0, 0x00010002, 0x00010003), {42, 3, 0}, hex("9201a161")}},
      {"failed result without payload", hex("18000000 16 18 1ec0 03000100 02000100 2a000000 0300 0000"),
       M::Result{hdr(24, 22, 24, 0xC01E, 0x00010003, 0x00010002), {42, 3, 0}, ""}},
      {"verify", hex("1a000000 0e 14 0000 02000100 00000100 05000000 474554202f20"),
       M::Verify{hdr(26, 14, 20, 0, 0x00010002, 0x00010000), {5}, "GET / "}},
      {"http response", hex("17000000 17 14 0042 03000100 02000100 06000000 4f4b21"),
       M::Http{hdr(23, 23, 20, 0x4200, 0x00010003, 0x00010002), {6}, "OK!"}},
      {"terminate", hex("10000000 09 10 0000 02000100 00000100"),
       M::Terminate{hdr(16, 9, 16, 0, 0x00010002, 0x00010000)}},
  };
}

// Besides the message itself, the final position is compared, so a decoder that leaves bytes of a
// message behind fails even when the fields match.
TEST(MessageCodec, DecodesEveryKind) {
  for (const auto& c : wire_cases()) {
    SCOPED_TRACE(c.name);
    ByteReader in(c.bytes);
    auto r = TevRpcMessage::read_from(in);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(*r, c.msg) << r->debug();
    EXPECT_EQ(in.position(), c.bytes.size());
  }
}

TEST(MessageCodec, EncodesEveryKind) {
  for (const auto& c : wire_cases()) {
    SCOPED_TRACE(c.name);
    // Starts with some content in the buffer to tell appending from overwriting.
    std::string out = "prefix";
    ASSERT_TRUE(c.msg.write_to(out));
    EXPECT_EQ(out, "prefix" + c.bytes);  // appends, keeps what was there
  }
}

// Clears the three fields that follow from a message's content and expects them back. Flags and
// ids are not derivable and must stay untouched, which the comparison of the whole header covers.
TEST(MessageCodec, SetHeaderLengthsFollowsTheEncodedLengths) {
  for (const auto& c : wire_cases()) {
    SCOPED_TRACE(c.name);
    TevRpcMessage m = c.msg;
    m.hdr().size = 0;
    m.hdr().offset = 0;
    m.hdr().msg_type = 0;
    m.set_header_lengths();
    EXPECT_EQ(m.hdr(), c.msg.hdr());
  }
}

// Every proper prefix of a valid message is short input: no reader accepts a
// message that stops early.
TEST(MessageCodec, EveryTruncationOfAMessageIsShortInput) {
  for (const auto& c : wire_cases()) {
    // Starts at the empty input and stops one byte before the full message, which would be valid.
    for (std::size_t len = 0; len < c.bytes.size(); ++len) {
      SCOPED_TRACE(testing::Message() << c.name << ", first " << len << " bytes");
      const std::string prefix = c.bytes.substr(0, len);
      ByteReader in(prefix);
      auto r = TevRpcMessage::read_from(in);
      ASSERT_FALSE(r) << r->debug();
      // Asserted rather than expected, because the next line reads the I/O error that this kind
      // holds.
      ASSERT_EQ(r.error().kind(), TevRpcError::Kind::Io);
      EXPECT_EQ(r.error().io_error().kind, IoError::Kind::UnexpectedEof);
    }
  }
}

// An input the decoder must refuse, with the exact text and place of the refusal.
struct MalformedCase {
  std::string_view name;
  std::string bytes;
  std::string_view want;     // display text of the error
  std::size_t position;      // where the reader stays
};

// Must stay above the table: objects at namespace scope in one file are initialised from top to
// bottom, and the rows keep views into this string.
const std::string kShort = "failed to fill whole buffer";

// The position is the start of the field that ran short: with 15 header bytes the fields before
// dst_id take 4 + 1 + 1 + 2 + 4 = 12. A field that was complete but had a bad value has been
// consumed, so an unknown identity type right after the header leaves 17, not 16. A name whose
// length byte promises too much stops after that byte: 16 + 2 + 4 + 1 = 23.
const MalformedCase kMalformedCases[] = {
    {"empty input", "", kShort, 0},
    // The header is read field by field: the position stops where a field ran short.
    {"7 header bytes", hex("1c000000 01 1c 00"), kShort, 6},
    {"15 header bytes", hex("1c000000 01 1c 0040 00000100 010001"), kShort, 12},
    {"handshake stopping after 11 payload bytes",
     hex("1c000000 01 1c 0000 00000100 01000100 0100 0100 0000 0000 000000"), kShort, 24},
    {"msg_type 0", hex("10000000 00 10 0000 00000000 00000000 ffff"), "Internal error: Msg type unknown - (0)", 16},
    {"msg_type 2", hex("10000000 02 10 0000 00000000 00000000"), "Internal error: Msg type unknown - (2)", 16},
    {"msg_type 30", hex("10000000 1e 10 0000 00000000 00000000"), "Internal error: Msg type unknown - (30)", 16},
    {"msg_type 255", hex("10000000 ff 10 0000 00000000 00000000"), "Internal error: Msg type unknown - (255)", 16},
    {"identity type 7", hex("18000000 0d 10 0000 00000000 00000000 07 03 0000 6b6976 00"),
     "Protocol error: Unknown identity type - (7)", 17},
    {"identity without terminating byte", hex("18000000 0d 10 0000 00000000 00000000 01 03 0000 6b6976"), kShort, 23},
    {"identity name cut short", hex("18000000 0d 10 0000 00000000 00000000 01 03 0000 6b69"), kShort, 20},
    {"forward resolve without identity", hex("14000000 0f 10 0000 00000000 00000000 03000100"), kShort, 20},
    {"reverse answer with bad identity type", hex("1c000000 0f 10 0041 00000000 00000000 03000100 03"),
     "Protocol error: Unknown identity type - (3)", 21},
    {"register announcing two interfaces, holding one", hex("18000000 0b 10 0000 00000000 00000000 0200 0100 0020"),
     kShort, 22},
    {"interface name longer than the input", hex("18000000 0b 10 0000 00000000 00000000 0100 0100 0010 20 6b"), kShort,
     23},
    {"procedure list cut inside a procedure", hex("18000000 0b 10 0000 00000000 00000000 0100 0100 0000 0100 0000"),
     kShort, 26},
    {"call header only", hex("18000000 15 18 0000 00000000 00000000"), kShort, 16},
    {"call raw payload shorter than size - offset", hex("1c000000 15 18 0000 00000000 00000000 01000000 0000 0000 01"),
     kShort, 24},
    // size - offset wraps to 0xFFFFFFF8: refused without reserving memory.
    {"call offset beyond size", hex("10000000 15 18 0000 00000000 00000000 01000000 0000 0000 0102"), kShort, 24},
    {"http without call id", hex("14000000 17 14 0000 00000000 00000000 0100"), kShort, 16},
    {"size above 16 MiB", hex("01000001 09 10 0000 00000000 00000000"),
     "Protocol error: Message size 16777217 exceeds the limit of 16777216 bytes", 16},
    {"size 0xFFFFFFFF", hex("ffffffff 15 18 0000 00000000 00000000 01000000 0000 0000"),
     "Protocol error: Message size 4294967295 exceeds the limit of 16777216 bytes", 16},
};

TEST(MessageCodec, RejectsMalformedInput) {
  for (const auto& c : kMalformedCases) {
    SCOPED_TRACE(c.name);
    ByteReader in(c.bytes);
    auto r = TevRpcMessage::read_from(in);
    ASSERT_FALSE(r) << r->debug();
    EXPECT_EQ(r.error().display(), c.want);
    // Checked along with the text, since the same short input message can come from many fields.
    EXPECT_EQ(in.position(), c.position);
  }
}

// A Call or Result read in place is what the decoder reads, error for error;
// any other kind is left to the decoder. Over every example, its
// truncations and the malformed inputs above.
TEST(MessageCodec, CallViewsAgreeWithTheDecoder) {
  // Collects name and bytes together, because the two tables have different row types and the loop
  // below treats their inputs alike.
  std::vector<std::pair<std::string, std::string>> inputs;
  for (const auto& c : wire_cases()) {
    // Runs up to and including the full length, so the complete messages are compared as well as
    // their truncations.
    for (std::size_t len = 0; len <= c.bytes.size(); ++len) {
      inputs.emplace_back(std::string(c.name) + ", first " + std::to_string(len), c.bytes.substr(0, len));
    }
  }
  for (const auto& c : kMalformedCases) inputs.emplace_back(c.name, c.bytes);
  for (const auto& [name, bytes] : inputs) {
    SCOPED_TRACE(name);
    ByteReader in(bytes);
    auto decoded = TevRpcMessage::read_from(in);
    // The result has two layers: an empty optional means the bytes are not a Call or Result, and a
    // filled one holds either the view or the error.
    auto view = tevrpc::read_call_view(bytes);
    const bool call_or_result =
        decoded && (decoded->get_if<TevRpcMessage::Call>() || decoded->get_if<TevRpcMessage::Result>());
    // A valid message of another kind must give no view at all, not an error.
    if (decoded && !call_or_result) {
      EXPECT_FALSE(view.has_value());
      continue;
    }
    // No view means the kind could be told and was another one. The type is byte 4, so at least 5
    // bytes are needed; with fewer, the view must report the short input itself. The values 21 and
    // 22 are Call and Result.
    if (!view) {  // another kind, even when malformed
      ASSERT_FALSE(decoded);
      ASSERT_GE(bytes.size(), 5u);
      EXPECT_NE(bytes[4], 21);
      EXPECT_NE(bytes[4], 22);
      continue;
    }
    // Here the kind is Call or Result, or too few bytes came to tell, and both readers must fail
    // with the same text.
    if (!decoded) {
      ASSERT_FALSE(*view);
      EXPECT_EQ(view->error().display(), decoded.error().display());
      continue;
    }
    ASSERT_TRUE(*view) << view->error().display();
    // The first star opens the optional, the second the result inside it; both were checked above.
    const auto& v = **view;
    EXPECT_EQ(v.hdr, decoded->hdr());
    if (const auto* c = decoded->get_if<TevRpcMessage::Call>()) {
      EXPECT_EQ(v.msg, c->msg);
      EXPECT_EQ(v.raw, c->raw);
    } else {
      const auto* r = decoded->get_if<TevRpcMessage::Result>();
      // The view uses TevRpcCallMsg for both kinds, so a Result's ids are copied into one for the
      // comparison.
      EXPECT_EQ(v.msg, (tevrpc::TevRpcCallMsg{r->msg.call_id, r->msg.iface_id, r->msg.proc_id}));
      EXPECT_EQ(v.raw, r->raw);
    }
  }
}

// Builds a message in two steps, head first and payload after, and expects the same bytes as the
// table holds for the one-step encoder.
TEST(MessageCodec, CallHeadsAreTheEncodersBytes) {
  for (const auto& c : wire_cases()) {
    const auto* call = c.msg.get_if<TevRpcMessage::Call>();
    const auto* result = c.msg.get_if<TevRpcMessage::Result>();
    if (!call && !result) continue;
    SCOPED_TRACE(c.name);
    const auto& h = c.msg.hdr();
    const std::string& raw = call ? call->raw : result->raw;
    const tevrpc::TevRpcCallMsg fields =
        call ? call->msg : tevrpc::TevRpcCallMsg{result->msg.call_id, result->msg.iface_id, result->msg.proc_id};
    std::string out = "prefix";
    // The payload length is passed ahead of the payload because the head contains the total size:
    // 4 payload bytes after a 24-byte head must be announced as 28.
    tevrpc::write_call_head(out, call ? tevrpc::TevRpcMsgType::Call : tevrpc::TevRpcMsgType::Result, h.flags, h.src_id,
                            h.dst_id, fields, raw.size());
    out += raw;
    EXPECT_EQ(out, "prefix" + c.bytes);
  }
}

// Five bytes complete the size and the type, so the input ends before the offset field.
TEST(MessageCodec, ShortInputIsAnEndOfInputIoError) {
  const std::string bytes = hex("1c000000 01");
  ByteReader in(bytes);
  auto r = TevRpcMessage::read_from(in);
  ASSERT_FALSE(r);
  ASSERT_EQ(r.error().kind(), TevRpcError::Kind::Io);
  EXPECT_EQ(r.error().io_error().kind, IoError::Kind::UnexpectedEof);
}

// The limit is inclusive. 16 MiB is 0x01000000, written low byte first as "00000001".
TEST(MessageCodec, AcceptsAMessageOfExactly16MiB) {
  std::string bytes = hex("00000001 17 14 0000 00000000 00000000 01000000");
  // Keeps the 20 bytes already there, header and call id, and fills the rest with payload up to
  // the announced size.
  bytes.resize(kMaxMessageSize, 'x');
  ByteReader in(bytes);
  auto r = TevRpcMessage::read_from(in);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->get_if<TevRpcMessage::Http>()->raw.size(), kMaxMessageSize - 20);
  EXPECT_EQ(in.position(), bytes.size());
}

// The check accepts a size of 0 and the limit itself and refuses one byte more.
TEST(MessageCodec, HeaderCheckRefusesOversizedMessages) {
  EXPECT_TRUE(check_message_size(0));
  EXPECT_TRUE(check_message_size(kMaxMessageSize));
  auto r = check_message_size(kMaxMessageSize + 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), TevRpcError::Kind::Proto);

  // A stream reader learns the size from the header alone.
  const std::string bytes = hex("01000001 15 18 0000 00000000 00000000");
  // Reading the header must succeed with an oversized size in it; refusing it is the job of the
  // separate check, which can run before a payload is read.
  ByteReader in(bytes);
  auto h = TevRpcHdr::read_from(in);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->size, kMaxMessageSize + 1);
  EXPECT_FALSE(check_message_size(h->size));

  ByteReader short_in(std::string_view(bytes).substr(0, 15));
  EXPECT_FALSE(TevRpcHdr::read_from(short_in));
  EXPECT_EQ(short_in.position(), 12u);  // at dst_id, the field that ran short
}

// In these rows a forward resolve carries an identity whatever its other flags are. With the
// reverse bit 0x0100 set, just the successful answer 0x4100 does: the request 0x0100 and the
// failures 0xC100 and 0xC11E hold the node id alone.
TEST(MessageCodec, ResolveCarriesAnIdentityByItsFlags) {
  struct Case {
    std::uint16_t flags;
    bool identity;
  };
  const Case cases[] = {{0x0000, true},  {0x8000, true},  {0x4100, true}, {0x4000, true},
                        {0xC01E, true},  {0x0100, false}, {0xC100, false}, {0xC11E, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "flags 0x" << std::hex << c.flags);
    EXPECT_EQ(resolve_has_identity(c.flags), c.identity);

    // The size field stays 0 because decoding this kind doesn't depend on it; the fields
    // themselves tell where the message ends.
    std::string bytes = hex("00000000 0f 10 0000 00000000 00000000 05000000");
    // The flags are bytes 6 and 7 of the header, low byte first, so 0xC11E is stored as 1E C1.
    bytes[6] = static_cast<char>(c.flags & 0xFF);
    bytes[7] = static_cast<char>(c.flags >> 8);
    bytes += hex("01 01 0000 61 00");  // an identity, used only when the flags ask for one
    ByteReader in(bytes);
    auto r = TevRpcMessage::read_from(in);
    ASSERT_TRUE(r) << r.error().display();
    const auto& msg = r->get_if<TevRpcMessage::Resolve>()->msg;
    EXPECT_EQ(msg.node_id, 5u);
    EXPECT_EQ(msg.identity.has_value(), c.identity);
    // Without an identity the reader stops after 16 header bytes and 4 of node id, leaving the 6
    // identity bytes unread; with one it reaches 26.
    EXPECT_EQ(in.position(), c.identity ? bytes.size() : 20u);
  }
}

// The byte after a name must be present but may hold something other than zero; here it is 0xFF
// and must not become part of the name.
TEST(MessageCodec, IgnoresTheValueOfTerminatingBytes) {
  const std::string bytes = hex("18000000 0d 10 0000 00000000 00000000 01 03 0000 6b6976 ff");
  ByteReader in(bytes);
  auto r = TevRpcMessage::read_from(in);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->get_if<TevRpcMessage::Identity>()->msg.identity, "kiv");
}

// On the wire a character is one byte, in memory it is UTF-8: byte E9 becomes the two bytes of
// U+00E9 and must turn back into one when written.
TEST(MessageCodec, NameBytesAreLatin1Characters) {
  const std::string bytes = hex("16000000 0d 10 0000 00000000 00000000 00 01 0000 e9 00");
  ByteReader in(bytes);
  auto r = TevRpcMessage::read_from(in);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->get_if<TevRpcMessage::Identity>()->msg.identity, "\u00e9");
  // Counts characters, not memory bytes: type 1, length 1, flags 2, one character and the
  // terminating byte make 6.
  EXPECT_EQ(r->get_if<TevRpcMessage::Identity>()->msg.encoded_len(), 6u);

  std::string out;
  ASSERT_TRUE(r->write_to(out));
  EXPECT_EQ(out, bytes);
}

TEST(MessageCodec, EncoderTakesTheLow8BitsOfEachCharacter) {
  // U+0141 has low byte 0x41; a byte that starts no sequence stands for
  // itself; an overlong form of "A" (E0 81 81) is read for its value.
  TevRpcMessage m = TevRpcMessage::Identity{{}, {TevRpcIdentityType::None, 0, "\u0141\xff\xe0\x81\x81"}};
  // Has to run before writing, as the message was made with an empty header.
  m.set_header_lengths();
  std::string out;
  ASSERT_TRUE(m.write_to(out));
  // Skips the 16 header bytes. The length byte is 3, one for each character, although the name
  // takes 6 bytes in memory.
  EXPECT_EQ(out.substr(16), hex("00 03 0000 41ff41 00"));
  // 16 for the header, 4 for type, length and flags, 3 characters and the terminating byte.
  EXPECT_EQ(m.hdr().size, 24u);
}

// The reader must stop exactly at the end of a message, since the next one starts there and
// nothing marks the border.
TEST(MessageCodec, DecodesMessagesPlacedBackToBack) {
  const std::string bytes = hex("10000000 09 10 0000 02000100 00000100"
                                "17000000 17 14 0000 02000100 00000100 06000000 4f4b21"
                                "ffff");
  ByteReader in(bytes);
  auto first = TevRpcMessage::read_from(in);
  ASSERT_TRUE(first);
  EXPECT_NE(first->get_if<TevRpcMessage::Terminate>(), nullptr);
  EXPECT_EQ(in.position(), 16u);
  auto second = TevRpcMessage::read_from(in);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->get_if<TevRpcMessage::Http>()->raw, "OK!");
  // The last two bytes belong to neither message and must be left unread.
  EXPECT_EQ(in.position(), bytes.size() - 2);
}

// The payload length is size minus offset, here 24 - 24 = 0, so the two bytes that follow are not
// taken for payload even though they are available.
TEST(MessageCodec, CallWithEqualSizeAndOffsetHasAnEmptyPayload) {
  const std::string bytes = hex("18000000 15 18 0000 00000000 00000000 01000000 0200 0300 aabb");
  ByteReader in(bytes);
  auto r = TevRpcMessage::read_from(in);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->get_if<TevRpcMessage::Call>()->raw.empty());
  EXPECT_EQ(in.position(), 24u);
}

TEST(MessageCodec, EncoderRefusesMessagesOutsideTheFormatAndLeavesTheBufferAlone) {
  using M = TevRpcMessage;
  // One character more than a length byte can express.
  const TevRpcProcDef long_proc{1, kDefFlagName, std::string(256, 'p')};
  // One entry past the limit, which makes 65536, more than a two-byte count can hold.
  std::vector<TevRpcIfaceDef> too_many(kMaxListLen + 1, TevRpcIfaceDef{1, kDefFlagNoProcs, "", {}});
  struct Case {
    std::string_view name;
    TevRpcMessage msg;
    std::string_view want;
  };
  const Case cases[] = {
      {"identity of 256 characters", M::Identity{{}, {TevRpcIdentityType::Upn, 0, std::string(256, 'a')}},
       "Internal error: Name too long - (256 characters)"},
      {"procedure name of 256 characters", M::Register{{}, {{{1, 0, "", {long_proc}}}}},
       "Internal error: Name too long - (256 characters)"},
      {"65536 interfaces", M::Bind{{}, {too_many}}, "Internal error: List too long - (65536 entries)"},
      {"forward resolve without identity", M::Resolve{{}, {5, std::nullopt}},
       "Internal error: Resolve identity missing"},
  };
  // The buffer must come back unchanged even when the offending part lies deep in a message, as
  // with the procedure name, which follows the header and the interface's own fields.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = "kept";
    auto r = c.msg.write_to(out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), c.want);
    EXPECT_EQ(out, "kept");
  }
}

TEST(MessageCodec, NamesUpTo255CharactersRoundTrip) {
  // 255 characters, 510 bytes of UTF-8: the limit counts characters.
  std::string name;
  // Each of these characters takes two bytes in memory but one on the wire, so a limit applied to
  // the string's size would wrongly refuse the name.
  for (int i = 0; i < 255; ++i) name += "\u00e9";
  TevRpcMessage m = TevRpcMessage::Register{{}, {{{4, kDefFlagName, name, {{0, kDefFlagName, "x"}}}}}};
  m.set_header_lengths();
  std::string out;
  ASSERT_TRUE(m.write_to(out));
  // The size computed ahead must match what the encoder really wrote, including the name's reduced
  // wire length.
  EXPECT_EQ(out.size(), m.hdr().size);
  ByteReader in(out);
  auto back = TevRpcMessage::read_from(in);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, m);
}

}  // namespace
}  // namespace tevrpc
