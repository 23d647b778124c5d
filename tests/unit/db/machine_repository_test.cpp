#include "db/machine_repository.hpp"

#include <gtest/gtest.h>

#include <future>
#include <vector>

#include "db/repositories.hpp"
#include "support/database_fixture.hpp"

namespace kiv_server::db {
namespace {

using support::doc;
using support::dump;
using support::shared_standin;

class MachineRepo : public support::RepositoriesTest {
 protected:

  // The machine list of a user: its machines joined with their connection records.
  static std::vector<model::BsonDocument> list_pipeline(const std::string& user_id) {
    std::vector<model::BsonDocument> p;
    model::BsonDocument match;
    bson_t inner;
    BSON_APPEND_DOCUMENT_BEGIN(match.get(), "$match", &inner);
    model::codec::append(&inner, "user_id", user_id);
    bson_append_document_end(match.get(), &inner);
    p.push_back(std::move(match));
    p.push_back(doc(R"({"$lookup": {"from": "connection", "localField": "machine_id", )"
                    R"("foreignField": "connection_id", "as": "connection"}})"));
    p.push_back(doc(R"({"$unwind": {"path": "$connection"}})"));
    p.push_back(doc(R"({"$replaceRoot": {"newRoot": "$connection"}})"));
    p.push_back(doc(R"({"$addFields": {"machine_id": "$connection_id"}})"));
    p.push_back(doc(R"({"$project": {"_id": {"$numberInt": "0"}, "connection_id": {"$numberInt": "0"}, )"
                    R"("tev_id": {"$numberInt": "0"}}})"));
    return p;
  }
};

TEST_F(MachineRepo, ListBeyondOneBatchReturnsEveryMachine) {
  const std::string owner = model::ObjectId::generate().to_hex();
  for (int i = 0; i < 150; ++i) {
    const std::string id = "machine-" + std::to_string(i);
    ASSERT_TRUE(repos_.machine->insert(model::Machine::create(id, "PEM", owner)));
    auto c = model::Connection::create(id, "name-" + std::to_string(i), "agent", owner, std::nullopt,
                                       static_cast<std::uint64_t>(i + 1), "desktop", std::nullopt, std::nullopt);
    ASSERT_TRUE(repos_.connection->replace(filter_eq("connection_id", id), c, true));
  }
  ASSERT_TRUE(repos_.machine->insert(model::Machine::create("other", "PEM", "someone else")));

  auto listed = repos_.machine->aggregate(list_pipeline(owner));
  ASSERT_TRUE(listed) << listed.error().display();
  ASSERT_EQ(listed->size(), 150u);
  const auto first = support::json((*listed)[0]);
  EXPECT_EQ(first.find(R"({ "_id")"), std::string::npos) << first;
  EXPECT_EQ(first.find("tev_id"), std::string::npos) << first;
  EXPECT_NE(first.find(R"("machine_id" : "machine-0")"), std::string::npos) << first;

  // A later batch that fails is an error, never a shorter list.
  shared_standin().fail_next(1, {"getMore"});
  auto cut = repos_.machine->aggregate(list_pipeline(owner));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().display(), "Mongo error: mongo-standin: injected failure");

  // The connection records of the list span batches the same way through find.
  auto connections = repos_.connection->find(filter_eq("user_id", owner));
  ASSERT_TRUE(connections);
  EXPECT_EQ(connections->size(), 150u);
}

TEST_F(MachineRepo, CertificateRouteProjectionAndLookups) {
  const std::string owner = model::ObjectId::generate().to_hex();
  auto m = model::Machine::create("m1", "-----BEGIN CERTIFICATE-----", owner);
  ASSERT_TRUE(repos_.machine->insert(m));
  std::vector<model::BsonDocument> pipeline;
  model::BsonDocument match;
  bson_t inner;
  BSON_APPEND_DOCUMENT_BEGIN(match.get(), "$match", &inner);
  model::codec::append(&inner, "machine_id", "m1");
  bson_append_document_end(match.get(), &inner);
  pipeline.push_back(std::move(match));
  pipeline.push_back(doc(R"({"$project": {"_id": {"$numberInt": "0"}, "certificate": {"$numberInt": "0"}}})"));
  auto one = repos_.machine->aggregate(std::move(pipeline));
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ(support::json((*one)[0]), R"({ "machine_id" : "m1", "user_id" : ")" + owner +
                                          R"(", "last_seen" : { "$date" : { "$numberLong" : ")" +
                                          std::to_string(m.last_seen.time_since_epoch().count()) + R"(" } } })");

  auto found = repos_.machine->find_one(filter_eq("machine_id", std::string("m1")));
  ASSERT_TRUE(found && *found);
  EXPECT_EQ(**found, m);
  auto none = repos_.machine->find_one(filter_eq("machine_id", std::string("m2")));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto gone = repos_.machine->delete_one(filter_eq("machine_id", std::string("m2")));
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->deleted_count, 0);
}

TEST_F(MachineRepo, InsertIfAbsentStoresOneRecordPerMachineId) {
  auto first = model::Machine::create("m-1", "cert-a", "u1");
  auto second = model::Machine::create("m-1", "cert-b", "u2");
  auto stored = repos_.machine->insert_if_absent(first);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(*stored);
  auto again = repos_.machine->insert_if_absent(second);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  auto found = repos_.machine->find_one(filter_eq("machine_id", std::string("m-1")));
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->certificate, "cert-a");
  EXPECT_EQ((*found)->user_id, "u1");
  EXPECT_EQ((*found)->last_seen, first.last_seen);
  EXPECT_EQ(dump(*pool_, "machine").size(), 1u);
}

