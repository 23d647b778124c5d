// The router's records in its cache: bind contexts, identity records and the
// interface registry, over the memory store.
#include "router/bind_collection.hpp"

#include <gtest/gtest.h>

#include "router/identity_records.hpp"
#include "router/ifaces.hpp"

namespace {

using redis_cache::RedisCache;
using tevrpc::BindCollection;
using tevrpc::BindContextKey;
using tevrpc::BindCtxState;

// Each field must read as a non-zero number that fits: 16 bits for the last one, and 4294967296 is
// 2^32, one more than 32 bits hold. A field that does not fit is refused just like a literal 0. A
// leading plus is accepted, so parsed text need not equal what text() writes.
TEST(BindContextKey, ParsesOnlyThreeNonZeroNumbers) {
  struct Case {
    const char* text;
    std::optional<BindContextKey> want;
  };
  const Case cases[] = {
      {"131073:131074:3", BindContextKey{131073, 131074, 3}},
      {"+1:2:3", BindContextKey{1, 2, 3}},
      {"0:5:3", std::nullopt},
      {"1:2", std::nullopt},
      {"1:2:3:4", std::nullopt},
      {"a:2:3", std::nullopt},
      {"1:2:65536", std::nullopt},  // too large for 16 bits: reads as 0
      {"4294967296:2:3", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(BindContextKey::parse(c.text), c.want);
  }
  EXPECT_EQ((BindContextKey{131073, 131074, 3}).text(), "131073:131074:3");
}

// The collection under test belongs to peer 131073, and its cache entries carry that id as a
// suffix. The cache is declared before the collection because members are initialized in
// declaration order and the collection is built from it.
class BindCollectionTest : public ::testing::Test {
 protected:
  RedisCache cache = RedisCache::new_memory();
  BindCollection coll{cache, 131073};
  BindContextKey key{131073, 131074, 3};

  // Reads the raw text from the cache, past the collection, so that spelling and absence are both
  // visible. The outer dereference assumes the lookup succeeded; the optional left over is empty
  // when no state is stored.
  std::optional<std::string> stored_state() {
    return *cache.hget<std::string>("rpc_bind_state131073", key.text());
  }
};

TEST_F(BindCollectionTest, AddStoresBoundAndRefusesASecondAdd) {
  ASSERT_TRUE(coll.add(131073, key));
  EXPECT_TRUE(*cache.sismember("rpc_bind_context131073", "131073:131074:3"));
  EXPECT_EQ(stored_state(), "Bound");
  // The state is moved off Bound first: otherwise a second add that wrongly rewrote it to Bound
  // would go unnoticed.
  ASSERT_TRUE(coll.transition(131073, key, BindCtxState::Unbinding));
  auto again = coll.add(131073, key);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "Flag failure: AlreadyBound");
  EXPECT_EQ(stored_state(), "Unbinding");
}

// A move that is not allowed is still a successful result, holding false, and leaves the stored
// text as it was. Callers must therefore check both the result and its value. Staying in the same
// state counts as allowed for Bound and Initial.
TEST_F(BindCollectionTest, TransitionsFollowTheAllowedMoves) {
  using S = BindCtxState;
  struct Case {
    const char* stored;
    S to;
    bool want;
    const char* after;
  };
  const Case cases[] = {
      {"Bound", S::Unbinding, true, "Unbinding"},   {"Unbinding", S::Unbound, true, "Unbound"},
      {"Unbound", S::Binding, false, "Unbound"},    {"Initial", S::Binding, true, "Binding"},
      {"Binding", S::Bound, true, "Bound"},         {"Bound", S::Bound, true, "Bound"},
      {"Bound", S::Initial, false, "Bound"},        {"Initial", S::Initial, true, "Initial"},
      {"Unbound", S::Failure, true, "Failure"},     {"Initial", S::Failure, true, "Failure"},
      {"bound", S::Binding, false, "bound"},  // wrong case reads as Failure
      {"Failure", S::Unbound, false, "Failure"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.stored) + " -> " + std::string(tevrpc::bind_state_name(c.to)));
    // Only the state is written, not the set membership: transition goes by the state entry alone.
    // Each pass overwrites what the previous case left.
    ASSERT_TRUE(cache.hset("rpc_bind_state131073", key.text(), c.stored));
    auto r = coll.transition(131073, key, c.to);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.want);
    EXPECT_EQ(stored_state(), c.after);
  }
}

