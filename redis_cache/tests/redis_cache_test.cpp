#include "redis_cache/redis_cache.hpp"

#include <atomic>
#include <memory>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "support/redis_server.hpp"

namespace {

using redis_cache::CacheError;
using redis_cache::RedisCache;
using Kind = CacheError::Kind;

enum class Variant { Memory, Redis };

redis_cache::PoolOptions short_pool() {
  redis_cache::PoolOptions o;
  o.max_size = 4;
  o.connection_timeout = std::chrono::milliseconds(500);
  return o;
}

// One contract, run against both variants; the differences that the two are
// allowed are explicit cases below.
class CacheContract : public ::testing::TestWithParam<Variant> {
 protected:
  static void SetUpTestSuite() { server_ = std::make_unique<support::RedisServer>(); }
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override {
    if (GetParam() == Variant::Memory) {
      cache_.emplace(RedisCache::new_memory());
    } else {
      server_->flush_all();
      auto made = RedisCache::new_redis(server_->host(), std::nullopt, std::nullopt, short_pool());
      ASSERT_TRUE(made) << made.error().display();
      cache_.emplace(std::move(made).value());
    }
  }
  bool redis() const { return GetParam() == Variant::Redis; }
  const RedisCache& cache() const { return *cache_; }

  static std::unique_ptr<support::RedisServer> server_;
  std::optional<RedisCache> cache_;
};
std::unique_ptr<support::RedisServer> CacheContract::server_;

TEST_P(CacheContract, MissingKeysReadAsEmpty) {
  EXPECT_FALSE(*cache().sismember("nokey", "a"));
  EXPECT_FALSE(*cache().srem("nokey", "a"));
  EXPECT_EQ(*cache().scard("nokey"), 0u);
  EXPECT_TRUE(cache().smembers("nokey")->empty());
  EXPECT_FALSE(cache().hget<std::string>("nohash", "f")->has_value());
  ASSERT_TRUE(cache().hset("h", "f", "v"));
  EXPECT_FALSE(cache().hget<std::string>("h", "other")->has_value());
}

TEST_P(CacheContract, SetOperations) {
  ASSERT_TRUE(cache().sadd("s", std::vector<std::uint32_t>{1, 65537}));
  EXPECT_TRUE(*cache().sismember("s", std::uint32_t{65537}));
  EXPECT_TRUE(*cache().sismember("s", "1"));  // members are stored as decimal text
  EXPECT_EQ(*cache().scard("s"), 2u);
  auto members = *cache().smembers("s");
  EXPECT_EQ(std::set<std::string>(members.begin(), members.end()), (std::set<std::string>{"1", "65537"}));
  EXPECT_TRUE(*cache().srem("s", std::uint32_t{1}));
  EXPECT_FALSE(*cache().srem("s", std::uint32_t{1}));
  EXPECT_EQ(*cache().scard("s"), 1u);
}

TEST_P(CacheContract, AddingAPresentMemberDiffersByVariant) {
  ASSERT_TRUE(*cache().sadd("s", "a"));
  EXPECT_EQ(*cache().sadd("s", "a"), !redis());  // memory: always true; Redis: whether new
  EXPECT_EQ(*cache().sadd_count("s", "a"), 0u);  // the counting form agrees in both
  EXPECT_EQ(*cache().sadd_count("s", "b"), 1u);
}

TEST_P(CacheContract, HashWritesAndDeletes) {
  EXPECT_TRUE(*cache().hset("h", "f", "one"));
  EXPECT_EQ(*cache().hset("h", "f", "two"), !redis());  // Redis reports whether the field was new
  EXPECT_EQ(**cache().hget<std::string>("h", "f"), "two");
  EXPECT_TRUE(*cache().hdel("h", {"f", "missing"}));
  EXPECT_FALSE(cache().hget<std::string>("h", "f")->has_value());
  EXPECT_EQ(*cache().hdel("nohash", {"f"}), !redis());  // memory: true even without the hash
}

TEST_P(CacheContract, IntegerValuesRoundTripAndRefuseBadText) {
  ASSERT_TRUE(cache().hset("h", "max", std::uint32_t{4294967295u}));
  EXPECT_EQ(**cache().hget<std::string>("h", "max"), "4294967295");
  EXPECT_EQ(**cache().hget<std::uint32_t>("h", "max"), 4294967295u);
  const std::string parse_text =
      redis() ? "An error occured while parsing a redis value" : "Unable to parse value into desired type";

  struct Case {
    const char* stored;
    std::optional<std::uint32_t> want;
  };
  const Case cases[] = {{"+7", 7u},       {"0", 0u},         {"-1", std::nullopt}, {"7 ", std::nullopt},
                        {"", std::nullopt}, {"abc", std::nullopt}, {"4294967296", std::nullopt}, {"++7", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    ASSERT_TRUE(cache().hset("h", "v", c.stored));
    auto got = cache().hget<std::uint32_t>("h", "v");
    if (c.want) {
      ASSERT_TRUE(got);
      EXPECT_EQ(**got, *c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind(), Kind::Other);
      EXPECT_EQ(got.error().text(), parse_text);
    }
  }
  auto narrow = cache().hget<std::uint16_t>("h", "max");
  ASSERT_FALSE(narrow);
  EXPECT_EQ(narrow.error().display(), "Unknown error: " + parse_text);
}

TEST_P(CacheContract, ClonesShareTheStore) {
  RedisCache copy = cache();
  ASSERT_TRUE(copy.hset("h", "f", "v"));
  EXPECT_EQ(**cache().hget<std::string>("h", "f"), "v");
  ASSERT_TRUE(cache().sadd("s", "m"));
  EXPECT_TRUE(*copy.sismember("s", "m"));
}

TEST_P(CacheContract, AHandleWithAPoolOfItsOwnSharesTheStore) {
  auto own = cache().with_own_pool(1);
  ASSERT_TRUE(own) << own.error().display();
  ASSERT_TRUE(own->hset("h", "f", "v"));
  EXPECT_EQ(**cache().hget<std::string>("h", "f"), "v");
}

TEST_P(CacheContract, ClaimIdGivesFirstComeIdsAndKeepsThem) {
  EXPECT_EQ(*cache().claim_id("names", "Foo", "h:Foo", "id"), 1u);
  EXPECT_EQ(*cache().claim_id("names", "Bar", "h:Bar", "id"), 2u);
  EXPECT_EQ(*cache().claim_id("names", "Foo", "h:Foo", "id"), 1u);
  EXPECT_EQ(**cache().hget<std::uint16_t>("h:Bar", "id"), 2);
  // A member whose field is missing reads as id 0.
  ASSERT_TRUE(cache().sadd("names", "Orphan"));
  EXPECT_EQ(*cache().claim_id("names", "Orphan", "h:Orphan", "id"), 0u);
}

TEST_P(CacheContract, ClaimIdStoresNothingOnceTheSetIsFull) {
  EXPECT_EQ(*cache().claim_id("names", "a", "h:a", "id", 2), 1u);
  EXPECT_EQ(*cache().claim_id("names", "b", "h:b", "id", 2), 2u);
  EXPECT_EQ(*cache().claim_id("names", "c", "h:c", "id", 2), RedisCache::kSetFull);
  EXPECT_EQ(*cache().claim_id("names", "a", "h:a", "id", 2), 1u);  // a known name still reads its id
  EXPECT_EQ(*cache().scard("names"), 2u);
  EXPECT_FALSE(*cache().sismember("names", "c"));
  EXPECT_FALSE(cache().hget<std::string>("h:c", "id")->has_value());
}

// A claim bounded by its taker's share: the taker adds members while those
// it added, times the divisor, are fewer than the room left; another taker
// still adds its own, and a member already there reads its id whoever asks.
// A taker adds freely while more than 1/divisor of the set's room is free;
// once it is near full, only while it holds fewer than its fair share (the
// room among the takers, itself included, and one more).
TEST_P(CacheContract, AClaimBoundedByItsTakersShareBitesOnlyOnceTheSetIsNearFull) {
  using Claim = RedisCache::IdClaim;
  auto claim = [&](const std::string& member, const std::string& taker) {
    auto ids = cache().claim_ids({Claim{"names", member, "h", "id:" + member, 16, 0, "takers", taker, 4}});
    EXPECT_TRUE(ids && ids->size() == 1) << member;
    return ids && !ids->empty() ? ids->front() : 0;
  };
  // Of 16, freely while more than 4 are free: 12.
  for (std::uint64_t id = 1; id <= 12; ++id) EXPECT_EQ(claim("a" + std::to_string(id), "one"), id);
  // Near full: "one" holds 12, more than 16 among itself and one more (8).
  EXPECT_EQ(claim("a13", "one"), RedisCache::kSetFull);
  EXPECT_FALSE(*cache().sismember("names", "a13"));
  // "two" holds none: under its share (16 among "one", itself and one more).
  EXPECT_EQ(claim("b1", "two"), 13u);
  EXPECT_EQ(claim("a1", "two"), 1u);  // a member already there is no new one
  EXPECT_EQ(**cache().hget<std::uint32_t>("takers", "one"), 12u);
  EXPECT_EQ(**cache().hget<std::uint32_t>("takers", "two"), 1u);
  // A claim without a taker is bounded by the set's size alone.
  EXPECT_EQ(*cache().claim_id("names", "c1", "h", "id:c1", 16), 14u);
}

// A caller that knows more members than the set holds (the store lost some)
// is told so, and no new member takes a lost member's id.
TEST_P(CacheContract, ClaimIdRefusesANewMemberWhenTheSetIsBehindTheCaller) {
  EXPECT_EQ(*cache().claim_id("names", "a", "h:a", "id", 65535, 0), 1u);
  EXPECT_EQ(*cache().claim_id("names", "b", "h:b", "id", 65535, 3), RedisCache::kSetBehind);
  EXPECT_FALSE(*cache().sismember("names", "b"));
  EXPECT_EQ(*cache().claim_id("names", "a", "h:a", "id", 65535, 3), 1u);  // a present member still reads its id
  EXPECT_EQ(*cache().claim_id("names", "b", "h:b", "id", 65535, 1), 2u);
}

// Many claims in one exchange: each as claim_id alone would give, in list
// order, until the first that finds no room, which ends the batch.
TEST_P(CacheContract, ClaimIdsClaimsInOrderAndStopsAtTheFirstThatFindsNoRoom) {
  using Claim = RedisCache::IdClaim;
  ASSERT_TRUE(cache().sadd("names", "Orphan"));  // a member without an id field
  struct Case {
    std::string name;
    std::vector<Claim> claims;
    std::vector<std::uint64_t> want;
  };
  const Case cases[] = {
      {"new, again, and another set",
       {{"names", "a", "h", "id:a"},
        {"names", "b", "h", "id:b"},
        {"names", "a", "h", "id:a"},
        {"other", "x", "h", "id:x"},
        {"names", "Orphan", "h", "id:Orphan"}},
       {2, 3, 2, 1, 0}},
      {"a full set ends the batch",
       {{"names", "a", "h", "id:a", 3}, {"names", "c", "h", "id:c", 3}, {"other", "y", "h", "id:y"}},
       {2, RedisCache::kSetFull}},
      {"a set behind the caller ends the batch",
       {{"other", "x", "h", "id:x", 65535, 5}, {"other", "z", "h", "id:z", 65535, 5}, {"names", "d", "h", "id:d"}},
       {1, RedisCache::kSetBehind}},
      {"no claims", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ids = cache().claim_ids(c.claims);
    ASSERT_TRUE(ids) << ids.error().display();
    EXPECT_EQ(*ids, c.want);
  }
  // Nothing of a refused claim, nor of those after it, is stored.
  for (const char* member : {"c", "d"}) EXPECT_FALSE(*cache().sismember("names", member)) << member;
  EXPECT_FALSE(*cache().sismember("other", "y"));
  EXPECT_FALSE(*cache().sismember("other", "z"));
  EXPECT_EQ(**cache().hget<std::uint16_t>("h", "id:b"), 3);
}

TEST_P(CacheContract, AddNewMembersWritesTheFieldOfNewMembersOnly) {
  ASSERT_TRUE(cache().sadd("s1", "old"));
  ASSERT_TRUE(cache().hset("h1", "old", "Unbinding"));
  using New = RedisCache::NewMember;
  auto added = cache().add_new_members({{"s1", "old", "h1", "old", "Bound"},
                                        {"s1", "new", "h1", "new", "Bound"},
                                        {"s2", "new", "h2", "new", "Bound"},
                                        {"s2", "new", "h2", "new", "Other"}});
  ASSERT_TRUE(added) << added.error().display();
  EXPECT_EQ(*added, (std::vector<bool>{false, true, true, false}));
  EXPECT_EQ(**cache().hget<std::string>("h1", "old"), "Unbinding");
  EXPECT_EQ(**cache().hget<std::string>("h1", "new"), "Bound");
  EXPECT_EQ(**cache().hget<std::string>("h2", "new"), "Bound");
  EXPECT_EQ(*cache().scard("s2"), 1u);
  EXPECT_EQ(*cache().add_new_members(std::vector<New>{}), std::vector<bool>{});
}

TEST_P(CacheContract, TakeMembersRemovesEachMemberWithItsFieldAndTellsWhatTheFieldHeld) {
  ASSERT_TRUE(cache().sadd("s1", std::vector<std::string>{"a", "b", "c"}));
  ASSERT_TRUE(cache().hset_many("h1", {{"a", "Bound"}, {"c", "Unbinding"}, {"d", "Failure"}}));
  using Entry = RedisCache::MemberField;
  auto taken = cache().take_members({{"s1", "a", "h1", "a"},    // member and field
                                     {"s1", "b", "h1", "b"},    // member without a field
                                     {"s1", "a", "h1", "a"},    // gone by the first entry
                                     {"s1", "d", "h1", "d"},    // field without a member
                                     {"s2", "x", "h2", "x"}});  // neither key exists
  ASSERT_TRUE(taken) << taken.error().display();
  EXPECT_EQ(*taken,
            (std::vector<std::optional<std::string>>{"Bound", std::nullopt, std::nullopt, "Failure", std::nullopt}));
  auto members = *cache().smembers("s1");
  EXPECT_EQ(members, std::vector<std::string>{"c"});
  EXPECT_EQ(**cache().hget<std::string>("h1", "c"), "Unbinding");
  EXPECT_FALSE(cache().hget<std::string>("h1", "d")->has_value());
  EXPECT_TRUE(cache().take_members(std::vector<Entry>{})->empty());
}

// A set or hash whose last member or field goes is gone as a key: a store
// of peers that come and go keeps nothing of those that left.
TEST_P(CacheContract, AKeyWhoseLastMemberOrFieldGoesIsGone) {
  ASSERT_TRUE(cache().sadd("s1", std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(cache().hset_many("h1", {{"a", "Bound"}, {"b", "Bound"}}));
  ASSERT_TRUE(cache().hset("h2", "x", std::string("1")));
  ASSERT_TRUE(cache().hset("h3", "y", std::string("2")));
  ASSERT_TRUE(cache().srem("s1", std::string("a")));
  ASSERT_TRUE(cache().hdel("h1", {"a"}));
  EXPECT_TRUE(*cache().exists("s1"));
  EXPECT_TRUE(*cache().exists("h1"));
  ASSERT_TRUE(cache().take_members({{"s1", "b", "h1", "b"}}));
  ASSERT_TRUE(cache().hdel("h2", {"x"}));
  ASSERT_TRUE(*cache().hdel_if("h3", "y", "2"));
  for (const char* key : {"s1", "h1", "h2", "h3"}) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(*cache().exists(key));
  }
  // A key made again after it went holds what is written to it.
  ASSERT_TRUE(cache().sadd("s1", std::vector<std::string>{"c"}));
  EXPECT_EQ(*cache().smembers("s1"), std::vector<std::string>{"c"});
}

TEST_P(CacheContract, HsetManyWritesEveryField) {
  ASSERT_TRUE(cache().hset("h", "old", "1"));
  ASSERT_TRUE(cache().hset_many("h", {{"a", "1"}, {"b", "2"}, {"old", "3"}}));
  EXPECT_EQ(**cache().hget<std::string>("h", "a"), "1");
  EXPECT_EQ(**cache().hget<std::string>("h", "b"), "2");
  EXPECT_EQ(**cache().hget<std::string>("h", "old"), "3");
  EXPECT_TRUE(cache().hset_many("h", {}));
}

// The steps of liveness: a refresh tells whether the value had gone, a claim
// is taken once, and a reservation is refused while its member or its mark
// is there. Values meant to stay live for a step get 10 s; the ones meant to
// lapse get 100 ms and are waited out.
TEST_P(CacheContract, ExpiringValuesTellWhatTheyFound) {
  using namespace std::chrono_literals;
  const auto lapse = [] { std::this_thread::sleep_for(150ms); };
  EXPECT_FALSE(*cache().replace_expiring("alive", "1", 10s));
  EXPECT_TRUE(*cache().replace_expiring("alive", "1", 100ms));
  lapse();
  EXPECT_FALSE(*cache().replace_expiring("alive", "1", 10s));  // it had expired

  EXPECT_TRUE(*cache().add_expiring("claim", "me", 10s));
  EXPECT_FALSE(*cache().add_expiring("claim", "you", 10s));
  EXPECT_TRUE(*cache().del("claim"));
  EXPECT_TRUE(*cache().add_expiring("claim", "you", 100ms));
  lapse();
  EXPECT_TRUE(*cache().add_expiring("claim", "them", 10s));

  EXPECT_TRUE(*cache().sadd_marked("ids", 7u, "mark:7", "1", 10s));
  EXPECT_TRUE(*cache().sismember("ids", 7u));
  EXPECT_TRUE(*cache().exists("mark:7"));
  EXPECT_FALSE(*cache().sadd_marked("ids", 7u, "mark:7", "1", 10s));  // a member
  ASSERT_TRUE(cache().srem("ids", 7u));
  EXPECT_FALSE(*cache().sadd_marked("ids", 7u, "mark:7", "1", 10s));  // still marked
  EXPECT_FALSE(*cache().sismember("ids", 7u));
  ASSERT_TRUE(cache().set_expiring("mark:7", "1", 100ms));
  lapse();
  EXPECT_TRUE(*cache().sadd_marked("ids", 7u, "mark:7", "1", 10s));
}

// A lease is renewed only by its holder's token, taken only when it is
// gone (and then its holder's member added), and never taken from another.
TEST_P(CacheContract, ALeaseIsRenewedByItsHolderAndTakenOnlyWhenGone) {
  using namespace std::chrono_literals;
  using Lease = RedisCache::Lease;
  auto hold = [&](const char* token, bool take) { return *cache().hold_lease("lease", token, 10s, take, "ids", "7"); };
  EXPECT_EQ(hold("me", false), Lease::Gone);
  EXPECT_FALSE(*cache().exists("lease"));
  EXPECT_FALSE(*cache().sismember("ids", "7"));
  EXPECT_EQ(hold("me", true), Lease::Taken);
  EXPECT_TRUE(*cache().sismember("ids", "7"));
  EXPECT_EQ(hold("me", false), Lease::Kept);
  EXPECT_EQ(hold("you", true), Lease::Other);
  EXPECT_TRUE(*cache().del_if_value("lease", "me")) << "another's try changed the lease";
  // Renewed, its time starts again (from 100 ms to 10 s here); taken
  // without a set, no member is added; lapsed, it is gone.
  ASSERT_TRUE(cache().srem("ids", "7"));
  EXPECT_EQ(*cache().hold_lease("lease", "you", 100ms, true), Lease::Taken);
  EXPECT_FALSE(*cache().sismember("ids", "7"));
  EXPECT_EQ(*cache().hold_lease("lease", "you", 10s, false), Lease::Kept);
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(*cache().hold_lease("lease", "you", 100ms, false), Lease::Kept) << "a renewal kept its old time";
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(*cache().hold_lease("lease", "you", 100ms, false), Lease::Gone);
}

// A removal guarded by a key is done whole while the key is absent, and not
// at all while it exists.
TEST_P(CacheContract, ARemovalWhileAKeyIsAbsentIsDoneWholeOrNotAtAll) {
  using namespace std::chrono_literals;
  ASSERT_TRUE(cache().sadd("ctx", std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(cache().hset_many("state", {{"a", "Bound"}, {"b", "Binding"}}));
  ASSERT_TRUE(cache().hset_many("names", {{"alice", "7"}, {"bob", "8"}}));
  ASSERT_TRUE(cache().sadd("ids", std::vector<std::string>{"7", "8"}));
  RedisCache::Removal r;
  r.take = {{"ctx", "a", "state", "a"}, {"ctx", "x", "state", "x"}};
  r.hdel_if = {{"names", "alice", "7"}, {"names", "bob", "9"}};  // bob is held by 9 no more: stays
  r.srem = {{"ids", "7"}};
  ASSERT_TRUE(cache().set_expiring("guard", "held", 10s));
  auto refused = cache().remove_while_absent("guard", r);
  ASSERT_TRUE(refused) << refused.error().display();
  EXPECT_FALSE(refused->has_value());
  EXPECT_EQ(cache().smembers("ctx")->size(), 2u);
  EXPECT_TRUE(cache().hget<std::string>("names", "alice")->has_value());
  EXPECT_TRUE(*cache().sismember("ids", "7"));

  ASSERT_TRUE(cache().del("guard"));
  auto done = cache().remove_while_absent("guard", r);
  ASSERT_TRUE(done) << done.error().display();
  ASSERT_TRUE(done->has_value());
  EXPECT_EQ(**done, (std::vector<std::optional<std::string>>{"Bound", std::nullopt}));
  EXPECT_EQ(*cache().smembers("ctx"), std::vector<std::string>{"b"});
  EXPECT_FALSE(cache().hget<std::string>("state", "a")->has_value());
  EXPECT_FALSE(cache().hget<std::string>("names", "alice")->has_value());
  EXPECT_EQ(**cache().hget<std::string>("names", "bob"), "8");
  EXPECT_FALSE(*cache().sismember("ids", "7"));
  EXPECT_TRUE(*cache().sismember("ids", "8"));
  // Nothing to remove: an empty answer, not a refusal.
  auto nothing = cache().remove_while_absent("guard", RedisCache::Removal{});
  ASSERT_TRUE(nothing && nothing->has_value());
  EXPECT_TRUE((*nothing)->empty());
}

// A handle behind a closed gate reaches nothing, and its handles with pools
// of their own keep the gate; opened, it is the store's again.
TEST_P(CacheContract, AHandleBehindAClosedGateFailsAtOnce) {
  struct Gate : redis_cache::CacheGate {
    std::atomic<bool> is_open{false};
    bool open() const override { return is_open.load(); }
  };
  auto gate = std::make_shared<Gate>();
  const auto gated = cache().with_gate(gate);
  auto refused = gated.sadd("s", "a");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), Kind::ConnectionError);
  EXPECT_EQ(refused.error().display(), "Connection error: " + std::string(RedisCache::kGateClosed));
  EXPECT_FALSE(*cache().sismember("s", "a"));
  if (redis()) {
    auto own = gated.with_own_pool(1, std::chrono::milliseconds(500));
    ASSERT_TRUE(own) << own.error().display();
    EXPECT_FALSE(own->scard("s"));
  }
  gate->is_open = true;
  ASSERT_TRUE(gated.sadd("s", "a"));
  EXPECT_TRUE(*cache().sismember("s", "a"));
}

TEST_P(CacheContract, ExpiringValuesAreHeldOnlyByTheirHolder) {
  using namespace std::chrono_literals;
  EXPECT_TRUE(*cache().hold_expiring("mark", "me", 10s));
  EXPECT_FALSE(*cache().hold_expiring("mark", "you", 10s));
  EXPECT_FALSE(*cache().del_if_value("mark", "you"));
  EXPECT_TRUE(*cache().hold_expiring("mark", "me", 100ms));
  std::this_thread::sleep_for(150ms);
  EXPECT_FALSE(*cache().exists("mark"));
  EXPECT_TRUE(*cache().hold_expiring("mark", "you", 10s));
  EXPECT_TRUE(*cache().del_if_value("mark", "you"));
  EXPECT_FALSE(*cache().exists("mark"));
}

TEST_P(CacheContract, LinkPairMovesBothRecordsOrNothing) {
  using Outcome = RedisCache::LinkOutcome;
  auto link = [&](const char* name, const char* id, std::optional<std::string> expected) {
    auto r = cache().link_pair("fwd", "rev", name, id, expected);
    return r ? *r : Outcome{true, true, true, "failed"};
  };
  auto first = link("n", "1", std::nullopt);
  EXPECT_FALSE(first.conflict);
  EXPECT_FALSE(first.forward_existed);
  // Written by someone else meanwhile: nothing changes, and the conflict
  // tells who holds the name (nobody, for a name without a record).
  for (const auto& expected : {std::optional<std::string>(), std::optional<std::string>("3")}) {
    auto taken = link("n", "2", expected);
    EXPECT_TRUE(taken.conflict);
    EXPECT_EQ(taken.holder, std::optional<std::string>("1"));
  }
  auto unheld = link("nobody", "2", std::string("3"));
  EXPECT_TRUE(unheld.conflict);
  EXPECT_EQ(unheld.holder, std::nullopt);
  EXPECT_FALSE(cache().hget<std::string>("fwd", "nobody")->has_value());
  EXPECT_EQ(**cache().hget<std::string>("fwd", "n"), "1");
  // The move: the former holder's reverse record goes with it.
  auto moved = link("n", "2", std::string("1"));
  EXPECT_FALSE(moved.conflict);
  EXPECT_TRUE(moved.forward_existed);
  EXPECT_EQ(**cache().hget<std::string>("fwd", "n"), "2");
  EXPECT_EQ(**cache().hget<std::string>("rev", "2"), "n");
  EXPECT_FALSE(cache().hget<std::string>("rev", "1")->has_value());
  // A reverse record that names something else stays.
  ASSERT_TRUE(cache().hset("rev", "7", "other"));
  ASSERT_TRUE(cache().hset("fwd", "m", "7"));
  EXPECT_FALSE(link("m", "8", std::string("7")).conflict);
  EXPECT_EQ(**cache().hget<std::string>("rev", "7"), "other");
}

TEST_P(CacheContract, HdelIfDeletesOnlyTheExpectedValue) {
  ASSERT_TRUE(cache().hset("h", "f", "1"));
  EXPECT_FALSE(*cache().hdel_if("h", "f", "2"));
  EXPECT_EQ(**cache().hget<std::string>("h", "f"), "1");
  EXPECT_TRUE(*cache().hdel_if("h", "f", "1"));
  EXPECT_FALSE(cache().hget<std::string>("h", "f")->has_value());
  EXPECT_FALSE(*cache().hdel_if("nohash", "f", "1"));
}

TEST_P(CacheContract, ExpiringValuesVanishAfterTheirTimeAndWhenDeleted) {
  using namespace std::chrono_literals;
  using Clock = std::chrono::steady_clock;
  EXPECT_FALSE(*cache().exists("alive"));
  ASSERT_TRUE(cache().set_expiring("alive", "1", 150ms));
  ASSERT_TRUE(cache().set_expiring("alive", "1", 10s));  // refreshed: lives on past the first limit
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(*cache().exists("alive"));

  // Shortened again, it goes once its time is over, and not before.
  const auto set_at = Clock::now();
  ASSERT_TRUE(cache().set_expiring("alive", "1", 150ms));
  bool alive = true;
  for (const auto deadline = set_at + 5s; alive && Clock::now() < deadline;) {
    alive = *cache().exists("alive");
    if (alive) std::this_thread::sleep_for(5ms);
  }
  EXPECT_FALSE(alive);
  EXPECT_GE(Clock::now() - set_at, 145ms);  // the store counts whole milliseconds

  ASSERT_TRUE(cache().set_expiring("gone", "1", 10s));
  EXPECT_TRUE(*cache().del("gone"));
  EXPECT_FALSE(*cache().exists("gone"));
  EXPECT_FALSE(*cache().del("gone"));
}

TEST_P(CacheContract, ConcurrentClaimsGiveDistinctIds) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 10;
  std::vector<std::thread> threads;
  std::vector<std::vector<std::uint64_t>> ids(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        std::string name = "n";  // appended: see ConcurrentWritersOfANewHashAllSucceed
        name += std::to_string(t * kPerThread + i);
        auto id = cache().claim_id("names", name, "h:" + name, "id");
        ids[t].push_back(id ? *id : 0);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::uint64_t> all;
  for (auto& v : ids) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kPerThread));
  EXPECT_EQ(*all.begin(), 1u);
  EXPECT_EQ(*all.rbegin(), static_cast<std::uint64_t>(kThreads * kPerThread));
}

TEST_P(CacheContract, ConcurrentReservationsOfOneMemberHaveOneWinner) {
  constexpr int kThreads = 8;
  std::atomic<int> winners{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      auto n = cache().sadd_count("reserved", std::uint32_t{65538});
      if (n && *n == 1) ++winners;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(winners.load(), 1);
}

TEST_P(CacheContract, ConcurrentWritersOfANewHashAllSucceed) {
  constexpr int kThreads = 8;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Appended, not "f" + std::to_string(t): GCC 12 at -O3 reports a false -Wrestrict inside libstdc++ for that.
      std::string field = "f";
      field += std::to_string(t);
      if (!cache().hset("fresh", field, "v")) ++failures;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  for (int t = 0; t < kThreads; ++t) {
    std::string field = "f";
    field += std::to_string(t);
    EXPECT_TRUE(cache().hget<std::string>("fresh", field)->has_value());
  }
}

INSTANTIATE_TEST_SUITE_P(Variants, CacheContract, ::testing::Values(Variant::Memory, Variant::Redis),
                         [](const auto& info) { return info.param == Variant::Memory ? "Memory" : "Redis"; });

TEST(CacheError, DisplayAndDebugForms) {
  struct Case {
    Kind kind;
    const char* display;
    const char* debug;
  };
  const Case cases[] = {
      {Kind::RedisCacheError, "x", "RedisCacheError(\"x\")"},
      {Kind::InsertionError, "Insertion error: x", "InsertionError(\"x\")"},
      {Kind::DeletionError, "Deletion error: x", "DeletionError(\"x\")"},
      {Kind::AccessError, "Access error: x", "AccessError(\"x\")"},
      {Kind::ConnectionError, "Connection error: x", "ConnectionError(\"x\")"},
      {Kind::Other, "Unknown error: x", "Other(\"x\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.debug);
    CacheError e(c.kind, "x");
    EXPECT_EQ(e.display(), c.display);
    EXPECT_EQ(e.debug(), c.debug);
    EXPECT_EQ(fmt::format("{}", e), c.display);
  }
  EXPECT_EQ(CacheError::other("Unable to retrive set from key").display(),
            "Unknown error: Unable to retrive set from key");
}

}  // namespace
