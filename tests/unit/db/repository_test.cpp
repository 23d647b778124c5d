#include "db/repository.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "base/build_charge.hpp"
#include "model/group.hpp"
#include "support/database_fixture.hpp"
#include "support/log_capture.hpp"

namespace kiv_server::db {
namespace {

using support::doc;
using support::insert_raw;
using support::shared_standin;

const char kInjected[] = "mongo-standin: injected failure";

// The state a case runs in.
enum class Fault {
  None,
  NoPool,    // setup() never ran
  NoClient,  // every check-out fails its check
  Request,   // the operation's own command fails
};

using Repo = Repository<model::Role>;

// Holds one repository over the collection "generic" and the table-driven helpers. Test bodies
// call SetUp() again themselves, so it has to stay repeatable on the same object.
class GenericOperations : public support::DbTest {
 protected:
  // Runs before the test body and again for each case. The admin record goes in with the same
  // default id each time, and a second insert of it is refused as a duplicate, so this relies on
  // the base set-up leaving no earlier admin behind.
  void SetUp() override {
    DbTest::SetUp();
    ASSERT_TRUE(repo_.setup(pool_));
    admin_ = model::Role{model::ObjectId{}, "admin"};
    ASSERT_TRUE(repo_.insert(admin_));
  }

  // Runs `op` under `fault`; the outcome text is "ok: ..." or the error's display.
  std::string run(Fault fault, const std::vector<std::string>& commands,
                  const std::function<std::string(const Repo&)>& op) {
    // Each branch decides which repository the operation sees; the operation itself stays unaware
    // of the fault. A repository built here lives until the operation has returned its text, so
    // nothing refers to it afterwards.
    switch (fault) {
      case Fault::None:
        return op(repo_);
      case Fault::NoPool:
        // setup() is skipped on purpose: the operation must report the missing initialization as
        // an error.
        return op(Repo("generic"));
      case Fault::NoClient: {
        // The fixture's check-out time: the set-up below needs a client, and
        // opening one on a busy machine takes longer than a shorter time.
        auto settings = support::quick_settings();
        settings.min_idle = 0;
        auto pool = create_pool(shared_standin().url(), settings);
        EXPECT_TRUE(pool);
        Repo repo("generic");
        EXPECT_TRUE(repo.setup(*pool));
        // Armed only after setup(), which needs a working client itself. One check-out can make
        // several attempts before it times out, so the count has to outlast them all.
        shared_standin().fail_next(100000, {"buildinfo"});
        auto out = op(repo);
        shared_standin().reset();
        return out;
      }
      case Fault::Request:
        // Just one failure is armed, and only for the named commands. With "getMore", for example,
        // the opening "find" still succeeds and the failure waits for the next batch.
        shared_standin().fail_next(1, commands);
        return op(repo_);
    }
    // Reached only by a value outside the enumerators, as each of the four branches returns.
    return {};
  }

  // One row of a table: a name for the trace, the fault to run under, and the expected text, which
  // is a mere prefix for NoClient.
  struct Case {
    std::string_view name;
    Fault fault;
    std::string want;
  };

  // Runs one operation through a table of faults. `commands` names the server commands the
  // operation sends and matters only to the Request row; a name the operation never sends would
  // leave the failure armed and the row succeeding.
  void check(const std::vector<Case>& cases, const std::vector<std::string>& commands,
             const std::function<std::string(const Repo&)>& op) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // Undoes what the previous row changed. Without it a rename or delete in the first row would
      // leave nothing for the later ones to match.
      SetUp();
      expect_outcome(c.fault, run(c.fault, commands, op), c.want);
    }
  }

  // Without a client the outcome is the pool's check-out time-out; which of
  // its attempts failed last (the injected failure, or an opening the
  // deadline cut short on a slow machine) is the pool's own business.
  static void expect_outcome(Fault fault, const std::string& got, const std::string& want) {
    if (fault == Fault::NoClient) {
      EXPECT_THAT(got, ::testing::StartsWith(want));
    } else {
      EXPECT_EQ(got, want);
    }
  }

  static std::string error_text(const RepositoryError& e) { return e.display(); }

  Repo repo_{"generic"};
  model::Role admin_;
};

// Compared as a prefix, since the text that follows depends on the last failed attempt.
const std::string kNoClient = "Other error: timed out waiting for connection";
const std::string kRequestFailed = std::string("Mongo error: ") + kInjected;