TEST_F(BindCollectionTest, TransitionWithoutStateChangesNothing) {
  // The reverse of the table test: the key is a member but has no state. Even Failure, which
  // Initial and Unbound may move to, is refused, and no state entry is created.
  ASSERT_TRUE(cache.sadd("rpc_bind_context131073", key.text()));
  auto r = coll.transition(131073, key, BindCtxState::Failure);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_FALSE(stored_state().has_value());
}

TEST_F(BindCollectionTest, ListSkipsMalformedMembersAndRemoveIsIdempotent) {
  // These go straight into the set, since add takes a key that is already parsed. list must pass
  // over them and still return the good key.
  ASSERT_TRUE(cache.sadd("rpc_bind_context131073", std::vector<std::string>{"0:5:3", "1:2", "a:2:3"}));
  ASSERT_TRUE(coll.add(131073, key));
  auto listed = coll.list(131073);
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, std::vector<BindContextKey>{key});
  // The partner's collection is reached through the same object.
  ASSERT_TRUE(coll.add(131074, key));
  EXPECT_TRUE(coll.contains(131074, key));
  // Removal drops both the membership and the state, but for this owner only: the partner's entry
  // under 131074 has to be removed separately.
  ASSERT_TRUE(coll.remove(131073, key));
  EXPECT_FALSE(coll.contains(131073, key));
  EXPECT_FALSE(stored_state().has_value());
  EXPECT_TRUE(coll.remove(131073, key));
  EXPECT_TRUE(coll.contains(131074, key));
}

// A name is kept in two hashes, id to name and name to id, and the checks read both to see where
// they agree.
TEST(IdentityRecords, RecordFindMoveAndRemove) {
  auto cache = RedisCache::new_memory();
  ASSERT_TRUE(tevrpc::add_identity(cache, "alice", 131073));
  EXPECT_EQ(**cache.hget<std::string>("tev_address_records", "131073"), "alice");
  EXPECT_EQ(**cache.hget<std::string>("identities_records", "alice"), "131073");
  EXPECT_EQ(*tevrpc::find_identity(cache, "alice"), 131073u);

  // The name moves to another peer; the earlier reverse record stays.
  ASSERT_TRUE(tevrpc::add_identity(cache, "alice", 131074));
  EXPECT_EQ(*tevrpc::find_identity(cache, "alice"), 131074u);
  EXPECT_EQ(**tevrpc::find_address(cache, 131073), "alice");

  ASSERT_TRUE(tevrpc::remove_identity(cache, "alice", 131074));
  EXPECT_FALSE(tevrpc::find_identity(cache, "alice")->has_value());
  EXPECT_FALSE(tevrpc::find_address(cache, 131074)->has_value());
  EXPECT_TRUE(tevrpc::remove_identity(cache, "nobody", 5));  // deleting nothing is no failure
  // An unknown name is a successful lookup with an empty value, unlike the unreadable id in the
  // next test, which is an error.
  EXPECT_FALSE(tevrpc::find_identity(cache, "nobody")->has_value());
}

TEST(IdentityRecords, UnreadableStoredIdIsALookupError) {
  auto cache = RedisCache::new_memory();
  ASSERT_TRUE(cache.hset("identities_records", "bob", "-1"));
  auto r = tevrpc::find_identity(cache, "bob");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "Internal error: got error while doing identity lookup Other(\"Unable to parse value into desired type\")");
}

// Builds a definition with all ids at 0; registration writes the assigned ids into it, so the
// tests read them from the same object.
tevrpc::TevRpcIfaceDef iface(std::string name, std::vector<std::string> procs) {
  tevrpc::TevRpcIfaceDef d;
  d.name = std::move(name);
  d.flags = tevrpc::kDefFlagName;
  for (auto& p : procs) d.procs.push_back(tevrpc::TevRpcProcDef{0, tevrpc::kDefFlagName, std::move(p)});
  return d;
}

