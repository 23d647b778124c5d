#include "tevrpc/message_memory.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tevrpc {
namespace {

// Decoded, a message takes no more memory than its bound says before
// decoding, also for the lists that take most per wire byte; and the size
// counts what the lists and strings hold.
TEST(MessageMemory, SizeStaysWithinTheBoundKnownBeforeDecoding) {
  using M = TevRpcMessage;
  auto bare_ifaces = [](std::size_t n) {
    M::Unbind u;
    for (std::size_t i = 0; i < n; ++i)
      u.msg.ifaces.push_back({static_cast<std::uint16_t>(i), kDefFlagNoProcs, "", {}});
    return M(u);
  };
  auto many_procs = [](std::size_t n) {
    M::Bind b;
    b.msg.ifaces.push_back({1, 0, "", std::vector<TevRpcProcDef>(n)});
    return M(b);
  };
  auto high_char_names = [](std::size_t n) {
    M::Register r;
    for (std::size_t i = 0; i < n; ++i)
      r.msg.ifaces.push_back({1, kDefFlagName | kDefFlagNoProcs, std::string(255, 'a'), {}});
    return M(r);
  };
  M::Call call;
  call.raw.assign(1 << 20, 'x');
  M::Identity identity;
  identity.msg.identity = std::string(200, 'n');
  struct Case {
    std::string_view name;
    M msg;
    std::size_t at_least;  // what the decoded form holds at least
  };
  const Case cases[] = {
      {"interfaces without procedures or names", bare_ifaces(65535), 65535 * sizeof(TevRpcIfaceDef)},
      {"one interface with the most procedures", many_procs(65535), 65535 * sizeof(TevRpcProcDef)},
      {"long names", high_char_names(1000), 1000 * 255},
      {"a call of 1 MiB", M(call), 1 << 20},
      {"an identity", M(identity), 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    M m = c.msg;
    m.set_header_lengths();
    std::string bytes;
    ASSERT_TRUE(m.write_to(bytes));
    // Names on the wire are Latin-1: characters above 0x7F take two bytes once decoded.
    if (c.name == "long names") std::replace(bytes.begin() + TevRpcHdr::kLen, bytes.end(), 'a', '\xe9');
    ByteReader in(bytes);
    auto decoded = TevRpcMessage::read_from(in);
    ASSERT_TRUE(decoded) << decoded.error().display();
    EXPECT_GE(memory_size(*decoded), c.at_least);
    EXPECT_LE(memory_size(*decoded), memory_size_bound(m.hdr().msg_type, bytes.size()));
  }
}

}  // namespace
}  // namespace tevrpc