// The record's id is made by create() before the insert, so the operation can check that the
// reported id is the record's own and not one assigned elsewhere.
TEST_F(GenericOperations, Insert) {
  auto op = [](const Repo& r) -> std::string {
    auto role = model::Role::create("ops");
    auto out = r.insert(role);
    if (!out) return out.error().display();
    return out->inserted_id == role.id ? "ok: id of the record" : "ok: another id";
  };
  check({{"stored", Fault::None, "ok: id of the record"},
         {"no pool", Fault::NoPool, "Repository not initialized."},
         {"no client", Fault::NoClient, kNoClient},
         {"request fails", Fault::Request, kRequestFailed}},
        {"insert"}, op);

  SetUp();
  support::LogCapture logs;
  auto twice = repo_.insert(admin_);
  ASSERT_FALSE(twice);
  // A unique key refused it: the caller tells what is taken, nothing is logged here.
  EXPECT_EQ(twice.error().kind(), RepositoryError::Kind::DuplicateKeyError);
  // The whole text is compared, so the message must stop at the collection name: the index and the
  // offending key are not passed on.
  EXPECT_EQ(twice.error().display(), "Duplicate key error: E11000 duplicate key error collection: rudurar.generic");
  EXPECT_TRUE(logs.lines_with("inserted").empty());
}

// The same duplicate is reported differently here than by a single insert: as a general Mongo
// error, not as the duplicate-key kind.
TEST_F(GenericOperations, InsertMany) {
  auto op = [](const Repo& r) -> std::string {
    auto out = r.insert_many({model::Role::create("a"), model::Role::create("b")});
    if (!out) return out.error().display();
    return fmt::format("ok: {} ids, acknowledged {}", out->inserted_ids.size(), out->acknowledged);
  };
  check({{"stored", Fault::None, "ok: 2 ids, acknowledged true"},
         {"no pool", Fault::NoPool, "Repository not initialized."},
         {"no client", Fault::NoClient, kNoClient},
         {"request fails", Fault::Request, kRequestFailed}},
        {"insert"}, op);

  SetUp();
  // A write error fails the whole call: the caller keeps its batch.
  auto dup = repo_.insert_many({model::Role::create("c"), admin_});
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().display(), "Mongo error: E11000 duplicate key error collection: rudurar.generic");
  // An empty batch is a success with no ids, not an error, so callers need not test for it first.
  auto empty = repo_.insert_many({});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->inserted_ids.empty());
}

