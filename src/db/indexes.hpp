#pragma once
// The indexes the repositories make their collections with at start-up.
//
// Blocks on the database, as every repository operation (db/repository.hpp).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "db/repository.hpp"

namespace kiv_server::db {

// Why the server refused an index: its code and text.
struct IndexRefusal {
  std::uint32_t code = 0;
  std::string text;
};

// Sends one createIndexes command for the index `spec` ({"key": ..., "name":
// ..., options}). Creating an index that exists with the same key and options
// is no error.
base::Result<void, IndexRefusal> create_index(const Collection& collection, const bson_t& spec);

// A unique index: no two documents it covers hold the same values of its
// fields.
struct UniqueIndex {
  std::string_view name;                 // "name_1"
  std::vector<std::string_view> fields;  // ascending, in this order
  // When present, only the documents this filter matches are covered.
  std::optional<model::BsonDocument> partial;
  // What the index keeps unique, for the warning: "role names".
  std::string_view what;
};

// Creates `index` on the collection of `repo`. Where it cannot be made because
// documents stored before it existed already hold one key twice, or another
// index on the same fields exists, the collection goes on without it: one
// warning names the collection, the index and the number of keys held twice,
// and the result is success. Any other refusal is a MongoError.
RepoResult<void> ensure_unique_index(const RepositoryCore& repo, const UniqueIndex& index);

}  // namespace kiv_server::db
