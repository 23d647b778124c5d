#include "db/session_repository.hpp"

#include <gtest/gtest.h>

#include "db/repositories.hpp"
#include "model/account.hpp"
#include "support/database_fixture.hpp"

namespace kiv_server::db {
namespace {

using support::doc;
using support::shared_standin;

class SessionRepo : public support::RepositoriesTest {
 protected:
  // The filter and the document carry the same kiv_id, and the last argument lets replace insert
  // when nothing matches, which is the case on first use. The ASSERT leaves just this helper when
  // it fails; the calling test goes on.
  void add_connection(const std::string& kiv_id, std::optional<std::string> user_id) {
    auto c = model::Connection::create("conn-" + kiv_id, "machine-" + kiv_id, "agent", std::move(user_id), kiv_id, 1,
                                       std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(repos_.connection->replace(filter_eq("kiv_id", kiv_id), c, true));
  }
  // Returns an empty session after a failed lookup instead of stopping, because ASSERT macros need
  // a void function. The two checks differ: s is false on a database error, *s is false when no
  // document matched.
  model::Session stored(const model::Uuid& id) {
    auto s = repos_.session->find_one(filter_eq("session_id", id));
    EXPECT_TRUE(s && *s);
    return s && *s ? **s : model::Session{};
  }
};

TEST_F(SessionRepo, BuildDescribesEachKnownSide) {
  model::AccountUser account;
  account.username = "alice";
  auto alice = model::User::build(std::move(account));
  ASSERT_TRUE(repos_.user->insert(*alice));
  add_connection("client", alice->id.to_hex());
  // This user id can't be parsed as an ObjectId, so no user can be looked up: the side keeps the
  // id as given and has no username, and the build still succeeds.
  add_connection("server", "not-an-object-id");

  auto s = SessionRepository::build_session(repos_, "client", "server", 2);
  ASSERT_TRUE(s) << s.error().display();
  ASSERT_TRUE(s->client_info && s->server_info);
  EXPECT_EQ(s->client_info->username, "alice");
  EXPECT_EQ(s->client_info->machine_name, "machine-client");
  EXPECT_EQ(s->server_info->user_id, "not-an-object-id");
  EXPECT_FALSE(s->server_info->username);
  // A new session starts with both times equal, so it counts as having just reported.
  EXPECT_EQ(s->start_timestamp, s->last_update);
  EXPECT_FALSE(s->end_timestamp || s->ended_gracefully || s->transport_connected);
  EXPECT_EQ(s->kiv_version, 2);

  auto unknown = SessionRepository::build_session(repos_, "nobody", "server", 1);
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(unknown->client_info);
  EXPECT_TRUE(unknown->server_info);
  EXPECT_NE(unknown->id, s->id);
  EXPECT_NE(unknown->session_id, s->session_id);

  add_connection("orphan", model::ObjectId::generate().to_hex());  // names no stored user
  auto orphan = SessionRepository::build_session(repos_, "orphan", "server", 1);
  ASSERT_TRUE(orphan && orphan->client_info);
  EXPECT_FALSE(orphan->client_info->username);

  // Arms one failure for the next find, so a lookup of this build fails. A missing connection
  // gives an empty side, as above, but a database error must fail the whole build.
  shared_standin().fail_next(1, {"find"});
  auto failed = SessionRepository::build_session(repos_, "client", "server", 1);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "Mongo error: mongo-standin: injected failure");
}

TEST_F(SessionRepo, LifecycleBuildRefreshEndAndSecondEndIsANoOp) {
  add_connection("client", std::nullopt);
  add_connection("server", std::nullopt);
  auto s = SessionRepository::build_session(repos_, "client", "server", 1);
  ASSERT_TRUE(s);
  ASSERT_TRUE(repos_.session->insert(*s));

  // Refreshed while it runs (only a running session, one that still has last_update).
  model::BsonDocument refresh;
  bson_t set;
  // Until the matching END, writes go through the child alone; libbson brings the parent's length
  // up to date when the child is ended, so each END must come before the parent is used again.
  BSON_APPEND_DOCUMENT_BEGIN(refresh.get(), "$set", &set);
  const auto later = model::now_datetime() + std::chrono::seconds(5);
  model::codec::append(&set, "last_update", later);
  bson_append_document_end(refresh.get(), &set);
  // {"session_id": {"$in": [id]}, "last_update": {"$exists": true}}
  model::BsonDocument filter;
  bson_t in;
  BSON_APPEND_DOCUMENT_BEGIN(filter.get(), "session_id", &in);
  bson_t ids;
  // BSON arrays are documents keyed by decimal index, hence the key "0" for the single element.
  BSON_APPEND_ARRAY_BEGIN(&in, "$in", &ids);
  model::codec::append(&ids, "0", s->session_id);
  bson_append_array_end(&in, &ids);
  bson_append_document_end(filter.get(), &in);
  bson_t exists;
  BSON_APPEND_DOCUMENT_BEGIN(filter.get(), "last_update", &exists);
  BSON_APPEND_BOOL(&exists, "$exists", true);
  bson_append_document_end(filter.get(), &exists);
  auto refreshed = repos_.session->update_many(std::move(filter), std::move(refresh));
  ASSERT_TRUE(refreshed);
  EXPECT_EQ(refreshed->modified_count, 1);
  EXPECT_EQ(stored(s->session_id).last_update, later);

  ASSERT_TRUE(SessionRepository::end_session(repos_, s->session_id, true, false));
  auto ended = stored(s->session_id);
  ASSERT_TRUE(ended.end_timestamp);
  EXPECT_EQ(ended.ended_gracefully, true);
  EXPECT_FALSE(ended.last_update);
  EXPECT_EQ(ended.start_timestamp, s->start_timestamp);
  EXPECT_EQ(ended.client_info, s->client_info);
  EXPECT_FALSE(ended.transport_connected);

  // A second end, graceful or not, and a deletion of the ended session change nothing.
  ASSERT_TRUE(SessionRepository::end_session(repos_, s->session_id, false, false));
  ASSERT_TRUE(SessionRepository::end_session(repos_, s->session_id, false, true));
  EXPECT_EQ(stored(s->session_id), ended);
  // An id that was never stored is also a success: ending reports database errors, not a missing
  // match.
  ASSERT_TRUE(SessionRepository::end_session(repos_, model::Uuid::random(), true, false));
}

TEST_F(SessionRepo, EndWithDeletionRemovesTheOpenSession) {
  auto s = SessionRepository::build_session(repos_, "a", "b", 1);
  ASSERT_TRUE(s && repos_.session->insert(*s));
  ASSERT_TRUE(SessionRepository::end_session(repos_, s->session_id, true, true));
  auto gone = repos_.session->find_one(filter_eq("session_id", s->session_id));
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
}

TEST_F(SessionRepo, CleanupEndsOrDeletesSessionsThatStoppedReporting) {
  for (int i = 0; i < 2; ++i) {
    auto s = SessionRepository::build_session(repos_, "a", "b", 1);
    ASSERT_TRUE(s);
    // 601 seconds lies one second past the 600 second limit used below, so session 0 is matched
    // and session 1, stamped now, isn't.
    if (i == 0) s->last_update = model::now_datetime() - std::chrono::seconds(601);  // stale
    ASSERT_TRUE(repos_.session->insert(*s));
  }
  // Computes the limit anew at each call. A document without last_update never matches $lte, which
  // is what keeps ended sessions out of later passes.
  auto stale = [] {
    model::BsonDocument f;
    bson_t lte;
    BSON_APPEND_DOCUMENT_BEGIN(f.get(), "last_update", &lte);
    model::codec::append(&lte, "$lte", model::now_datetime() - std::chrono::seconds(600));
    bson_append_document_end(f.get(), &lte);
    return f;
  };
  // The rename keeps the last report as the end time, so the session ends when it was last heard
  // from and not when the cleanup ran.
  auto ended = repos_.session->update_many(
      stale(), doc(R"({"$rename": {"last_update": "end_timestamp"}, "$set": {"ended_gracefully": false}})"));
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->modified_count, 1);
  auto open = repos_.session->find(doc(R"({"end_timestamp": {"$exists": false}})"));
  ASSERT_TRUE(open);
  EXPECT_EQ(open->size(), 1u);

