#pragma once
// DbPool: the pool of database connections, created from the configured URL
// and shared by reference count between Repositories, its repositories and
// every copy of the ServerContext. Creating it opens no connection.
//
// Thread-safety: the pool hands out one client per caller (off the runtime
// threads); the object itself is immutable after create().

#include <memory>
#include <string>

#include "base/result.hpp"

struct _mongoc_client_pool_t;
struct _mongoc_uri_t;

namespace kiv_server::model {

class DbPool {
 public:
  // Fails with the URL parser's text when `db_url` is not a database URL.
  static base::Result<std::shared_ptr<DbPool>, std::string> create(const std::string& db_url);
  ~DbPool();
  DbPool(const DbPool&) = delete;
  DbPool& operator=(const DbPool&) = delete;

  _mongoc_client_pool_t* native() const { return pool_; }

 private:
  DbPool(_mongoc_uri_t* uri, _mongoc_client_pool_t* pool) : uri_(uri), pool_(pool) {}
  _mongoc_uri_t* uri_;
  _mongoc_client_pool_t* pool_;
};

using DbPoolPtr = std::shared_ptr<DbPool>;

}  // namespace kiv_server::model