// The result has two layers: the outer one tells whether the read worked, the inner one whether a
// record matched. No match is therefore a success holding nothing.
TEST_F(GenericOperations, FindOne) {
  auto op = [](const Repo& r) -> std::string {
    auto out = r.find_one(doc(R"({"name": "admin"})"));
    if (!out) return out.error().display();
    return *out ? "ok: " + (*out)->name : "ok: none";
  };
  check({{"found", Fault::None, "ok: admin"},
         {"no pool", Fault::NoPool, "Repository not initialized."},
         {"no client", Fault::NoClient, kNoClient},
         {"request fails", Fault::Request, kRequestFailed}},
        {"find"}, op);

  SetUp();
  auto none = repo_.find_one(doc(R"({"name": "nobody"})"));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // Written raw because a Role always carries a name. A single read of such a document fails with
  // the decoding error, while a read of many leaves the document out.
  insert_raw(*pool_, "generic", R"({"_id": {"$oid": "5df1f2a0c0ffee0000000009"}, "title": "no name"})");
  auto bad = repo_.find_one(doc(R"({"title": "no name"})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "Bson decode error: missing field `name`");
}

// Five records in batches of two take three replies: two, two and one. The sort makes the joined
// names predictable. The rows are looped over here rather than through check(), because each needs
// extra records after the set-up and its own command to fail.
TEST_F(GenericOperations, FindReadsEveryBatch) {
  auto op = [](const Repo& r) -> std::string {
    FindOptions options;
    options.batch_size = 2;
    options.sort = doc(R"({"name": 1})");
    auto out = r.find_all(std::move(options));
    if (!out) return out.error().display();
    std::string names;
    for (const auto& role : *out) names += " " + role.name;
    return "ok:" + names;
  };
  auto seed = [this] {
    for (const char* n : {"b", "c", "d", "e"}) ASSERT_TRUE(repo_.insert(model::Role::create(n)));
  };
  for (auto [name, fault, commands, want] :
       std::vector<std::tuple<std::string_view, Fault, std::vector<std::string>, std::string>>{
           {"all batches", Fault::None, {}, "ok: admin b c d e"},
           {"no pool", Fault::NoPool, {}, "Repository not initialized."},
           {"no client", Fault::NoClient, {}, kNoClient},
           {"first batch fails", Fault::Request, {"find"}, kRequestFailed},
           {"a later batch fails", Fault::Request, {"getMore"}, kRequestFailed}}) {
    SCOPED_TRACE(name);
    SetUp();
    seed();
    // A failure in a later batch must give the error alone; the records already read are not
    // returned as a partial success.
    expect_outcome(fault, run(fault, commands, op), want);
  }

  SetUp();
  support::LogCapture logs;
  insert_raw(*pool_, "generic", R"({"_id": {"$oid": "5df1f2a0c0ffee0000000009"}, "name": 7})");
  auto filtered = repo_.find(doc("{}"));
  ASSERT_TRUE(filtered);
  // Two documents are stored, the admin and the one whose name is a number. The unreadable one
  // costs only itself, and the log line is its sole trace.
  ASSERT_EQ(filtered->size(), 1u);
  EXPECT_EQ(logs.lines_with("left out"),
            std::vector<std::string>{
                R"(kiv_server::model warning Document { "_id" : { "$oid" : "5df1f2a0c0ffee0000000009" } } )"
                R"(of collection "generic" can't be read and is left out: )"
                "invalid type: integer `7`, expected a string"});
}

// Both forms give the same counts because the collection holds one record, so one table serves
// both.
TEST_F(GenericOperations, Update) {
  auto one = [](const Repo& r) -> std::string {
    auto out = r.update_one(doc(R"({"name": "admin"})"), doc(R"({"$set": {"name": "root"}})"));
    if (!out) return out.error().display();
    return fmt::format("ok: matched {} modified {}", out->matched_count, out->modified_count);
  };
  auto many = [](const Repo& r) -> std::string {
    auto out = r.update_many(doc(R"({})"), doc(R"({"$set": {"name": "x"}})"));
    if (!out) return out.error().display();
    return fmt::format("ok: matched {} modified {}", out->matched_count, out->modified_count);
  };
  // The two lambdas have different types, so they are wrapped in a common function type to share
  // the loop.
  for (const auto& op : {std::function<std::string(const Repo&)>(one), std::function<std::string(const Repo&)>(many)}) {
    check({{"changed", Fault::None, "ok: matched 1 modified 1"},
           {"no pool", Fault::NoPool, "Repository not initialized."},
           {"no client", Fault::NoClient, kNoClient},
           {"request fails", Fault::Request, kRequestFailed}},
          {"update"}, op);
  }

  SetUp();
  // Matching nothing is a success with a zero count; callers have to look at the count to notice
  // it.
  auto nothing = repo_.update_one(doc(R"({"name": "nobody"})"), doc(R"({"$set": {"name": "x"}})"));
  ASSERT_TRUE(nothing);
  EXPECT_EQ(nothing->matched_count, 0);
  // The third argument turns on the upsert. The filter still matches nothing, so a record is
  // created and its id is reported.
  auto upsert = repo_.update_one(doc(R"({"name": "nobody"})"), doc(R"({"$set": {"tag": 1}})"), true);
  ASSERT_TRUE(upsert);
  EXPECT_TRUE(upsert->upserted_id);
  // An update document made of plain fields instead of operators is an error; it does not silently
  // replace the record.
  auto not_operators = repo_.update_one(doc(R"({"name": "admin"})"), doc(R"({"name": "plain"})"));
  ASSERT_FALSE(not_operators);
  EXPECT_EQ(not_operators.error().kind(), RepositoryError::Kind::MongoError);
}

TEST_F(GenericOperations, Delete) {
  auto op = [](const Repo& r) -> std::string {
    auto out = r.delete_one(doc(R"({"name": "admin"})"));
    if (!out) return out.error().display();
    return fmt::format("ok: deleted {}", out->deleted_count);
  };
  check({{"deleted", Fault::None, "ok: deleted 1"},
         {"no pool", Fault::NoPool, "Repository not initialized."},
         {"no client", Fault::NoClient, kNoClient},
         {"request fails", Fault::Request, kRequestFailed}},
        {"delete"}, op);

  // With the admin and "a" stored, an empty filter deletes both. The following single delete finds
  // nothing and still succeeds with a count of zero.
  SetUp();
  ASSERT_TRUE(repo_.insert(model::Role::create("a")));
  auto all = repo_.delete_many(doc("{}"));
  ASSERT_TRUE(all);
  EXPECT_EQ(all->deleted_count, 2);
  auto none = repo_.delete_one(doc("{}"));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->deleted_count, 0);
}

// The replacement brings its own new id, yet the stored record must keep the one it had. The
// operation reads the record back to prove it; a failed or empty read-back also counts as a
// changed id. Replacing travels as the "update" command, hence the name in the table.
TEST_F(GenericOperations, Replace) {
  auto op = [](const Repo& r) -> std::string {
    auto out = r.replace(doc(R"({"name": "admin"})"), model::Role::create("renamed"));
    if (!out) return out.error().display();
    auto back = r.find_one(doc(R"({"name": "renamed"})"));
    return back && *back && (*back)->id == model::ObjectId{} ? "ok: stored _id kept" : "ok: _id changed";
  };
  check({{"replaced", Fault::None, "ok: stored _id kept"},
         {"no pool", Fault::NoPool, "Repository not initialized."},
         {"no client", Fault::NoClient, kNoClient},
         {"request fails", Fault::Request, kRequestFailed}},
        {"update"}, op);

  SetUp();
  auto missed = repo_.replace(doc(R"({"name": "nobody"})"), model::Role::create("x"), false);
  ASSERT_TRUE(missed);
  auto created = repo_.replace(doc(R"({"name": "nobody"})"), model::Role::create("y"), true);
  ASSERT_TRUE(created);
  // Two documents prove both calls: the admin plus "y". Had the call without upsert stored "x",
  // there would be three.
  EXPECT_EQ(support::dump(*pool_, "generic").size(), 2u);

  // A write error reported by the server is an error, not a success.
  auto index = shared_standin().command(
      "rudurar", R"({"createIndexes": "generic", "indexes": [{"key": {"name": 1}, "name": "n", "unique": true}]})");
  // The command's answer is plain text, and a failure shows as a leading "error". The search from
  // position 0 tests just that prefix.
  ASSERT_EQ(index.rfind("error", 0), std::string::npos) << index;
  // The unique index on the name makes this collide: "y" would take the name the admin already
  // has. Unlike a single insert, a replace reports this under the general Mongo kind.
  auto clash = repo_.replace(doc(R"({"name": "y"})"), model::Role::create("admin"));
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().kind(), RepositoryError::Kind::MongoError);
  EXPECT_NE(clash.error().display().find("E11000"), std::string::npos) << clash.error().display();
}

