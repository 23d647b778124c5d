/*
 * Runs the repositories against a shared test database and checks what they store, which indexes
 * they create and how they report failures. A typical test puts raw records or indexes in place
 * first, then creates the repositories, and then reads the collections and index lists back as
 * text. That order matters, because the start itself stores the default role and builds the
 * indexes, and its outcome depends on what it finds. Tests that go through several cases reset the
 * database between them, since records, indexes and injected failures would otherwise carry over.
 */
#include "db/repositories.hpp"

#include <stdexcept>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/async.hpp"
#include "model/account.hpp"
#include "support/async_harness.hpp"
#include "support/database_fixture.hpp"
#include "support/log_capture.hpp"

namespace kiv_server::db {
namespace {

using support::doc;
using support::dump;
using support::shared_standin;

// Sets the username alone; the tests that need an account id, an email or a role add it
// afterwards.
model::AccountUser account(std::string username) {
  model::AccountUser a;
  a.username = std::move(username);
  return a;
}

class RepositorySet : public support::DbTest {
 protected:
  // No test goes on without them: a failure ends it here (it went on with
  // empty repositories and dereferenced them).
  Repositories start() {
    auto r = Repositories::create(pool_);
    // A gtest ASSERT can only be used in a function returning void, so this one throws, which
    // gtest reports as a failure of the running test.
    if (!r) throw std::runtime_error("the repositories could not be made: " + r.error().display());
    return std::move(*r);
  }
  // Returns the server's reply as text. The tests search it for fragments, so the spacing and key
  // order of those fragments must match the printed form exactly.
  std::string indexes(const std::string& collection = "orvo_id") {
    return shared_standin().command("rudurar", R"({"listIndexes": ")" + collection + R"("})");
  }
  // Counts occurrences, overlapping ones included, because the search goes on one character after
  // the start of the last hit.
  static std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
    return n;
  }
};

TEST_F(RepositorySet, FirstStartCreatesCollectionsDefaultRoleAndIdentityIndexes) {
  auto repos = start();
  auto names = shared_standin().command("rudurar", R"({"listCollections": 1, "nameOnly": true})");
  for (const char* c :
       {"connection", "machine", "user", "event", "session", "orvo_id", "group", "role", "user_group"}) {
    // The closing quote is part of the searched text; without it, "user" would be found in
    // "user_group" even if its own collection were missing.
    EXPECT_NE(names.find(std::string(R"("name" : ")") + c + "\""), std::string::npos) << c;
  }
  EXPECT_EQ(dump(*pool_, "role"),
            std::vector<std::string>{R"({ "_id" : { "$oid" : "000000000000000000000000" }, "name" : "admin" })"});
  const auto list = indexes();
  EXPECT_EQ(count(list, R"("name" : "_last_seen_1")"), 1u) << list;
  // 7257600 seconds are 84 days, counted by the database from the date in _last_seen.
  EXPECT_NE(list.find(R"("expireAfterSeconds" : { "$numberInt" : "7257600" })"), std::string::npos) << list;
  EXPECT_NE(list.find(R"("key" : { "_last_seen" : { "$numberInt" : "1" } })"), std::string::npos) << list;
  EXPECT_NE(list.find(R"("key" : { "identity" : { "$numberInt" : "1" } }, "name" : "identity_1", "unique" : true)"),
            std::string::npos)
      << list;

  // Names, usernames of users not deleted and memberships are unique.
  struct Unique {
    const char* collection;
    std::string index;
  };
  // The partial filter on the user index takes in records whose deleted_at is null or absent. A
  // user marked deleted has a date there, drops out of the index and no longer blocks the name.
  const Unique kUnique[] = {
      {"role", R"("key" : { "name" : { "$numberInt" : "1" } }, "name" : "name_1", "unique" : true)"},
      {"group", R"("key" : { "name" : { "$numberInt" : "1" } }, "name" : "name_1", "unique" : true)"},
      {"user", R"("key" : { "username" : { "$numberInt" : "1" } }, "name" : "username_1", "unique" : true, )"
               R"("partialFilterExpression" : { "deleted_at" : null })"},
      {"user_group", R"("key" : { "group_id" : { "$numberInt" : "1" }, "user_id" : { "$numberInt" : "1" } }, )"
                     R"("name" : "group_id_1_user_id_1", "unique" : true)"},
  };
  for (const auto& u : kUnique) {
    SCOPED_TRACE(u.collection);
    EXPECT_NE(indexes(u.collection).find(u.index), std::string::npos) << indexes(u.collection);
  }

  // A second start finds everything in place and adds nothing.
  auto again = start();
  EXPECT_EQ(dump(*pool_, "role").size(), 1u);
  EXPECT_EQ(count(indexes(), R"("name" : "_last_seen_1")"), 1u);
  EXPECT_EQ(count(indexes(), R"("name" : )"), 3u);  // _id_, the expiry index and the identity index
  // Counts "v", which each index entry holds once. Counting "name" would go wrong for role and
  // group, where the indexed key is itself called name. The two entries are _id_ and the unique
  // index.
  for (const auto& u : kUnique) EXPECT_EQ(count(indexes(u.collection), R"("v" : )"), 2u) << u.collection;
}

// Records stored before the indexes existed hold some name, username or
// membership twice: the server starts without that index and says so once,
// naming the collection and the index.
TEST_F(RepositorySet, DuplicatesAtStartLeaveTheirUniqueIndexOutWithOneWarning) {
  struct Case {
    const char* collection;
    std::vector<std::string> docs;
    std::string warning;
  };
  const std::string g = R"("group_id": {"$oid": "0000000000000000000000a1"}, )";
  // The number in each warning counts values held more than once, not records. Of the roles only
  // "ops" repeats, which gives 1; of the groups both "a" and "b" do, which gives 2. Among the
  // users "bob" counts, while the two records of "eve" are marked deleted and lie outside the
  // index, so the result is 1. The memberships share a group, but only the pair with user b1
  // occurs twice, which gives 1 again.
  const Case kCases[] = {
      {"role",
       {R"({"name": "ops"})", R"({"name": "ops"})", R"({"name": "dev"})"},
       R"(The role names of collection "role" can't be made unique with the index "name_1": 1 of them are held by )"
       "more than one record"},
      {"group",
       {R"({"name": "a"})", R"({"name": "a"})", R"({"name": "b"})", R"({"name": "b"})"},
       R"(The group names of collection "group" can't be made unique with the index "name_1": 2 of them are held by )"
       "more than one record"},
      {"user",
       {R"({"username": "bob", "locale": "en_US", "provider": {"type": "None"}})",
        R"({"username": "bob", "locale": "en_US", "provider": {"type": "None"}})",
        R"({"username": "eve", "locale": "en_US", "provider": {"type": "None"}, "deleted_at": {"$date": 0}})",
        R"({"username": "eve", "locale": "en_US", "provider": {"type": "None"}, "deleted_at": {"$date": 1}})"},
       R"(The usernames of collection "user" can't be made unique with the index "username_1": 1 of them are held )"
       "by more than one record"},
      {"user_group",
       {"{" + g + R"("user_id": {"$oid": "0000000000000000000000b1"}})",
        "{" + g + R"("user_id": {"$oid": "0000000000000000000000b1"}})",
        "{" + g + R"("user_id": {"$oid": "0000000000000000000000b2"}})"},
       R"(The memberships of collection "user_group" can't be made unique with the index "group_id_1_user_id_1": 1 )"
       "of them are held by more than one record"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.collection);
    // Without the reset, the duplicates of the previous case would still be there and log a second
    // warning, and the comparison below expects exactly one.
    shared_standin().reset();
    for (const auto& d : c.docs) support::insert_raw(*pool_, c.collection, d);
    // The capture has to be in place before the repositories are created, as the warning is logged
    // during that call.
    support::LogCapture logs;
    auto r = Repositories::create(pool_);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(logs.lines_with("can't be made unique"),
              std::vector<std::string>{"kiv_server::model warning " + c.warning});
    EXPECT_EQ(count(indexes(c.collection), R"("v" : )"), 1u) << indexes(c.collection);  // _id_ only
    // No duplicate is deleted to make the index fit. The role collection ends with one record more
    // than was inserted, the default role: 3 + 1 = 4. The name is wrapped in std::string because
    // comparing two const char* would compare addresses.
    EXPECT_EQ(dump(*pool_, c.collection).size(), c.docs.size() + (c.collection == std::string("role") ? 1 : 0));
  }
}

// Only users not marked deleted hold their username: deleted ones with one
// name do not keep the index out, and a live user may take a deleted one's
// name once.
TEST_F(RepositorySet, OnlyUsersNotDeletedHoldTheirUsername) {
  // Two deleted users with the same name are stored before the start, so the index build itself
  // meets them.
  for (int i = 0; i < 2; ++i) {
    support::insert_raw(*pool_, "user",
                        R"({"username": "bob", "locale": "en_US", "provider": {"type": "None"}, )"
                        R"("deleted_at": {"$date": 0}})");
  }
  auto repos = start();
  EXPECT_EQ(count(indexes("user"), R"("name" : "username_1")"), 1u) << indexes("user");
  auto first = model::User::build(account("bob"));
  ASSERT_TRUE(first);
  ASSERT_TRUE(repos.user->insert(*first));
  auto second = model::User::build(account("bob"));
  // The two users have different ids, so the username is what collides here.
  auto refused = repos.user->insert(*second);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), RepositoryError::Kind::DuplicateKeyError);
  // Marked deleted, the first lets the name go.
  ASSERT_TRUE(repos.user->update_one(filter_eq("_id", first->id), doc(R"({"$set": {"deleted_at": {"$date": 5}}})")));
  // The same record that was refused above now goes in, because the update moved the first user
  // out of the partial index.
  EXPECT_TRUE(repos.user->insert(*second));
  // Two deleted users from before the start, the first user now marked deleted, and the live
  // second one make four.
  EXPECT_EQ(dump(*pool_, "user").size(), 4u);
}