TEST_F(MachineRepo, OrvoIdReplaceKeepsTheStoredIdAndUpsertsOnlyWhenAsked) {
  auto id = model::OrvoId::create("123456789", model::Uuid::random().to_string(), std::nullopt);
  id.id.reset();
  ASSERT_TRUE(repos_.orvo_id->replace(filter_eq("identity", id.identity), id, false));
  EXPECT_TRUE(dump(*pool_, "orvo_id").empty());

  ASSERT_TRUE(repos_.orvo_id->replace(filter_eq("identity", id.identity), id, true));
  auto stored = repos_.orvo_id->find_one(filter_eq("identity", id.identity));
  ASSERT_TRUE(stored && *stored);
  ASSERT_TRUE((*stored)->id);  // drawn by the database: no null _id was sent

  auto later = id;
  later.id = model::ObjectId::generate();
  later.user_id = "u1";
  ASSERT_TRUE(repos_.orvo_id->replace(filter_eq("identity", id.identity), later, true));
  auto again = repos_.orvo_id->find_one(filter_eq("identity", id.identity));
  ASSERT_TRUE(again && *again);
  EXPECT_EQ((*again)->id, (*stored)->id);
  EXPECT_EQ((*again)->user_id, "u1");
  EXPECT_EQ(dump(*pool_, "orvo_id").size(), 1u);

  auto none = repos_.orvo_id->find_one(filter_eq("identity", std::string("nobody")));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST_F(MachineRepo, OrvoIdClaimNeverOverwritesAndRefreshNeedsTheToken) {
  const auto& store = *repos_.orvo_id;
  auto first = model::OrvoId::create("123456", "00000000-0000-4000-8000-000000000001", std::nullopt);
  auto second = model::OrvoId::create("123456", "00000000-0000-4000-8000-000000000002", std::nullopt);
  auto claimed = store.claim(first);
  ASSERT_TRUE(claimed) << claimed.error().display();
  EXPECT_TRUE(*claimed);
  auto lost = store.claim(second);
  ASSERT_TRUE(lost);
  EXPECT_FALSE(*lost);
  auto stored = store.find_one(doc(R"({"identity": "123456"})"));
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->token, first.token);  // the first token stays

  EXPECT_FALSE(*store.refresh(second));  // another token: nothing matched
  first.last_seen = model::DateTime(std::chrono::milliseconds(1'700'000'000'000));
  EXPECT_TRUE(*store.refresh(first));
  stored = store.find_one(doc(R"({"identity": "123456"})"));
  EXPECT_EQ((*stored)->last_seen, first.last_seen);
  EXPECT_EQ(dump(*pool_, "orvo_id").size(), 1u);

  shared_standin().fail_next(1, {"update"});
  EXPECT_FALSE(store.claim(second));
}

// Claims of one identity from many threads at once: one is stored, every
// other caller hears that the identity is held.
TEST_F(MachineRepo, ConcurrentClaimsOfOneIdentityStoreOneRecord) {
  constexpr int kClaims = 16;
  std::vector<std::future<RepoResult<bool>>> claims;
  std::vector<model::OrvoId> records;
  for (int i = 0; i < kClaims; ++i) {
    records.push_back(model::OrvoId::create("777000", model::Uuid::random().to_string(), std::nullopt));
  }
  for (const auto& r : records) {
    claims.push_back(std::async(std::launch::async, [&store = *repos_.orvo_id, r] { return store.claim(r); }));
  }
  int won = -1;
  for (int i = 0; i < kClaims; ++i) {
    auto got = claims[i].get();
    ASSERT_TRUE(got) << got.error().display();
    if (*got) {
      EXPECT_EQ(won, -1) << "claims " << won << " and " << i << " both stored";
      won = i;
    }
  }
  ASSERT_NE(won, -1);
  EXPECT_EQ(dump(*pool_, "orvo_id").size(), 1u);
  auto stored = repos_.orvo_id->find_one(doc(R"({"identity": "777000"})"));
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->token, records[won].token);
}

// The database itself keeps one record per identity, whoever writes; a claim
// that loses a race is refused by the unique index and hears "held".
TEST_F(MachineRepo, OrvoIdIdentitiesAreUniqueInTheDatabase) {
  auto first = model::OrvoId::create("246810", model::Uuid::random().to_string(), std::nullopt);
  ASSERT_TRUE(*repos_.orvo_id->claim(first));
  auto twice = shared_standin().command(
      "rudurar", R"({"insert": "orvo_id", "documents": [{"identity": "246810", "token": "t"}]})");
  EXPECT_NE(twice.find("E11000"), std::string::npos) << twice;

  shared_standin().command("admin", R"({"standinFailNext": 1, "commands": ["update"], "code": 11000, )"
                                    R"("errmsg": "E11000 duplicate key error collection: rudurar.orvo_id"})");
  auto lost = repos_.orvo_id->claim(model::OrvoId::create("135790", model::Uuid::random().to_string(), std::nullopt));
  ASSERT_TRUE(lost) << lost.error().display();
  EXPECT_FALSE(*lost);
  EXPECT_EQ(dump(*pool_, "orvo_id").size(), 1u);
}

}  // namespace
}  // namespace kiv_server::db