TEST_F(GenericOperations, Aggregate) {
  auto op = [](const Repo& r) -> std::string {
    std::vector<model::BsonDocument> pipeline;
    pipeline.push_back(doc(R"({"$match": {"name": "admin"}})"));
    // Dropping the id leaves the name alone in the output, so the expected text stays short and
    // exact.
    pipeline.push_back(doc(R"({"$project": {"_id": 0}})"));
    auto out = r.aggregate(std::move(pipeline));
    if (!out) return out.error().display();
    std::string all = "ok:";
    for (const auto& d : *out) all += " " + support::json(d);
    return all;
  };
  check({{"documents", Fault::None, R"(ok: { "name" : "admin" })"},
         {"no pool", Fault::NoPool, "Repository not initialized."},
         {"no client", Fault::NoClient, kNoClient},
         {"request fails", Fault::Request, kRequestFailed}},
        {"aggregate"}, op);

  SetUp();
  std::vector<model::BsonDocument> refused;
  // A stage the server does not know must come back as an error, not as an empty result.
  refused.push_back(doc(R"({"$bogus": {}})"));
  auto out = repo_.aggregate(std::move(refused));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), RepositoryError::Kind::MongoError);
}

// A read whose answer being built has no room ends: within a reply larger
// than the room (left half-read: its connection is closed), or at the records
// past the room; the call fails, and later calls of the same work begin no
// check-out. The pool's one client then reads the whole collection for the
// next caller, with nothing of the cut read left on its connection.
TEST_F(GenericOperations, AReadWithNoRoomForItsAnswerEndsAndLeavesNothingForTheNext) {
  auto settings = support::fixture_settings();
  // With a single client, each call reuses the same slot, so anything a cut read left behind would
  // show up in the next call.
  settings.max_size = 1;
  auto pool = create_pool(shared_standin().url(), settings);
  ASSERT_TRUE(pool) << pool.error();
  Repo repo("generic");
  ASSERT_TRUE(repo.setup(*pool));
  // Thirty records of about 10 KB each join the admin. The two-digit prefix makes names sort by
  // number, and digits sort before letters, so the admin comes last.
  for (int i = 0; i < 30; ++i)
    ASSERT_TRUE(repo.insert(model::Role::create(fmt::format("{:02}{}", i, std::string(10'000, 'r')))));
  const std::string no_room = "Other error: " + std::string(base::kNoRoomToBuild);
  struct Case {
    std::string_view name;
    // Left empty, the batch size is not set, and the answer arrives in one large reply.
    std::optional<std::int32_t> batch_size;
    bool within_reply;  // refused while a reply arrives
  };
  // The first reply holds all 31 (300 KB); in batches of 2 each reply is 20 KB.
  for (const Case& c : {Case{"within a reply", std::nullopt, true}, Case{"at the records", 2, false}}) {
    SCOPED_TRACE(c.name);
    // The room is 65,536 bytes. One 20 KB reply fits, so in batches the limit is met only as
    // records pile up; a 300 KB reply exceeds it while still arriving.
    constexpr std::uint64_t kRoom = 64 << 10;
    base::Shares shares(kRoom);
    auto holder = shares.join(base::Source::parse("192.0.2.1"));
    base::BuildCharge charge(shares, holder);
    support::LogCapture logs;
    {
      // The charge applies to reads made while this scope lives. The block ends before the final
      // read, which needs far more than the room and must not be counted against it.
      const base::BuildScope scope(&charge);
      FindOptions options;
      options.batch_size = c.batch_size;
      auto cut = repo.find_all(std::move(options));
      ASSERT_FALSE(cut);
      EXPECT_EQ(cut.error().display(), no_room);
      // The admin record is tiny and would fit by itself. It is refused because the charge stays
      // refused once a read has overrun it.
      auto next = repo.find_one(doc(R"({"name": "admin"})"));
      ASSERT_FALSE(next);
      EXPECT_EQ(next.error().display(), no_room);
    }
    EXPECT_TRUE(charge.refused());
    EXPECT_LE(holder->held(), kRoom);
    // Only a reply abandoned midway leaves unread bytes and logs this. A refusal between replies
    // leaves the connection in order and logs nothing.
    EXPECT_EQ(logs.lines_with("reply is left unread").size(), c.within_reply ? 1u : 0u);
    FindOptions sorted;
    sorted.sort = doc(R"({"name": 1})");
    // Reading all 31 records in the right order through the one client shows that no bytes of the
    // cut read were taken for part of this answer.
    auto whole = repo.find_all(std::move(sorted));
    ASSERT_TRUE(whole) << whole.error().display();
    ASSERT_EQ(whole->size(), 31u);
    EXPECT_EQ(whole->front().name.substr(0, 2), "00");
    EXPECT_EQ(whole->back().name, "admin");
  }
}

TEST_F(GenericOperations, SetupCreatesTheCollectionAndToleratesAnExistingOne) {
  Repo other("other");
  ASSERT_TRUE(other.setup(pool_));
  // The second call meets the collection the first one made, and must count that as success so
  // that set-up can be run again.
  ASSERT_TRUE(other.setup(pool_));
  auto names = shared_standin().command("rudurar", R"({"listCollections": 1, "nameOnly": true})");
  EXPECT_NE(names.find(R"("name" : "other")"), std::string::npos) << names;
}

TEST(UpdateDocuments, SetUnsetAndExistsKeepTheValuesTypes) {
  const auto id = *model::ObjectId::from_hex("00000000000000000000000a");
  // The id has to remain an object id in the JSON. As a plain string of the same digits it would
  // not match ids stored by the server.
  EXPECT_EQ(set_update("role_id", id).to_canonical_json(),
            R"({ "$set" : { "role_id" : { "$oid" : "00000000000000000000000a" } } })");
  EXPECT_EQ(unset_update("role_id").to_canonical_json(), R"({ "$unset" : { "role_id" : "" } })");
  model::BsonDocument filter = filter_eq("username", std::string("a"));
  // Adds to the existing filter in place, so both conditions apply together: the username matches
  // and the field is absent.
  append_exists(filter.get(), "deleted_at", false);
  EXPECT_EQ(filter.to_canonical_json(), R"({ "username" : "a", "deleted_at" : { "$exists" : false } })");
}

}  // namespace
}  // namespace kiv_server::db
