/*
 * Checks the MongoDB filters and updates the user synchronisation builds, without a database. Each
 * document is compared as canonical JSON, so field order and value types count as well as the
 * contents. The upsert is tried with every optional field filled and with none, to show which
 * fields move from $set to $unset.
 */
#include "services/account/user_sync.hpp"

#include <gtest/gtest.h>

namespace kiv_server::services::account {
namespace {

TEST(UserSyncDocuments, UpsertSetsWhatTheDirectoryGaveAndRemovesTheRest) {
  model::AccountUser full;
  full.user_id = "10001";
  full.username = "alice";
  full.given_name = "Alice";
  full.family_name = "A";
  full.name = "Alice A";
  full.email = "a@x";
  // Positional: the second part is the locality and the last the country. The empty ones must not
  // appear in the document.
  full.address = model::AccountAddress{{}, "Lyon", {}, {}, "FR"};
  full.phone_number = "1";
  full.picture = "p";
  full.locale = "fr_FR";
  full.provider = model::Provider::JumpCloud;
  // Even a complete user unsets deleted_at, so an account marked as deleted becomes active again
  // when the directory returns it.
  EXPECT_EQ(user_upsert_update(full).to_canonical_json(),
            R"({ "$set" : { "account_id" : "10001", "username" : "alice", "provider" : { "type" : "JumpCloud" }, )"
            R"("given_name" : "Alice", "family_name" : "A", "name" : "Alice A", "email" : "a@x", )"
            R"("address" : { "locality" : "Lyon", "country" : "FR" }, "phone_number" : "1", "picture" : "p", )"
            R"("locale" : "fr_FR" }, "$unset" : { "deleted_at" : "" } })");

  model::AccountUser bare;
  bare.user_id = "S-1-5-21-1-2-3-1104";
  bare.username = "bob@test.lan";
  bare.provider = model::Provider::ActiveDirectory;
  // The optional fields without a value are unset, which clears what an earlier run stored. The
  // locale is the exception: it falls back to en_US.
  EXPECT_EQ(user_upsert_update(bare).to_canonical_json(),
            R"({ "$set" : { "account_id" : "S-1-5-21-1-2-3-1104", "username" : "bob@test.lan", )"
            R"("provider" : { "type" : "ActiveDirectory" }, "locale" : "en_US" }, "$unset" : { "deleted_at" : "", )"
            R"("given_name" : "", "family_name" : "", "name" : "", "email" : "", "address" : "", "phone_number" : "", )"
            R"("picture" : "" } })");
}

TEST(UserSyncDocuments, FiltersHoldOutsideValuesAsValues) {
  EXPECT_EQ(stored_users_filter().to_canonical_json(),
            R"({ "account_id" : { "$exists" : true }, "deleted_at" : { "$exists" : false } })");
  // Text that looks like a query operator must stay a plain string, or it would match other users.
  EXPECT_EQ(username_filter("{\"$ne\": 1}").to_canonical_json(),
            R"({ "username" : "{\"$ne\": 1}", "deleted_at" : { "$exists" : false } })");
  // Unlike the other two filters, this one has no deleted_at condition, so it also finds accounts
  // marked as deleted.
  EXPECT_EQ(account_id_filter("42").to_canonical_json(), R"({ "account_id" : "42" })");
  // The milliseconds, 123 here, must survive the conversion.
  EXPECT_EQ(deletion_update(model::DateTime(std::chrono::milliseconds(1700000000123))).to_canonical_json(),
            R"({ "$set" : { "deleted_at" : { "$date" : { "$numberLong" : "1700000000123" } } } })");
}

}  // namespace
}  // namespace kiv_server::services::account
