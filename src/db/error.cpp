#include "db/error.hpp"

namespace kiv_server::db {

std::string RepositoryError::display() const {
  switch (kind_) {
    case Kind::BsonEncodeError: return "Bson encode error: " + detail_;
    case Kind::BsonDecodeError: return "Bson decode error: " + detail_;
    case Kind::MongoError: return "Mongo error: " + detail_;
    case Kind::UninitializedRepoError: return "Repository not initialized.";
    case Kind::InsertError: return "Insert error";
    case Kind::UpdateError: return "Update error";
    case Kind::DuplicateKeyError: return "Duplicate key error: " + detail_;
    case Kind::Other: break;
  }
  return "Other error: " + detail_;
}

std::string RepositoryError::debug() const {
  switch (kind_) {
    case Kind::BsonEncodeError: return fmt::format("BsonEncodeError({:?})", detail_);
    case Kind::BsonDecodeError: return fmt::format("BsonDecodeError({:?})", detail_);
    case Kind::MongoError: return fmt::format("MongoError({:?})", detail_);
    case Kind::UninitializedRepoError: return "UninitializedRepoError";
    case Kind::InsertError: return "InsertError";
    case Kind::UpdateError: return "UpdateError";
    case Kind::DuplicateKeyError: return fmt::format("DuplicateKeyError({:?})", detail_);
    case Kind::Other: break;
  }
  return fmt::format("Other({:?})", detail_);
}

}  // namespace kiv_server::db
