#pragma once
// The database fixture of the program's tests (kiv_server_tests: needs
// kiv_core): one MongoDB stand-in for the test binary (started on first use,
// reset before every test), a pool on it, and helpers that write and read raw
// documents past the repositories.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <mongoc/mongoc.h>

#include "db/pool.hpp"
#include "db/repositories.hpp"
#include "model/field_types.hpp"
#include "support/mongo_standin.hpp"

namespace support {

// The stand-in shared by the tests of this binary.
inline MongoStandin& shared_standin() {
  static MongoStandin standin;
  return standin;
}

// Short waits, so that database-down cases end quickly: for the tests of
// the time-outs themselves.
inline base::PoolSettings quick_settings() {
  base::PoolSettings s;
  s.max_size = 4;
  s.min_idle = 1;
  s.checkout_timeout = std::chrono::milliseconds(1500);
  return s;
}

// The pool of tests whose subject is not the time-outs: its check-out (and
// with it the driver's connect and socket time-outs) is longer than a busy
// machine can keep the stand-in from answering.
inline base::PoolSettings fixture_settings() {
  auto s = quick_settings();
  s.checkout_timeout = std::chrono::seconds(15);
  return s;
}

// A document from relaxed extended JSON; fails the test on bad JSON.
inline kiv_server::model::BsonDocument doc(const std::string& json) {
  bson_error_t error;
  bson_t* d =
      bson_new_from_json(reinterpret_cast<const std::uint8_t*>(json.data()), static_cast<ssize_t>(json.size()), &error);
  EXPECT_NE(d, nullptr) << error.message << " in " << json;
  return kiv_server::model::BsonDocument(d ? d : bson_new());
}

inline std::string json(const kiv_server::model::BsonDocument& d) { return d.to_canonical_json(); }

// Inserts a raw document into a collection of the working database, past every
// record codec (documents a reader refuses, for instance).
inline void insert_raw(kiv_server::db::DbPool& pool, const std::string& collection, const std::string& json_doc) {
  auto lease = pool.get_connection();
  ASSERT_TRUE(lease) << lease.error();
  mongoc_collection_t* c =
      mongoc_client_get_collection(lease->get().get(), kiv_server::db::kDatabaseName.data(), collection.c_str());
  auto d = doc(json_doc);
  bson_error_t error;
  const bool ok = mongoc_collection_insert_one(c, d.get(), nullptr, nullptr, &error);
  mongoc_collection_destroy(c);
  ASSERT_TRUE(ok) << error.message;
}

// Every document of a collection in stored order, as canonical extended JSON lines.
inline std::vector<std::string> dump(kiv_server::db::DbPool& pool, const std::string& collection) {
  std::vector<std::string> out;
  auto lease = pool.get_connection();
  EXPECT_TRUE(lease);
  if (!lease) return out;
  mongoc_collection_t* c =
      mongoc_client_get_collection(lease->get().get(), kiv_server::db::kDatabaseName.data(), collection.c_str());
  bson_t empty = BSON_INITIALIZER;
  mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(c, &empty, nullptr, nullptr);
  const bson_t* d = nullptr;
  while (mongoc_cursor_next(cursor, &d)) {
    char* text = bson_as_canonical_extended_json(d, nullptr);
    out.emplace_back(text);
    bson_free(text);
  }
  mongoc_cursor_destroy(cursor);
  mongoc_collection_destroy(c);
  return out;
}

// Tests on the shared stand-in, emptied before each test, with one pool.
class DbTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto p = kiv_server::db::create_pool(shared_standin().url(), fixture_settings());
    ASSERT_TRUE(p) << p.error();
    pool_ = *p;
  }
  static void TearDownTestSuite() { pool_.reset(); }
  void SetUp() override { shared_standin().reset(); }

  static inline kiv_server::db::DbPoolPtr pool_;
};

// DbTest with the whole repository set built on the emptied database.
class RepositoriesTest : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    auto r = kiv_server::db::Repositories::create(pool_);
    ASSERT_TRUE(r) << r.error().display();
    repos_ = std::move(*r);
  }

  // For a test of the database down or failing: repos_ on a pool of their own
  // with the short check-out, so that the failures end quickly.
  void use_quick_pool() {
    auto p = kiv_server::db::create_pool(shared_standin().url(), quick_settings());
    ASSERT_TRUE(p) << p.error();
    auto r = kiv_server::db::Repositories::create(*p);
    ASSERT_TRUE(r) << r.error().display();
    repos_ = std::move(*r);
  }

  kiv_server::db::Repositories repos_;
};

}  // namespace support
