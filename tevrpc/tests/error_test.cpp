/*
 * Pins down the texts of the error types and the way error codes are packed into header flags.
 * Most tests walk a table of cases and set a trace for the current row, so a failure names the row
 * it came from. The code tests check the numbers first, then reading from flags, then writing and
 * reading back. The error tests compare the display form, meant for reading, with the structure
 * form, which spells out the kind and its payload.
 */
#include "tevrpc/error.hpp"

#include <boost/system/errc.hpp>
#include <gtest/gtest.h>

namespace tevrpc {
namespace {

using Code = TevRpcErrorCode;

// The order of this table is part of the test: a row's index is the wire value expected for its
// code, so a new code belongs at the position of its number.
TEST(TevRpcErrorCode, NamesAreTheDisplayTexts) {
  const std::pair<Code, std::string_view> cases[] = {
      {Code::Success, "Success"},         {Code::Internal, "Internal"},
      {Code::Version, "Version"},         {Code::Role, "Role"},
      {Code::Arch, "Arch"},               {Code::Capabilities, "Capabilities"},
      {Code::Unresolved, "Unresolved"},   {Code::Unreachable, "Unreachable"},
      {Code::Transport, "Transport"},     {Code::Memory, "Memory"},
      {Code::State, "State"},             {Code::Proto, "Proto"},
      {Code::Header, "Header"},           {Code::Payload, "Payload"},
      {Code::Size, "Size"},               {Code::Type, "Type"},
      {Code::Offset, "Offset"},           {Code::Flags, "Flags"},
      {Code::Routing, "Routing"},         {Code::SrcId, "SrcId"},
      {Code::DstId, "DstId"},             {Code::ReamId, "ReamId"},
      {Code::CallId, "CallId"},           {Code::IfaceId, "IfaceId"},
      {Code::ProcId, "ProcId"},           {Code::Argument, "Argument"},
      {Code::Timeout, "Timeout"},         {Code::BadRequest, "BadRequest"},
      {Code::Unauthorized, "Unauthorized"}, {Code::Forbidden, "Forbidden"},
      {Code::NotFound, "NotFound"},       {Code::NotImplemented, "NotImplemented"},
      {Code::NotBound, "NotBound"},       {Code::Unavailable, "Unavailable"},
      {Code::Cancelled, "Cancelled"},     {Code::AlreadyBound, "AlreadyBound"},
      {Code::UnknownError, "UnknownError"}};
  // 36 codes numbered 0 to 35, plus UnknownError. A dropped or added row stops the test here,
  // before the index comparison can give misleading failures.
  ASSERT_EQ(std::size(cases), 37u);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto [code, name] = cases[i];
    SCOPED_TRACE(name);
    // NotFound, for example, stands at index 30, which is the 0x1E seen in the flags 0xC01E below.
    // UnknownError at index 36 is the one row whose number is not its index.
    EXPECT_EQ(static_cast<unsigned>(code), i < 36 ? i : 255u);  // wire values 0..35 and 255
    EXPECT_EQ(to_string(code), name);
    EXPECT_EQ(fmt::format("{}", code), name);
  }
}

// Bit 0x8000 marks a failure and the low byte then holds the code: 0xC01E gives NotFound, while
// 0x401E lacks the bit and gives Success in spite of its low byte. With the bit set, a low byte of
// 0 or one past 35 (0x24 is 36) reads as UnknownError. Bit 0x4000 makes no difference, as 0x8005
// shows.
TEST(TevRpcErrorCode, ReadFromFlags) {
  const std::pair<std::uint16_t, Code> cases[] = {
      {0xC01E, Code::NotFound},     {0xC001, Code::Internal},     {0xC023, Code::AlreadyBound},
      {0x8005, Code::Capabilities}, {0xC000, Code::UnknownError}, {0xC024, Code::UnknownError},
      {0xC0FE, Code::UnknownError}, {0xC0FF, Code::UnknownError}, {0x4000, Code::Success},
      {0x401E, Code::Success},      {0x0000, Code::Success},      {0x00FF, Code::Success}};
  for (const auto& [flags, want] : cases) {
    SCOPED_TRACE(testing::Message() << "flags 0x" << std::hex << flags);
    EXPECT_EQ(error_code_from_flags(flags), want);
  }
}

// The writer sets the failure bit and the code but leaves 0x4000 to the caller, which is why the
// test adds that bit itself.
TEST(TevRpcErrorCode, WrittenIntoFlagsAndReadBack) {
  // Success sets no bits at all, not even the failure bit, so the flags of a successful answer
  // stay as they were.
  EXPECT_EQ(error_code_to_flags(Code::Success), 0);
  // Proto is 11, so 0x8000 | 0x0B | 0x4000 gives 0xC00B.
  EXPECT_EQ(error_code_to_flags(Code::Proto) | 0x4000, 0xC00B);
  EXPECT_EQ(error_code_to_flags(Code::UnknownError) | 0x4000, 0xC0FF);
  EXPECT_EQ(error_code_from_flags(0x4000 | error_code_to_flags(Code::UnknownError)), Code::UnknownError);
  // Runs over the codes 1 to 35; the ends of the range, 0 and 255, have their own checks above.
  for (unsigned k = 1; k <= 35; ++k) {
    SCOPED_TRACE(k);
    const auto code = static_cast<Code>(k);
    EXPECT_EQ(error_code_to_flags(code), 0x8000 | k);
    EXPECT_EQ(error_code_from_flags(0x4000 | error_code_to_flags(code)), code);
  }
}

TEST(TevRpcError, DisplayAndStructureForms) {
  using TE = TevRpcTransportError;
  // One error with both of its expected texts; name is used for the trace alone.
  struct Case {
    std::string_view name;
    TevRpcError err;
    std::string_view display;
    std::string_view debug;
  };
  const Case cases[] = {
      {"short input", TevRpcError::io(IoError::unexpected_eof()), "failed to fill whole buffer",
       "Io(IoError { kind: UnexpectedEof, message: \"failed to fill whole buffer\" })"},
      {"channel timed out", TevRpcError::timeout_mpsc(ChannelRecvError::Timeout), "timed out waiting on channel",
       "TimeoutMpsc(Timeout)"},
      {"channel closed", TevRpcError::timeout_mpsc(ChannelRecvError::Disconnected),
       "channel is empty and sending half is closed", "TimeoutMpsc(Disconnected)"},
      {"internal", TevRpcError::internal("abc"), "Internal error: abc", "Internal(\"abc\")"},
      {"proto", TevRpcError::proto("handshake timed out after 10"), "Protocol error: handshake timed out after 10",
       "Proto(\"handshake timed out after 10\")"},
      {"failure code", TevRpcError::tevrpc_failure(Code::AlreadyBound), "Flag failure: AlreadyBound",
       "TevRpcFailure(AlreadyBound)"},
      {"not found", TevRpcError::tevrpc_failure(Code::NotFound), "Flag failure: NotFound", "TevRpcFailure(NotFound)"},
      {"cancel", TevRpcError::cancel(), "Operation cancelled", "Cancel"},
      {"timeout", TevRpcError::timeout(), "Operation timed out", "Timeout"},
      {"transport", TevRpcError::transport(TE::invalid_url("No scheme provided")), "Invalid url: No scheme provided",
       "Transport(InvalidUrl(\"No scheme provided\"))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.err.display(), c.display);
    // Formatting with "{}" must give the display form, not the structure form.
    EXPECT_EQ(fmt::format("{}", c.err), c.display);
    EXPECT_EQ(c.err.debug(), c.debug);
  }
}

TEST(TevRpcTransportError, DisplayAndStructureForms) {
  using TE = TevRpcTransportError;
  // Has no name field: the expected debug text differs from row to row and serves as the trace.
  struct Case {
    TE err;
    std::string_view display;
    std::string_view debug;
  };
  const Case cases[] = {
      {TE::invalid_uri(UriError::Empty), "empty Uri string", "InvalidUri(Empty)"},
      {TE::invalid_uri(UriError::Malformed), "invalid character in Uri authority", "InvalidUri(Malformed)"},
      {TE::invalid_uri(UriError::MissingAuthority), "absolute Uri missing authority segment",
       "InvalidUri(MissingAuthority)"},
      {TE::invalid_url("Bad scheme provided"), "Invalid url: Bad scheme provided", "InvalidUrl(\"Bad scheme provided\")"},
      {TE::invalid_protocol("x"), "Invalid protocol: x", "InvalidProtocol(\"x\")"},
      {TE::port_already_in_use("0.0.0.0:80"), "Port already in use: 0.0.0.0:80", "PortAlreadyInUse(\"0.0.0.0:80\")"},
      {TE::endpoint_unreachable("peer 5"), "Endpoint unreachable: peer 5", "EndpointUnreachable(\"peer 5\")"},
      {TE::tls_error("bad cert"), "bad cert", "TlsError(\"bad cert\")"},
      {TE::ws_error("closed"), "closed", "WsError(\"closed\")"},
      {TE::unable_to_connect(), "Unable to connect", "UnableToConnect"},
      {TE::connection_reset(), "Connection reset", "ConnectionReset"},
      {TE::other(), "Unknown", "Other"},
  };
  // Rows without a payload, such as other(), must print the bare kind name with no parentheses.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(c.err.display(), c.display);
    EXPECT_EQ(c.err.debug(), c.debug);
    // Wrapped in TevRpcError, the transport error's text is shown as is.
    EXPECT_EQ(TevRpcError::transport(c.err).display(), c.display);
  }
}

// The expected message is taken from the error code itself, since its wording depends on the
// platform.
TEST(IoError, KeepsTheSystemErrorText) {
  const auto ec = boost::system::errc::make_error_code(boost::system::errc::connection_refused);
  const auto e = IoError::from_error_code(ec);
  EXPECT_EQ(e.kind, IoError::Kind::ConnectionRefused);
  EXPECT_EQ(e.message, ec.message());
  // The system's text comes through alone, with no prefix for the error's kind.
  EXPECT_EQ(TevRpcError::io(e).display(), ec.message());
}

}  // namespace
}  // namespace tevrpc