// Ids count from 1 in order of first registration, and procedures are numbered separately within
// each interface, so SessionInitiate is 1 again.
TEST(Ifaces, IdsFollowFirstRegistrationAndStay) {
  auto cache = RedisCache::new_memory();
  tevrpc::TevRpcIfaces table(cache);
  auto a = iface("KivServer", {"Handshake", "Terminate"});
  ASSERT_TRUE(table.register_iface(a));
  EXPECT_EQ(a.id, 1);
  EXPECT_EQ(a.procs[0].id, 1);
  EXPECT_EQ(a.procs[1].id, 2);
  auto b = iface("KivClient", {"SessionInitiate"});
  ASSERT_TRUE(table.register_iface(b));
  EXPECT_EQ(b.id, 2);
  EXPECT_EQ(b.procs[0].id, 1);

  // Again, from another router on the same cache: stored ids, and the next id for a new procedure.
  tevrpc::TevRpcIfaces other(cache);
  // Terminate comes first here yet keeps its stored 2, while GetId, the third name in the set,
  // gets 3.
  auto again = iface("KivServer", {"Terminate", "GetId"});
  ASSERT_TRUE(other.register_iface(again));
  EXPECT_EQ(again.id, 1);
  EXPECT_EQ(again.procs[0].id, 2);
  EXPECT_EQ(again.procs[1].id, 3);
  EXPECT_EQ(**cache.hget<std::string>("tev_iface:KivServer", "tev_proc:GetId"), "3");
  EXPECT_EQ(*cache.scard("tev_procs:KivServer"), 3u);

  auto loaded = tevrpc::TevRpcIfaces::load_from_cache(cache);
  auto entry = loaded->find("KivServer");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->id, 1);
  // Procedures are listed by name, not by id: GetId with 3 stands before Handshake with 1.
  EXPECT_EQ(entry->fmt(),
            "Iface \"KivServer\" id: 1\n|\n    Proc \"GetId\" id: 3\n    Proc \"Handshake\" id: 1\n"
            "    Proc \"Terminate\" id: 2\n|\n");
}

// One Register's definitions together: each succeeds or fails on its own,
// and only those that succeed enter the table.
TEST(Ifaces, DefinitionsRegisteredTogetherFailOneByOne) {
  auto cache = RedisCache::new_memory();
  tevrpc::TevRpcIfaces table(cache);
  table.set_limits({.ifaces = 2, .procs_per_iface = 2});
  auto a = iface("A", {"p1", "p2"});
  auto b = iface("B", {"p1", "p2", "p3"});  // its third procedure finds no room
  auto c = iface("C", {});                  // no room for a third interface
  // Results come in the order of the pointers, and ids are written through them into the callers'
  // definitions.
  auto results = table.register_many({&a, &b, &c});
  ASSERT_EQ(results.size(), 3u);
  EXPECT_TRUE(results[0]);
  EXPECT_FALSE(results[1]);
  EXPECT_FALSE(results[2]);
  EXPECT_EQ(a.id, 1);
  EXPECT_EQ(a.procs[1].id, 2);
  // B fails as a whole, yet its own id and its first procedure's were already filled in. A
  // non-zero id is thus no proof of success; only the result is. B also uses up the second
  // interface place, which leaves none for C.
  EXPECT_EQ(b.id, 2);
  EXPECT_EQ(b.procs[0].id, 1);
  EXPECT_TRUE(table.find("A"));
  EXPECT_FALSE(table.find("B"));
  // Refused names must stay out of the sets, as a name's place there decides the ids given later.
  EXPECT_FALSE(*cache.sismember("tev_ifaces", "C"));
  EXPECT_FALSE(*cache.sismember("tev_procs:B", "p3"));

  // Known to the table: the ids come from it; one unknown procedure is enough to need the cache.
  auto known = iface("A", {"p2", "p1"});
  // Ids are matched by name, not position: p2, p1 yields 2, 1.
  ASSERT_TRUE(table.fill_known(known));
  EXPECT_EQ(known.id, 1);
  EXPECT_EQ(known.procs[0].id, 2);
  EXPECT_EQ(known.procs[1].id, 1);
  auto more = iface("A", {"p1", "p9"});
  EXPECT_FALSE(table.fill_known(more));
  auto other = iface("Z", {});
  EXPECT_FALSE(table.fill_known(other));
}

TEST(Ifaces, NameWithoutStoredIdGetsZero) {
  auto cache = RedisCache::new_memory();
  // Puts the name in the set without its id entry, as if a registration had stopped halfway.
  ASSERT_TRUE(cache.sadd("tev_ifaces", "Ghost"));
  tevrpc::TevRpcIfaces table(cache);
  auto d = iface("Ghost", {});
  ASSERT_TRUE(table.register_iface(d));
  EXPECT_EQ(d.id, 0);
  auto next = iface("Next", {});
  ASSERT_TRUE(table.register_iface(next));
  // Ghost still occupies the first place in the set, so Next is the second name and gets 2, not 1.
  EXPECT_EQ(next.id, 2);
}

}  // namespace
