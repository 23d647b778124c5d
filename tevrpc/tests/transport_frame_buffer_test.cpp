// The read buffer of a connection: a large message arriving in reads of any
// size is stored once, in a storage sized for it, and never moved to a larger
// one on its way (a move copies all of it on the connection's thread).

#include <cstring>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "transport/connection_core.hpp"
#include "transport_test_util.hpp"

namespace {

using tevrpc::transport::detail::FrameBuffer;

struct Case {
  std::size_t payload;   // bytes of the Call's payload
  std::size_t read_cap;  // the most one read receives (what the socket has)
};

// Where the message's first byte is stored after each read, from the read
// that learnt its size on; the message as taken out at the end.
struct Reading {
  std::set<const char*> starts;
  std::string taken;
};

Reading read_in_pieces(const std::string& bytes, std::size_t read_cap) {
  FrameBuffer buf;
  Reading out;
  std::size_t received = 0;
  while (!buf.complete()) {
    EXPECT_TRUE(buf.check_size());
    auto space = buf.prepare();
    auto* at = static_cast<char*>(space.data());
    // The message is all that is buffered: it starts `received` bytes back.
    if (received >= 4) out.starts.insert(at - received);
    const std::size_t n = std::min({space.size(), read_cap, bytes.size() - received});
    std::memcpy(at, bytes.data() + received, n);
    buf.commit(n);
    received += n;
  }
  auto taken = buf.take_encoded();
  out.starts.insert(taken.data());
  out.taken.assign(taken);
  return out;
}

TEST(TransportFrameBuffer, ALargeMessageIsStoredOnceWhateverItsReads) {
  const Case cases[] = {
      {100'000, 1'000},     // a trickle: reads far smaller than a chunk
      {100'000, 10'000},    // reads that never fill what is offered
      {1'000'000, 65'000},  // just short of the largest chunk
      {1'000'000, 70'000},  // just over it
      {4'000'000, 100'000},
      {4'000'000, 300'000},  // more than one read is offered
      {FrameBuffer::kMaxReadChunk + 100, 1'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "payload " << c.payload << ", reads of at most " << c.read_cap);
    const std::string bytes = transport_test::encode(transport_test::make_call(1, std::string(c.payload, 'x')));
    auto r = read_in_pieces(bytes, c.read_cap);
    EXPECT_EQ(r.starts.size(), 1u) << "the message was moved " << r.starts.size() - 1 << " times while it was read";
    EXPECT_TRUE(r.taken == bytes);
  }
}

}  // namespace
