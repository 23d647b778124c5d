#pragma once
// RepositoryError: the error of every database operation, one value type.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/display.hpp"

namespace kiv_server::db {

// The server's error code for a write or an index that a unique key refuses.
inline constexpr std::uint32_t kDuplicateKeyCode = 11000;

class RepositoryError {
 public:
  enum class Kind {
    BsonEncodeError,
    BsonDecodeError,
    MongoError,
    UninitializedRepoError,
    InsertError,
    UpdateError,
    Other,
    // A unique index refused the write: the value its key names is taken.
    DuplicateKeyError
  };

  static RepositoryError bson_encode(std::string encoder_text) {
    return {Kind::BsonEncodeError, std::move(encoder_text)};
  }
  static RepositoryError bson_decode(std::string decoder_text) {
    return {Kind::BsonDecodeError, std::move(decoder_text)};
  }
  static RepositoryError mongo(std::string client_text) { return {Kind::MongoError, std::move(client_text)}; }
  // A write whose request may have reached the database, with no answer back
  // that says whether it was applied (a time-out or a connection lost after
  // sending, or a write concern not confirmed): it may be stored.
  static RepositoryError mongo_outcome_unknown(std::string client_text) {
    RepositoryError e(Kind::MongoError, std::move(client_text));
    e.outcome_unknown_ = true;
    return e;
  }
  static RepositoryError uninitialized() { return {Kind::UninitializedRepoError, {}}; }
  static RepositoryError insert() { return {Kind::InsertError, {}}; }
  static RepositoryError update() { return {Kind::UpdateError, {}}; }
  static RepositoryError other(std::string text) { return {Kind::Other, std::move(text)}; }
  static RepositoryError duplicate_key(std::string server_text) {
    return {Kind::DuplicateKeyError, std::move(server_text)};
  }

  Kind kind() const { return kind_; }
  // Whether a write that failed so may have been applied all the same: its
  // caller must not report it as not done.
  bool outcome_unknown() const { return outcome_unknown_; }
  // The carried text (encoder, decoder or client text, or the Other text); empty for the others.
  const std::string& detail() const { return detail_; }
  // "Mongo error: <client text>", "Repository not initialized.", "Other error: <text>",
  // "Duplicate key error: <server text>" ...
  std::string display() const;
  // The variant's name, then the carried text quoted in parentheses: Other("timed out").
  std::string debug() const;

 private:
  RepositoryError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
  bool outcome_unknown_ = false;
};

}  // namespace kiv_server::db
