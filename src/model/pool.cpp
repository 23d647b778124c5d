/*
 * Sets up the driver, parses the URL and builds the connection pool from it, giving either a
 * shared DbPool or a printable error. The parser's message passes through without_password before
 * it leaves. The DbPool owns both the parsed URL and the pool until its last reference goes.
 */
#include "model/pool.hpp"

#include <string_view>

#include <mongoc/mongoc.h>

namespace kiv_server::model {
namespace pool_detail {

// The driver's message with the URL's password (and its whole user part)
// masked: some messages quote the password they refuse.
std::string without_password(std::string message, std::string_view db_url) {
  auto start = db_url.find("://");
  // The last '@' ends the user part, so a password holding '@' is masked whole.
  auto at = db_url.rfind('@');
  if (start == std::string_view::npos || at == std::string_view::npos || at < start + 3) return message;
  auto user_info = db_url.substr(start + 3, at - start - 3);
  auto colon = user_info.find(':');
  // The longer text goes first: masking the password before it would break up the full match and
  // leave the user name readable.
  for (auto secret : {user_info, colon == std::string_view::npos ? std::string_view() : user_info.substr(colon + 1)}) {
    if (secret.empty()) continue;
    // The search resumes behind the three asterisks; otherwise a secret of "*" would match its own
    // mask forever.
    for (auto pos = message.find(secret); pos != std::string::npos; pos = message.find(secret, pos + 3)) {
      message.replace(pos, secret.size(), "***");
    }
  }
  return message;
}

}  // namespace pool_detail

base::Result<std::shared_ptr<DbPool>, std::string> DbPool::create(const std::string& db_url) {
  // A function-local static runs its initialiser once even under concurrent calls, and the driver
  // needs mongoc_init before its other functions.
  static const bool initialised = [] {
    mongoc_init();
    return true;
  }();
  (void)initialised;
  bson_error_t error;
  mongoc_uri_t* uri = mongoc_uri_new_with_error(db_url.c_str(), &error);
  if (uri == nullptr) return base::Unexpected(pool_detail::without_password(error.message, db_url));
  mongoc_client_pool_t* pool = mongoc_client_pool_new(uri);
  if (pool == nullptr) {
    mongoc_uri_destroy(uri);
    return base::Unexpected(std::string("the database pool can't be created"));
  }
  // The driver takes this setting only before the first client is popped, so it is made before the
  // pool is shared.
  mongoc_client_pool_set_error_api(pool, MONGOC_ERROR_API_VERSION_2);
  // The constructor is private, which rules out std::make_shared.
  return std::shared_ptr<DbPool>(new DbPool(uri, pool));
}

DbPool::~DbPool() {
  mongoc_client_pool_destroy(pool_);
  mongoc_uri_destroy(uri_);
}

}  // namespace kiv_server::model