TEST_F(RepositorySet, TakenNamesAreRefusedAsDuplicateKeys) {
  auto repos = start();
  ASSERT_TRUE(repos.role->insert(model::Role::create("ops")));
  auto role = repos.role->insert(model::Role::create("ops"));
  ASSERT_FALSE(role);
  EXPECT_EQ(role.error().kind(), RepositoryError::Kind::DuplicateKeyError);
  // E11000 is MongoDB's duplicate key code; the server's own message stays readable in the
  // displayed error.
  EXPECT_NE(role.error().display().find("E11000"), std::string::npos) << role.error().display();
  // No test code stored this name: the start did so with the default role, which makes "admin"
  // taken from the beginning.
  auto admin = repos.role->insert(model::Role::create("admin"));
  ASSERT_FALSE(admin);
  EXPECT_EQ(admin.error().kind(), RepositoryError::Kind::DuplicateKeyError);

  // Each group gets a freshly generated id, so a refusal can only come from the name.
  ASSERT_TRUE(repos.group->insert(model::Group{model::ObjectId::generate(), "ops", std::nullopt}));
  auto group = repos.group->insert(model::Group{model::ObjectId::generate(), "ops", std::nullopt});
  ASSERT_FALSE(group);
  EXPECT_EQ(group.error().kind(), RepositoryError::Kind::DuplicateKeyError);
  // The default role and "ops" remain; the refused inserts left nothing behind.
  EXPECT_EQ(dump(*pool_, "role").size(), 2u);
  EXPECT_EQ(dump(*pool_, "group").size(), 1u);
}

