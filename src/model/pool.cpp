#include "model/pool.hpp"

#include <mongoc/mongoc.h>

namespace kiv_server::model {

base::Result<std::shared_ptr<DbPool>, std::string> DbPool::create(const std::string& db_url) {
  static const bool initialised = [] {
    mongoc_init();
    return true;
  }();
  (void)initialised;
  bson_error_t error;
  mongoc_uri_t* uri = mongoc_uri_new_with_error(db_url.c_str(), &error);
  if (uri == nullptr) return base::Unexpected(std::string(error.message));
  mongoc_client_pool_t* pool = mongoc_client_pool_new(uri);
  if (pool == nullptr) {
    mongoc_uri_destroy(uri);
    return base::Unexpected(std::string("the database pool can't be created"));
  }
  mongoc_client_pool_set_error_api(pool, MONGOC_ERROR_API_VERSION_2);
  return std::shared_ptr<DbPool>(new DbPool(uri, pool));
}

DbPool::~DbPool() {
  mongoc_client_pool_destroy(pool_);
  mongoc_uri_destroy(uri_);
}

}  // namespace kiv_server::model