  // {"$and": [{"start_timestamp": {"$gte": <an hour ago>}}, {"kiv_version": 1}]}
  model::BsonDocument recent;
  bson_t clauses, first, range, second;
  BSON_APPEND_ARRAY_BEGIN(recent.get(), "$and", &clauses);
  BSON_APPEND_DOCUMENT_BEGIN(&clauses, "0", &first);
  BSON_APPEND_DOCUMENT_BEGIN(&first, "start_timestamp", &range);
  model::codec::append(&range, "$gte", model::now_datetime() - std::chrono::hours(1));
  bson_append_document_end(&first, &range);
  bson_append_document_end(&clauses, &first);
  BSON_APPEND_DOCUMENT_BEGIN(&clauses, "1", &second);
  model::codec::append(&second, "kiv_version", std::int32_t{1});
  bson_append_document_end(&clauses, &second);
  bson_append_array_end(recent.get(), &clauses);
  auto both = repos_.session->find(std::move(recent));
  ASSERT_TRUE(both);
  EXPECT_EQ(both->size(), 2u);

  auto deleted = repos_.session->delete_many(stale());
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->deleted_count, 0);  // the ended one has no last_update any more
}

TEST_F(SessionRepo, EndingWhileTheDatabaseFailsGivesTheDebugForm) {
  const auto id = model::Uuid::random();
  // The id isn't stored; the injected error comes back before a match could matter.
  shared_standin().fail_next(1, {"update"});
  auto updated = SessionRepository::end_session(repos_, id, true, false);
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error().kind(), SessionEndError::Kind::UpdateFailed);
  EXPECT_EQ(updated.error().cause().kind(), RepositoryError::Kind::MongoError);
  EXPECT_EQ(updated.error().display(), R"(Session can't be updated in database: MongoError("mongo-standin: injected failure"))");
  shared_standin().fail_next(1, {"delete"});
  auto deleted = SessionRepository::end_session(repos_, id, true, true);
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().kind(), SessionEndError::Kind::DeleteFailed);
  EXPECT_EQ(deleted.error().display(), R"(Session can't be deleted in database: MongoError("mongo-standin: injected failure"))");
}

TEST_F(SessionRepo, AStoredSessionTheReaderRefusesIsLeftOutOfListsAndFailsFindOne) {
  auto s = SessionRepository::build_session(repos_, "a", "b", 1);
  ASSERT_TRUE(s && repos_.session->insert(*s));
  // Goes past the model's encoder, which couldn't write a session_id that is no UUID.
  support::insert_raw(*pool_, "session", R"({"session_id": "not-a-uuid", "client_kiv_id": "a"})");
  auto all = repos_.session->find(doc("{}"));
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 1u);
  auto bad = repos_.session->find_one(doc(R"({"session_id": "not-a-uuid"})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), RepositoryError::Kind::BsonDecodeError);
}

}  // namespace
}  // namespace kiv_server::db