// A membership stored twice before the index existed is removed whole.
TEST_F(RepositorySet, RemovingAMembershipRemovesEveryCopy) {
  const std::string pair = R"({"group_id": {"$oid": "0000000000000000000000a1"}, )"
                           R"("user_id": {"$oid": "0000000000000000000000b1"}})";
  // Both copies go in before the start, while no unique index stands in the way. The start then
  // leaves that index out, and the pair stays stored twice.
  support::insert_raw(*pool_, "user_group", pair);
  support::insert_raw(*pool_, "user_group", pair);
  auto repos = start();
  auto removed = repos.user_group->remove_user(*model::ObjectId::from_hex("0000000000000000000000a1"),
                                               *model::ObjectId::from_hex("0000000000000000000000b1"));
  ASSERT_TRUE(removed);
  // Deleting a single match would leave the other copy, and the user would still be a member of
  // the group.
  EXPECT_EQ(removed->deleted_count, 2);
  EXPECT_TRUE(dump(*pool_, "user_group").empty());
}

// Records stored before the identities were unique hold some identity twice:
// the server starts without the unique index and says so once, with the count.
TEST_F(RepositorySet, DuplicatedIdentitiesAtStartLeaveTheUniqueIndexOutWithOneWarning) {
  // 111111 occurs twice, 222222 three times and 333333 once. Two identities are therefore held
  // more than once, and 2 is the count expected in the warning, although five records are
  // involved.
  for (const char* identity : {"111111", "111111", "222222", "222222", "222222", "333333"}) {
    support::insert_raw(*pool_, "orvo_id", std::string(R"({"identity": ")") + identity + R"(", "token": "t"})");
  }
  support::LogCapture logs;
  auto repos = start();
  ASSERT_TRUE(repos.orvo_id);
  EXPECT_EQ(logs.lines_with("can't be made unique"),
            std::vector<std::string>{"kiv_server::model warning The identities of collection \"orvo_id\" can't be "
                                     "made unique with the index \"identity_1\": 2 of them are held by more than "
                                     "one record"});
  EXPECT_EQ(count(indexes(), R"("name" : "identity_1")"), 0u) << indexes();
  // Leaving out the unique index does not keep the expiry index from being created.
  EXPECT_EQ(count(indexes(), R"("name" : "_last_seen_1")"), 1u) << indexes();
  // The identities stay usable.
  auto claimed = repos.orvo_id->claim(model::OrvoId::create("444444", "t4", std::nullopt));
  // The result has two layers: the outer one says that the database call worked, the inner one
  // that the identity was claimed.
  ASSERT_TRUE(claimed);
  EXPECT_TRUE(*claimed);
}

TEST_F(RepositorySet, ExistingExpiryIndexesCountByNameOrByKeyAndExpiry) {
  struct Case {
    std::string_view name;
    std::string index;
    bool starts;
    std::size_t indexes_after;
  };
  // The counts include _id_. An expiry index recognised by its name, or by its key and expiry, is
  // not made again, so with the identity index there are 3. The unrelated token index comes on top
  // of both, which gives 4. An existing identity_1 is left alone even when it is not unique, so 3
  // again. In the last case the start fails at the expiry index, and only _id_ and the index made
  // by the test are there.
  const Case kCases[] = {
      {"own name, other expiry: left as it is",
       R"({"key": {"_last_seen": 1}, "name": "_last_seen_1", "expireAfterSeconds": 60})", true, 3},
      {"same key and expiry under another name",
       R"({"key": {"_last_seen": 1}, "name": "expiry", "expireAfterSeconds": 7257600})", true, 3},
      {"another index on another key", R"({"key": {"token": 1}, "name": "token_1"})", true, 4},
      {"an identity index that is not unique: kept, with a warning",
       R"({"key": {"identity": 1}, "name": "identity_1"})", true, 3},
      {"same key, other expiry, other name: the database refuses a second one",
       R"({"key": {"_last_seen": 1}, "name": "expiry", "expireAfterSeconds": 60})", false, 2},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    shared_standin().reset();
    auto made = shared_standin().command("rudurar", R"({"createIndexes": "orvo_id", "indexes": [)" + c.index + "]}");
    // A failed command is recognised by a reply that begins with "error". Without this check, a
    // case whose index was never made would test an ordinary start.
    ASSERT_EQ(made.rfind("error", 0), std::string::npos) << made;
    auto r = Repositories::create(pool_);
    EXPECT_EQ(static_cast<bool>(r), c.starts);
    if (!r) {
      EXPECT_EQ(r.error().kind(), RepositoryError::Kind::MongoError);
    }
    EXPECT_EQ(count(indexes(), R"("name" : )"), c.indexes_after) << indexes();
  }
}

TEST_F(RepositorySet, DefaultRoleIsRecognisedByItsIdAlone) {
  // The plain repository stores roles without the work that the role repository does at its setup,
  // so the test can decide what the start will find.
  Repository<model::Role> raw("role");
  ASSERT_TRUE(raw.setup(pool_));
  ASSERT_TRUE(raw.insert(model::Role::create("admin")));
  start();
  auto roles = dump(*pool_, "role");
  // The role stored by the test has another id, so the default one counts as missing and is added
  // beside it, in spite of the equal name.
  ASSERT_EQ(roles.size(), 2u);  // two roles named "admin"

  shared_standin().reset();
  ASSERT_TRUE(raw.setup(pool_));
  // This role has the default role's id but another name. The start takes it as present and
  // neither renames it nor adds "admin".
  ASSERT_TRUE(raw.insert(model::Role{model::ObjectId{}, "root"}));
  start();
  EXPECT_EQ(dump(*pool_, "role"),
            std::vector<std::string>{R"({ "_id" : { "$oid" : "000000000000000000000000" }, "name" : "root" })"});

  // With the name index in place, another role named "admin" keeps the
  // default one out: the server starts, says so, and that role's holders
  // stay administrators.
  ASSERT_TRUE(raw.delete_many(doc("{}")));
  ASSERT_TRUE(raw.insert(model::Role::create("admin")));
  support::LogCapture logs;
  start();
  EXPECT_EQ(logs.lines_with("The default role can't be stored: Duplicate key error: ").size(), 1u);
  // The one record is the role inserted by the test; the refused default role was not stored.
  EXPECT_EQ(dump(*pool_, "role").size(), 1u);
}

TEST_F(RepositorySet, RoleSetupReportsAFailedLookupAsUninitialized) {
  RoleRepository roles;
  // Makes the next find command fail, which hits the lookup of the default role during setup. The
  // caller sees the general text below and not the database's error.
  shared_standin().fail_next(1, {"find"});
  auto r = roles.setup(pool_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Repository not initialized.");
}

TEST_F(RepositorySet, NoClientStopsAtTheFirstRepository) {
  auto settings = support::quick_settings();
  settings.min_idle = 0;
  // The start waits for a connection until this time-out, so a short one keeps the test quick.
  settings.checkout_timeout = std::chrono::milliseconds(300);
  auto pool = create_pool(shared_standin().url(), settings);
  ASSERT_TRUE(pool);
  // The failures are injected after the pool was created, so that the creation succeeds and the
  // check-out is what fails. The count is high so that retries within the time-out do not use it
  // up.
  shared_standin().fail_next(100000, {"buildinfo"});
  auto r = Repositories::create(*pool);
  // The reset comes before the assertions, because a failed ASSERT leaves the test at once and the
  // injected failures would remain in the shared database.
  shared_standin().reset();
  ASSERT_FALSE(r);
  // The check-out's time-out; which of its attempts failed last (the injected
  // failure, or an opening that the deadline cut short on a busy machine) is
  // the pool's own business.
  EXPECT_TRUE(r.error().display().starts_with("Other error: timed out waiting for connection")) << r.error().display();
}

TEST_F(RepositorySet, UserRolesOwnRoleFirstThenGroupsInMembershipOrder) {
  auto repos = start();
  const auto admin = model::Role::default_admin();
  auto ops = model::Role::create("ops");
  auto audit = model::Role::create("audit");
  auto gone = model::Role::create("gone");  // never stored
  for (const auto& r : {ops, audit}) ASSERT_TRUE(repos.role->insert(r));
  model::Group g_ops{model::ObjectId::generate(), "g-ops", ops.id};
  model::Group g_admin{model::ObjectId::generate(), "g-admin", admin.id};
  model::Group g_plain{model::ObjectId::generate(), "g-plain", std::nullopt};
  // Points to a role that was never stored, as a group would after its role was deleted.
  model::Group g_dangling{model::ObjectId::generate(), "g-dangling", gone.id};
  for (const auto& g : {g_ops, g_admin, g_plain, g_dangling}) ASSERT_TRUE(repos.group->insert(g));

  auto user = model::User::build(account("alice"));
  ASSERT_TRUE(user);
  // The user is never inserted in this test. The lookup works from the object passed in and from
  // the memberships stored under its id.
  EXPECT_TRUE(repos.find_user_roles(*user).empty());  // no role, no membership

  user->role_id = admin.id;
  const model::ObjectId deleted_group = model::ObjectId::generate();
  // The order of adding is the order expected back. One of the ids belongs to no stored group, and
  // add_user accepts it without complaint.
  for (const auto& gid : {g_admin.id, deleted_group, g_plain.id, g_dangling.id, g_ops.id}) {
    ASSERT_TRUE(repos.user_group->add_user(gid, user->id));
  }
  std::vector<std::string> names;
  for (const auto& r : repos.find_user_roles(*user)) names.push_back(r.name);
  // The first "admin" is the user's own role and the second comes from g-admin, so equal roles are
  // not merged. The missing group, the group without a role and the group with the missing role
  // are passed over without an error, and "ops" comes last.
  EXPECT_EQ(names, (std::vector<std::string>{"admin", "admin", "ops"}));

  // A deleted user holds no role, so no deleted user passes the administrator guard.
  user->deleted_at = model::now_datetime();
  EXPECT_TRUE(repos.find_user_roles(*user).empty());

  // Memberships of another user are not counted.
  auto bob = model::User::build(account("bob"));
  EXPECT_TRUE(repos.find_user_roles(*bob).empty());
}

TEST_F(RepositorySet, MembershipsAreAddedOnceAndRemovedByPair) {
  auto repos = start();
  const auto group = model::ObjectId::generate();
  const auto user = model::ObjectId::generate();
  auto first = repos.user_group->add_user(group, user);
  ASSERT_TRUE(first);
  auto second = repos.user_group->add_user(group, user);
  ASSERT_FALSE(second);
  // This is not the duplicate key error that the index would give, so callers must not look for
  // that kind when a user is already a member.
  EXPECT_EQ(second.error().display(), "Other error: User already in group");
  auto listed = repos.user_group->find(filter_eq("group_id", group));
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  // add_user returns the id of the new membership record, not that of the group or the user.
  EXPECT_EQ((*listed)[0].id, *first);

  auto removed = repos.user_group->remove_user(group, user);
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->deleted_count, 1);
  auto again = repos.user_group->remove_user(group, user);
  // Removing a membership that does not exist is a success with a count of 0; callers who need to
  // know must read the count.
  ASSERT_TRUE(again);
  EXPECT_EQ(again->deleted_count, 0);
  auto none = repos.user_group->delete_many(filter_eq("group_id", group));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->deleted_count, 0);
}

