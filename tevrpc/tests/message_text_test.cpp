#include "tevrpc/message.hpp"

#include <gtest/gtest.h>

namespace tevrpc {
namespace {

using M = TevRpcMessage;

TevRpcHdr hdr(std::uint8_t type, std::uint16_t flags, TevId src, TevId dst) {
  return TevRpcHdr{0, type, 0, flags, src, dst};
}

TEST(MessageText, OneLineDescription) {
  struct Case {
    std::string_view name;
    TevRpcMessage msg;
    std::string_view want;
  };
  const Case cases[] = {
      {"bind request", M::Bind{hdr(16, 0, 0x00010002, 0x00020003), {}}, "Bind Request | 0x00010002 -> 0x00020003"},
      {"bind response shows the receiver first", M::Bind{hdr(16, 0x4000, 0x00020003, 0x00010002), {}},
       "Bind Response | 0x00010002 -> 0x00020003"},
      {"unbind request", M::Unbind{hdr(17, 0x1000, 0xFFFFFFFF, 0), {}}, "Unbind Request | 0xFFFFFFFF -> 0x00000000"},
      {"failed unbind response", M::Unbind{hdr(17, 0xC020, 0x0001A2B3, 0x00010002), {}},
       "Unbind Response | 0x00010002 -> 0x0001A2B3"},
      {"call", M::Call{hdr(21, 0, 0x00010002, 0x00010003), {1, 3, 0}, "x"}, "Call iface 3 proc 0 | 0x00010002 -> 0x00010003"},
      {"result has no direction word", M::Result{hdr(22, 0x4000, 0x00010002, 0x00010003), {1, 3, 0}, ""},
       "Result iface 3 proc 0 | 0x00010002 -> 0x00010003"},
      {"failed resolve response", M::Resolve{hdr(15, 0xC106, 1, 2), {}}, "Resolve Response"},
      {"handshake request", M::Handshake{hdr(1, 0x0100, 1, 2), {}}, "Handshake Request"},
      {"register response", M::Register{hdr(11, 0x4000, 1, 2), {}}, "Register Response"},
      {"verify request", M::Verify{hdr(14, 0, 1, 2), {}, ""}, "Verify Request"},
      {"http request", M::Http{hdr(23, 0x0200, 1, 2), {}, ""}, "Http Request"},
      {"terminate", M::Terminate{hdr(9, 0, 1, 2)}, "Terminate Request"},
      {"identify response", M::Identity{hdr(13, 0x4000, 1, 2), {TevRpcIdentityType::Upn, 0, "kiv"}},
       "Identify Response : Identity kiv"},
      {"hand-built header with no kind", M::Terminate{hdr(30, 0x4000, 1, 2)}, "Unknown Response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.msg.fmt(), c.want);
    EXPECT_EQ(fmt::format("{}", c.msg), c.want);
  }
}

TEST(MessageText, KindNamesFollowMsgType) {
  const std::pair<std::uint8_t, std::string_view> cases[] = {
      {1, "Handshake"}, {9, "Terminate"}, {11, "Register"}, {13, "Identify"}, {14, "Verify"}, {15, "Resolve"},
      {16, "Bind"},     {17, "Unbind"},   {21, "Call"},     {22, "Result"},   {23, "Http"},   {0, "Unknown"},
      {2, "Unknown"},   {10, "Unknown"},  {24, "Unknown"},  {255, "Unknown"}};
  for (const auto& [type, name] : cases) {
    SCOPED_TRACE(type);
    EXPECT_EQ(TevRpcMessage(M::Terminate{hdr(type, 0, 0, 0)}).get_msg_name(), name);
  }
}

TEST(MessageText, TevIdsAreEightUpperCaseHexDigits) {
  EXPECT_EQ(tev_id_hex(0), "0x00000000");
  EXPECT_EQ(tev_id_hex(0x1A2B3), "0x0001A2B3");
  EXPECT_EQ(tev_id_hex(0xFFFFFFFF), "0xFFFFFFFF");
}

TEST(MessageText, StructureForms) {
  const TevRpcHdr h{28, 1, 28, 16384, 65536, 65537};
  struct Case {
    std::string_view name;
    std::string got;
    std::string_view want;
  };
  const Case cases[] = {
      {"header", fmt::format("{}", h),
       "TevRpcHdr { size: 28, msg_type: 1, offset: 28, flags: 16384, src_id: 65536, dst_id: 65537 }"},
      {"handshake", TevRpcMessage(M::Handshake{h, {1, 0, 1, 0, 0, 0}}).debug(),
       "Handshake(TevRpcHdr { size: 28, msg_type: 1, offset: 28, flags: 16384, src_id: 65536, dst_id: 65537 }, "
       "TevRpcHandshakeMsg { version_major: 1, version_minor: 0, arch_flags: 1, role_flags: 0, capabilities: 0, "
       "reserved: 0 })"},
      {"register",
       fmt::format("{}", TevRpcRegisterMsg{{{3, 4096, "kiv", {{0, 4096, "Handshake"}}}, {4, 8192, "", {}}}}),
       "TevRpcRegisterMsg { ifaces: [TevRpcIfaceDef { id: 3, flags: 4096, name: \"kiv\", procs: [TevRpcProcDef { "
       "id: 0, flags: 4096, name: \"Handshake\" }] }, TevRpcIfaceDef { id: 4, flags: 8192, name: \"\", procs: [] }] }"},
      {"resolve with identity", fmt::format("{}", TevRpcResolveMsg{7, TevRpcIdentityMsg{TevRpcIdentityType::Spn, 0, "a\"b"}}),
       "TevRpcResolveMsg { node_id: 7, identity: Some(TevRpcIdentityMsg { typ: SPN, flags: 0, identity: \"a\\\"b\" }) }"},
      {"resolve without identity", fmt::format("{}", TevRpcResolveMsg{7, std::nullopt}),
       "TevRpcResolveMsg { node_id: 7, identity: None }"},
      {"call with raw bytes", TevRpcMessage(M::Call{{}, {1, 2, 3}, "\x92\x01"}).debug(),
       "Call(TevRpcHdr { size: 0, msg_type: 0, offset: 0, flags: 0, src_id: 0, dst_id: 0 }, "
       "TevRpcCallMsg { call_id: 1, iface_id: 2, proc_id: 3 }, [146, 1])"},
      {"verify", TevRpcMessage(M::Verify{{}, {9}, ""}).debug(),
       "Verify(TevRpcHdr { size: 0, msg_type: 0, offset: 0, flags: 0, src_id: 0, dst_id: 0 }, "
       "TevRpcVerifyMsg { call_id: 9 }, [])"},
      {"terminate", TevRpcMessage(M::Terminate{{}}).debug(),
       "Terminate(TevRpcHdr { size: 0, msg_type: 0, offset: 0, flags: 0, src_id: 0, dst_id: 0 })"},
      {"identity variant keeps its variant name", TevRpcMessage(M::Identity{{}, {}}).debug(),
       "Identity(TevRpcHdr { size: 0, msg_type: 0, offset: 0, flags: 0, src_id: 0, dst_id: 0 }, "
       "TevRpcIdentityMsg { typ: NONE, flags: 0, identity: \"\" })"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

}  // namespace
}  // namespace tevrpc
