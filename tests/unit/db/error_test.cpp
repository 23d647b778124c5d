#include "db/error.hpp"

#include <gtest/gtest.h>

namespace kiv_server::db {
namespace {

TEST(RepositoryError, DisplayAndDebugTexts) {
  struct Case {
    RepositoryError error;
    std::string display;
    std::string debug;
  };
  const Case kCases[] = {
      {RepositoryError::bson_encode("bad"), "Bson encode error: bad", R"(BsonEncodeError("bad"))"},
      {RepositoryError::bson_decode("missing field `name`"), "Bson decode error: missing field `name`",
       R"(BsonDecodeError("missing field `name`"))"},
      {RepositoryError::mongo("E11000 \"dup\""), "Mongo error: E11000 \"dup\"", R"(MongoError("E11000 \"dup\""))"},
      {RepositoryError::uninitialized(), "Repository not initialized.", "UninitializedRepoError"},
      {RepositoryError::insert(), "Insert error", "InsertError"},
      {RepositoryError::update(), "Update error", "UpdateError"},
      {RepositoryError::other("timed out waiting for connection"), "Other error: timed out waiting for connection",
       R"(Other("timed out waiting for connection"))"},
      {RepositoryError::duplicate_key("E11000 duplicate key error collection: rudurar.role index: name_1"),
       "Duplicate key error: E11000 duplicate key error collection: rudurar.role index: name_1",
       R"(DuplicateKeyError("E11000 duplicate key error collection: rudurar.role index: name_1"))"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.display);
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(fmt::format("{}", c.error), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

}  // namespace
}  // namespace kiv_server::db