TEST_F(RepositorySet, UsersAreFoundByIdAndReplacedWhole) {
  auto repos = start();
  auto alice = account("alice");
  alice.user_id = "acc-1";
  alice.email = "a@x";
  auto user = model::User::build(std::move(alice));
  ASSERT_TRUE(user);
  user->role_id = model::ObjectId::generate();
  ASSERT_TRUE(repos.user->insert(*user));

  auto found = repos.user->find_by_id(user->id);
  // The outer check is for the database call, the inner one for a match. A missing id, tested
  // below, is a success with an empty value.
  ASSERT_TRUE(found && *found);
  EXPECT_EQ(**found, *user);
  auto missing = repos.user->find_by_id(model::ObjectId::generate());
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);

  auto replacement = *user;
  // The replacement carries an id of its own, yet the record is found under the old one
  // afterwards: replacing keeps the stored _id and does not write the new one.
  replacement.id = model::ObjectId::generate();
  replacement.role_id.reset();
  replacement.email = "new@x";
  ASSERT_TRUE(repos.user->replace(filter_eq("_id", user->id), replacement));
  auto after = repos.user->find_by_id(user->id);
  ASSERT_TRUE(after && *after);
  EXPECT_EQ((*after)->email, "new@x");
  EXPECT_FALSE((*after)->role_id);  // absent fields are gone with the old document

  // No match: success, and nothing stored.
  ASSERT_TRUE(repos.user->replace(filter_eq("_id", model::ObjectId::generate()), replacement));
  EXPECT_EQ(dump(*pool_, "user").size(), 1u);

  // Synchronisation writes directory users with an upsert filtered on account_id.
  auto upserted = repos.user->update_one(filter_eq("account_id", std::string("acc-2")),
                                         doc(R"({"$set": {"username": "bob", "locale": "en_US"}})"), true);
  ASSERT_TRUE(upserted);
  // The id is present because a record was inserted.
  EXPECT_TRUE(upserted->upserted_id);
  auto unset = repos.user->update_many(filter_eq("role_id", *user->role_id), doc(R"({"$unset": {"role_id": ""}})"));
  ASSERT_TRUE(unset);
  // The replacement above removed the only reference to this role, so nothing matches, and that
  // too is a success.
  EXPECT_EQ(unset->matched_count, 0);
}

