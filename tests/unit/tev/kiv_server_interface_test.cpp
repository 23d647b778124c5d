/*
 * Pins the MessagePack bytes exchanged with the server's interface and with its clients. Writing
 * is strict and reading is lenient: results have fixed-width numbers, but arguments and client
 * results are accepted in other integer widths. The dispatch tests send raw argument bytes to an
 * interface built over a server without repositories, and compare either the encoded result or the
 * RPC failure code.
 */
#include "tev/kiv_server_interface.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "support/async_harness.hpp"
#include "support/server_context_builder.hpp"
#include "tev/kiv_client.hpp"
#include "tev/msgpack_codec.hpp"

namespace kiv_server::tev {
namespace {

using tevrpc::TevRpcErrorCode;

// The loop variable is unsigned so that bytes from 0x80 up give a table index of 0 to 15; a signed
// char could shift to a negative one. 0x93 becomes "93".
std::string hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += kHex[c >> 4];
    out += kHex[c & 0xf];
  }
  return out;
}

// Takes ints so that values such as 0x93 need no cast at each use, and keeps zero bytes, which a
// plain string literal would end at.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

// ---- Result forms ----

TEST(KivServerResults, AreWrittenInTheirFixedWidthForms) {
  struct Case {
    std::string_view name;
    std::string got;
    std::string_view want;
  };
  // Forty characters are more than the 31 that fit in a one-byte text header, so this takes the
  // str8 form: d9, then 28 for the length.
  const std::string long_text(40, 'x');
  // Codes are written as d2 with four bytes and unsigned numbers as ce with four bytes, even for 0
  // or 1. Texts do take the shortest header, so "a" is a1 61. An empty byte string is still
  // written, as c4 00, which keeps the number of elements the same on failure.
  const Case cases[] = {
      {"handshake [0, 1, 0x71]", encode_handshake_result(0, 1, 0x71),
       "93 d2 00 00 00 00 ce 00 00 00 01 ce 00 00 00 71"},
      {"code [0]", encode_code_result(0), "91 d2 00 00 00 00"},
      {"code [-1]", encode_code_result(-1), "91 d2 ff ff ff ff"},
      {"session [0, 7, a, \"\"]", encode_session_result(0, 7, "a", ""), "94 d2 00 00 00 00 ce 00 00 00 07 a1 61 a0"},
      {"identity [0, 12, 2 bytes]", encode_identity_result(0, "12", bytes({1, 2})),
       "93 d2 00 00 00 00 a2 31 32 c4 02 01 02"},
      {"identity failure [1, \"\", bin0]", encode_identity_result(1, "", ""), "93 d2 00 00 00 01 a0 c4 00"},
      {"text [9, \"\"]", encode_text_result(9, ""), "92 d2 00 00 00 09 a0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hex(c.got), c.want);
  }
  // Longer texts take str8 and str16; byte strings bin16.
  EXPECT_EQ(hex(encode_text_result(0, long_text).substr(6, 2)), "d9 28");
  // The text header starts at offset 6, after one byte of array header and five of code. 300 is
  // 0x012c, too long for str8, so da is followed by two length bytes.
  EXPECT_EQ(hex(encode_text_result(0, std::string(300, 'y')).substr(6, 3)), "da 01 2c");
  // One byte further than in the texts above, because the empty first text takes a0. 256 is the
  // first length that no longer fits in bin8.
  EXPECT_EQ(hex(encode_identity_result(0, "", std::string(256, 'z')).substr(7, 3)), "c5 01 00");
}

// ---- KivClient arguments and results ----

TEST(KivClientForms, ArgumentsAreWrittenExactly) {
  std::string out;
  // The four fields become an array in their declared order, with empty texts written as a0 and
  // not left out.
  kiv_client::encode_session_initiate_args({7, "ab", "", "c"}, out);
  EXPECT_EQ(hex(out), "94 ce 00 00 00 07 a2 61 62 a0 a1 63");
  out.clear();
  kiv_client::encode_session_terminate_args({7, -1}, out);
  EXPECT_EQ(hex(out), "92 ce 00 00 00 07 d2 ff ff ff ff");
}

TEST(KivClientForms, ResultsAreReadLeniently) {
  struct Case {
    std::string_view name;
    std::string payload;
    std::optional<kiv_client::SessionInitiateResult> want;
  };
  // The integer's width does not matter but its value does: 0x80000000 is one past the largest
  // 32-bit signed number and is refused. Surplus elements are ignored, while a missing one is an
  // error. Texts must be str and valid UTF-8, so the same byte sent as bin fails.
  const Case cases[] = {
      {"fixint code", bytes({0x93, 0x00, 0xa1, 'x', 0xa0}), kiv_client::SessionInitiateResult{0, "x", ""}},
      {"uint8 code", bytes({0x93, 0xcc, 0x00, 0xa0, 0xa0}), kiv_client::SessionInitiateResult{0, "", ""}},
      {"int64 code", bytes({0x93, 0xd3, 0, 0, 0, 0, 0, 0, 0, 0, 0xa0, 0xa0}),
       kiv_client::SessionInitiateResult{0, "", ""}},
      {"negative fixint", bytes({0x93, 0xff, 0xa0, 0xa0}), kiv_client::SessionInitiateResult{-1, "", ""}},
      {"array of 5, extra ignored", bytes({0x95, 0x05, 0xa0, 0xa1, 'q', 0xc0, 0xc0}),
       kiv_client::SessionInitiateResult{5, "", "q"}},
      {"array16 header", bytes({0xdc, 0x00, 0x03, 0x00, 0xa0, 0xa0}), kiv_client::SessionInitiateResult{0, "", ""}},
      {"code 2^31 out of range", bytes({0x93, 0xce, 0x80, 0, 0, 0, 0xa0, 0xa0}), std::nullopt},
      {"nil code", bytes({0x93, 0xc0, 0xa0, 0xa0}), std::nullopt},
      {"bin text", bytes({0x93, 0x00, 0xc4, 0x01, 'x', 0xa0}), std::nullopt},
      {"missing element", bytes({0x92, 0x00, 0xa0}), std::nullopt},
      {"truncated text", bytes({0x93, 0x00, 0xa3, 'x'}), std::nullopt},
      {"invalid utf-8", bytes({0x93, 0x00, 0xa1, 0xff, 0xa0}), std::nullopt},
      {"not an array", bytes({0x80}), std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = kiv_client::decode_session_initiate_result(c.payload);
    if (c.want) {
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(*r, *c.want);
    } else {
      ASSERT_FALSE(r);
      // Whatever is wrong with the bytes, the caller sees the one code for a bad payload.
      EXPECT_EQ(r.error().code(), TevRpcErrorCode::Payload);
    }
  }
  auto t = kiv_client::decode_session_terminate_result(bytes({0x91, 0xd2, 0, 0, 0, 3}));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->code, 3);
  // 0xc2 is the boolean false, which is not taken as the number 0.
  EXPECT_FALSE(kiv_client::decode_session_terminate_result(bytes({0x91, 0xc2})));
}

TEST(MsgpackReader, RefusesTextThatIsNotUtf8) {
  EXPECT_EQ(msgpack::Reader(msgpack::Writer().str("plain é ✓ 😀").bytes()).str(), "plain é ✓ 😀");
  const std::string overlong_text = bytes({0xa2, 0xc0, 0x80});  // the reader views it
  // The header rightly announces two bytes, so the framing is sound and it is the text check that
  // refuses c0 80, a two-byte form of NUL. The failure also stays in the reader, as ok() shows
  // afterwards.
  msgpack::Reader overlong(overlong_text);
  EXPECT_FALSE(overlong.str());
  EXPECT_FALSE(overlong.ok());
}

// ---- Dispatch ----

class KivServerDispatch : public ::testing::Test {
 protected:
  // The two flags are what the handshake tests vary. The repositories are left empty, so the calls
  // made here have to be ones that are answered without stored data.
  std::optional<KivServerInterface> make(bool login_required = false, bool relay_required = false) {
    config::Config config;
    config.login_required = login_required;
    config.ryl_relay.required = relay_required;
    auto server = TevServer::create(support::make_server_context(db::Repositories{}, config), HttpDispatch{});
    EXPECT_TRUE(server) << (server ? "" : server.error());
    if (!server) return std::nullopt;
    return KivServerInterface(std::move(*server));
  }

  // The encoded result, or the failure code.
  std::variant<std::string, TevRpcErrorCode> call(KivServerInterface& iface, std::uint16_t proc, std::string args) {
    auto served = iface.dispatch(42, proc, std::move(args));
    // A dispatch can answer in three ways: with bytes already encoded, with an outcome that is
    // ready, or with a task still to be run. They are tried in that order, and only the last needs
    // the io_context.
    if (auto* bytes = served.encoded_result()) return *bytes;
    auto r = served.ready() ? std::move(served.outcome()) : support::run_bounded(ioc_, std::move(served.task()));
    if (!r) return r.error().code();
    std::string out;
    EXPECT_TRUE((*r)->write_to(out));
    // The size a result announces must equal what it writes, since the two are given by separate
    // calls.
    EXPECT_EQ(*(*r)->get_size(), out.size());
    return out;
  }

  boost::asio::io_context ioc_;
};

TEST_F(KivServerDispatch, AnswersHandshakeTerminateAndRefusesBadCalls) {
  auto plain = make();
  // Login and relay are both required here, which turns the handshake's last number from 0x11 into
  // 0x71. The table checks the two together, not which bit belongs to which.
  auto strict = make(true, true);
  ASSERT_TRUE(plain && strict);
  struct Case {
    std::string_view name;
    // Points into the optionals above, which outlive the table.
    KivServerInterface* iface;
    std::uint16_t proc;
    std::string args;
    std::variant<std::string, TevRpcErrorCode> want;
  };
  using E = TevRpcErrorCode;
  // An unsuitable version or a missing PKI gives a normal result with a non-zero code, while
  // arguments of the wrong shape fail the call. A client of version 2 gets code 2 and the server's
  // version 1. Procedures 0 to 7 are known, so 8 is refused, and 0xffff with no arguments at all
  // reports the procedure and not the payload. Terminate accepts an array with any content, but
  // not a map.
  const Case cases[] = {
      {"handshake [1,0]", &*plain, 0, bytes({0x92, 0xce, 0, 0, 0, 1, 0xce, 0, 0, 0, 0}),
       bytes({0x93, 0xd2, 0, 0, 0, 0, 0xce, 0, 0, 0, 1, 0xce, 0, 0, 0, 0x11})},
      {"handshake fixints, login and relay", &*strict, 0, bytes({0x92, 0x01, 0x00}),
       bytes({0x93, 0xd2, 0, 0, 0, 0, 0xce, 0, 0, 0, 1, 0xce, 0, 0, 0, 0x71})},
      {"handshake version 2", &*plain, 0, bytes({0x92, 0x02, 0x00}),
       bytes({0x93, 0xd2, 0, 0, 0, 2, 0xce, 0, 0, 0, 1, 0xce, 0, 0, 0, 0x11})},
      {"handshake [-1,0]", &*plain, 0, bytes({0x92, 0xff, 0x00}), E::Payload},
      {"handshake missing element", &*plain, 0, bytes({0x91, 0x01}), E::Payload},
      {"terminate []", &*plain, 1, bytes({0x90}), bytes({0x91, 0xd2, 0, 0, 0, 0})},
      {"terminate [any]", &*plain, 1, bytes({0x92, 0xc0, 0xa1, 'x'}), bytes({0x91, 0xd2, 0, 0, 0, 0})},
      {"terminate map", &*plain, 1, bytes({0x80}), E::Payload},
      {"procedure 8", &*plain, 8, bytes({0x90}), E::ProcId},
      {"procedure 0xffff", &*plain, 0xffff, "", E::ProcId},
      {"session initiate with bin", &*plain, 2, bytes({0x93, 0xc4, 0x01, 'x', 0xa0, 0xa0}), E::Payload},
      {"session initiate two texts", &*plain, 2, bytes({0x92, 0xa0, 0xa0}), E::Payload},
      {"session terminate text", &*plain, 3, bytes({0x92, 0xa0, 0x00}), E::Payload},
      {"ice servers nil", &*plain, 4, bytes({0x91, 0xc0}), E::Payload},
      {"get id token as str", &*plain, 5, bytes({0x92, 0xa0, 0xa0}), E::Payload},
      {"get id login required", &*strict, 5, bytes({0x92, 0xa0, 0xc4, 0x00}),
       bytes({0x93, 0xd2, 0, 0, 0, 16, 0xa0, 0xc4, 0x00})},
      {"ca chain without PKI", &*plain, 6, bytes({0x91, 0xa0}), bytes({0x92, 0xd2, 0, 0, 0, 1, 0xa0})},
      {"ca chain int", &*plain, 6, bytes({0x91, 0x00}), E::Payload},
      {"certificate without PKI", &*plain, 7, bytes({0x91, 0xa1, 'c'}), bytes({0x92, 0xd2, 0, 0, 0, 1, 0xa0})},
      {"certificate invalid utf-8", &*plain, 7, bytes({0x91, 0xa1, 0xff}), E::Payload},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = call(*c.iface, c.proc, c.args);
    if (std::holds_alternative<std::string>(c.want)) {
      ASSERT_TRUE(std::holds_alternative<std::string>(got)) << static_cast<int>(std::get<TevRpcErrorCode>(got));
      // Compared as hex so that a failure prints readable bytes.
      EXPECT_EQ(hex(std::get<std::string>(got)), hex(std::get<std::string>(c.want)));
    } else {
      ASSERT_TRUE(std::holds_alternative<TevRpcErrorCode>(got)) << hex(std::get<std::string>(got));
      EXPECT_EQ(std::get<TevRpcErrorCode>(got), std::get<TevRpcErrorCode>(c.want));
    }
  }
}

TEST_F(KivServerDispatch, AcceptsAStr8ArgumentAndRefusesTheSameBytesAsBin) {
  auto iface = make();
  ASSERT_TRUE(iface);
  const std::string digest(40, 'd');
  auto as_str = msgpack::Writer().array(1).str(digest).bytes();
  auto as_bin = msgpack::Writer().array(1).bin(digest).bytes();
  // Confirms that the text really took the str8 header, just after the one-byte array header; a
  // shorter text would not exercise that form.
  EXPECT_EQ(as_str[1], static_cast<char>(0xd9));
  // Being answered with a result is enough here; the code inside it is covered by the table above.
  EXPECT_TRUE(std::holds_alternative<std::string>(call(*iface, 6, as_str)));
  EXPECT_EQ(std::get<TevRpcErrorCode>(call(*iface, 6, as_bin)), TevRpcErrorCode::Payload);
}

}  // namespace
}  // namespace kiv_server::tev
