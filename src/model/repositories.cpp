#include "model/repositories.hpp"

namespace kiv_server::model {

std::string RepositoryError::display() const {
  switch (kind_) {
    case Kind::BsonEncodeError: return "Bson encode error: " + detail_;
    case Kind::BsonDecodeError: return "Bson decode error: " + detail_;
    case Kind::MongoError: return "Mongo error: " + detail_;
    case Kind::UninitializedRepoError: return "Uninitialized repository: " + detail_;
    case Kind::InsertError: return "Document can't be inserted: " + detail_;
    case Kind::UpdateError: return "Document can't be updated: " + detail_;
    case Kind::Other: break;
  }
  return detail_;
}

base::Result<Repositories, RepositoryError> Repositories::create(DbPoolPtr pool) {
  // The collections are set up by the repositories themselves, which this
  // build does not have yet: refuse rather than hand out empty handles.
  return base::Unexpected(RepositoryError(RepositoryError::Kind::UninitializedRepoError,
                                          "the connection repository is not available in this build"));
}

}  // namespace kiv_server::model