// Runtime threads reach the blocking repositories through the blocking pool;
// the result, error or value, comes back to the caller's executor.
TEST_F(RepositorySet, CallersOnTheRuntimeHopToTheBlockingPool) {
  auto repos = start();
  boost::asio::io_context runtime;
  boost::asio::thread_pool blocking(2);
  auto roles = repos.role;
  // The coroutine reads its captures through the lambda object, a temporary that lives until the
  // end of this full expression. The call must therefore finish the coroutine before it returns;
  // it must not be started here and awaited later.
  auto found = support::run_bounded(
      runtime,
      [&]() -> boost::asio::awaitable<RepoResult<std::vector<model::Role>>> {
        auto work = [roles] { return roles->find_all(); };
        co_return co_await base::run_blocking(blocking, std::move(work));
      }(),
      std::chrono::seconds(10));
  ASSERT_TRUE(found) << found.error().display();
  // The only role is the default one stored by the start.
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].name, "admin");

  RoleRepository unset;  // never set up
  auto failed = support::run_bounded(
      runtime,
      [&]() -> boost::asio::awaitable<RepoResult<std::optional<model::Role>>> {
        // The repository is captured by reference, so it has to outlive the work on the blocking
        // pool.
        auto work = [&unset] { return unset.find_one(doc("{}")); };
        co_return co_await base::run_blocking(blocking, std::move(work));
      }(),
      std::chrono::seconds(10));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "Repository not initialized.");
  // Waits for the pool's threads while the repository they refer to still exists. Locals are
  // destroyed in reverse order, so the repository would otherwise go before the pool.
  blocking.join();
}

}  // namespace
}  // namespace kiv_server::db
