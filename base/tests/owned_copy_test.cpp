#include "base/owned_copy.hpp"

#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace {

// Declared only, as a holder lower in the include order sees it.
struct Peer;
struct Holder {
  base::OwnedCopy<Peer> peer;
};

struct Peer {
  std::string name;
  std::shared_ptr<int> state;
};

}  // namespace

TEST(OwnedCopy, CopiesTheValueAndSharesNothingButWhatTheValueShares) {
  Holder a;
  EXPECT_FALSE(a.peer);
  a.peer = std::make_unique<Peer>(Peer{"kiv", std::make_shared<int>(1)});
  Holder b = a;
  ASSERT_TRUE(b.peer);
  EXPECT_NE(b.peer.get(), a.peer.get());
  EXPECT_EQ(b.peer->name, "kiv");
  EXPECT_EQ(b.peer->state, a.peer->state);
  Holder c = std::move(b);
  EXPECT_FALSE(b.peer);                     // NOLINT: moved-from is empty
  EXPECT_EQ(c.peer->state.use_count(), 2);  // a's peer and the one copy
  c.peer = nullptr;
  EXPECT_EQ(a.peer->state.use_count(), 1);
}
