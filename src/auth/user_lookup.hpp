#pragma once
// UserLookup: how request authentication learns whether the user that
// credentials act for (an access token's subject, a signing machine's owner)
// is marked deleted. The user repository stands behind it in the server;
// tests put a small table there.
//
// Thread-safety: is_deleted is called from many request threads at once.

#include <string_view>

#include "base/result.hpp"
#include "db/error.hpp"

namespace kiv_server::auth {

class UserLookup {
 public:
  virtual ~UserLookup() = default;
  // Whether the stored user whose _id is `user_id` (ObjectId text) carries
  // the deletion mark; false when no stored user has that id (or the text is
  // no ObjectId); the database's error. Blocks.
  virtual base::Result<bool, db::RepositoryError> is_deleted(std::string_view user_id) const = 0;
};

}  // namespace kiv_server::auth
