// The read buffer of a connection: a large message arriving in reads of any
// size is stored once, in a storage sized for it, and taken out for decoding
// elsewhere with that storage. A move or a copy of it would take the
// connection's thread (up to 16 MB written to memory never touched).

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "transport/frame_buffer.hpp"
#include "transport_test_util.hpp"

namespace {

using tevrpc::transport::detail::FrameBuffer;

struct Case {
  std::size_t payload;   // bytes of the Call's payload
  std::size_t read_cap;  // the most one read receives (what the socket has)
};

// Feeds `bytes` to `buf` (nothing buffered yet) in reads of at most
// `read_cap` until a message is complete. Where the storage began at each
// read, from the read that learnt the message's size on.
std::set<const char*> feed(FrameBuffer& buf, const std::string& bytes, std::size_t read_cap) {
  std::set<const char*> starts;
  std::size_t received = 0;
  while (!buf.complete()) {
    EXPECT_TRUE(buf.check_size());
    auto space = buf.prepare();
    auto* at = static_cast<char*>(space.data());
    if (received >= 4) starts.insert(at - received);
    const std::size_t n = std::min({space.size(), read_cap, bytes.size() - received});
    std::memcpy(at, bytes.data() + received, n);
    buf.commit(n);
    received += n;
  }
  return starts;
}

std::string encoded_call(std::uint32_t id, std::size_t payload) {
  return transport_test::encode(transport_test::make_call(id, std::string(payload, 'x')));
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
    const std::string bytes = encoded_call(1, c.payload);
    FrameBuffer buf;
    auto starts = feed(buf, bytes, c.read_cap);
    auto taken = buf.take_encoded();
    starts.insert(taken.data());
    EXPECT_EQ(starts.size(), 1u) << "the message was moved " << starts.size() - 1 << " times while it was read";
    EXPECT_TRUE(taken == bytes);
  }
}

// What one read is offered grows with what arrived of the message under way
// (at most as much again, or a read chunk): a header alone never has its
// whole declared size offered, and the room the next read may fill, which the
// inbound budget holds before the read starts, stays near what arrived.
TEST(TransportFrameBuffer, AReadIsOfferedAtMostAsMuchAgainAsArrived) {
  for (const std::size_t payload : {std::size_t{65'000}, std::size_t{1'000'000}, std::size_t{16'000'000}}) {
    SCOPED_TRACE(testing::Message() << "payload " << payload);
    const std::string bytes = encoded_call(1, payload);
    FrameBuffer buf;
    buf.append(std::string_view(bytes).substr(0, 16));  // the header alone
    std::size_t received = 16;
    std::size_t reads = 0;
    while (!buf.complete()) {
      auto space = buf.prepare();
      EXPECT_LE(space.size(), std::max(received, FrameBuffer::kMaxReadChunk)) << "after " << received << " bytes";
      const std::size_t n = std::min(space.size(), bytes.size() - received);
      std::memcpy(space.data(), bytes.data() + received, n);
      buf.commit(n);
      received += n;
      ++reads;
    }
    // Reads that fill their room double it: a large message still comes in few of them.
    EXPECT_LE(reads, 16 + payload / FrameBuffer::kMaxReadSlice);
    EXPECT_TRUE(buf.take_encoded() == bytes);
  }
}

// Pages of [data, data + size) that are in memory.
std::size_t resident_pages(const char* data, std::size_t size) {
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const auto first = reinterpret_cast<std::uintptr_t>(data) / page * page;
  const std::size_t pages = (reinterpret_cast<std::uintptr_t>(data) + size - first + page - 1) / page;
  std::vector<unsigned char> in(pages);
  EXPECT_EQ(::mincore(reinterpret_cast<void*>(first), pages * page, in.data()), 0);
  return static_cast<std::size_t>(std::count_if(in.begin(), in.end(), [](unsigned char c) { return (c & 1) != 0; }));
}

// What a message holds in memory while it arrives is what arrived and the
// room its next read is offered, which the inbound budget holds: a message
// larger than the first read chunk has a storage for the whole of it once
// its header is in (it is not moved again) whose pages are in memory only
// as far as its bytes arrived. Once it is taken, a message's storage larger
// than a read chunk goes. The room the budget holds before a read (told
// without making it) is the room that read is then offered.
TEST(TransportFrameBuffer, AMessageHoldsInMemoryWhatArrivedAndTheRoomOffered) {
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  for (const std::size_t payload :
       {std::size_t{20'000}, std::size_t{65'000}, std::size_t{1'000'000}, std::size_t{16'000'000}}) {
    SCOPED_TRACE(testing::Message() << "payload " << payload);
    const std::string bytes = encoded_call(1, payload);
    const bool own = bytes.size() > FrameBuffer::kMinReadChunk;
    const bool large = bytes.size() > FrameBuffer::kMaxReadChunk;
    FrameBuffer buf;
    std::size_t received = 0;
    std::size_t storage = 0;
    std::set<const char*> starts;  // where the message starts, once its header is in
    while (!buf.complete()) {
      const std::size_t told = buf.next_read_size();
      auto space = buf.prepare();
      EXPECT_EQ(space.size(), told) << "after " << received << " bytes";
      auto* at = static_cast<char*>(space.data());
      if (own && received >= 4) {
        starts.insert(at - received);
        EXPECT_LE(resident_pages(at - received, bytes.size()), (received + space.size()) / page + 2)
            << "after " << received << " bytes";
      } else if (buf.storage_size() > storage && storage != 0) {
        // (The first storage may be one the thread kept, a read chunk or two.)
        EXPECT_LE(buf.storage_size(), received + space.size()) << "after " << received << " bytes";
      }
      storage = buf.storage_size();
      // Reads of at most 10,000 bytes, each filling what it was offered up to that.
      const std::size_t n = std::min({space.size(), std::size_t{10'000}, bytes.size() - received});
      std::memcpy(at, bytes.data() + received, n);
      buf.commit(n);
      received += n;
    }
    EXPECT_LE(starts.size(), 1u) << "the message was moved to a larger storage as it arrived";
    EXPECT_TRUE(buf.take_encoded() == bytes);
    buf.shrink_if_idle();
    if (large) {
      EXPECT_EQ(buf.storage_size(), 0u);
    }
  }
}

// A large message followed by the start of the next one, in a storage left
// large by an earlier message, is taken out (for decoding elsewhere) with the
// storage it was read into; the next one's bytes stay. (The reads of a large
// message end with it: the next one's bytes come after it by append().)
TEST(TransportFrameBuffer, ALargeMessageTakenOutKeepsItsStorageWhenTheNextOneFollows) {
  FrameBuffer buf;
  const std::string earlier = encoded_call(1, 1'500'000);
  feed(buf, earlier, 300'000);
  ASSERT_TRUE(buf.take_encoded() == earlier);

  const std::string large = encoded_call(2, 1'000'000);
  const std::string next = encoded_call(3, 100);
  auto starts = feed(buf, large + next, 300'000);
  EXPECT_TRUE(buf.complete());
  buf.append(next);
  auto owned = buf.take_encoded_owned();
  starts.insert(owned.view().data());
  EXPECT_EQ(starts.size(), 1u) << "the message was copied to be taken out";
  EXPECT_TRUE(owned.view() == large);
  ASSERT_TRUE(buf.complete());
  EXPECT_TRUE(buf.take_encoded() == next);
}

}  // namespace
