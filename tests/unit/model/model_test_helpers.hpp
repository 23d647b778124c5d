#pragma once
// Helpers of the record tests: documents from extended JSON, one value wrapped
// for the element readers, and the canonical form that shows exact BSON types.

#include <string>
#include <string_view>

#include <bson/bson.h>
#include <gtest/gtest.h>

#include "model/record_codec.hpp"

namespace model_test {

using kiv_server::model::BsonDocument;

// A document parsed from (canonical or relaxed) extended JSON; repeated keys
// are kept in the bytes as written.
inline BsonDocument doc(std::string_view ext_json) {
  bson_error_t err;
  bson_t* d = bson_new_from_json(reinterpret_cast<const std::uint8_t*>(ext_json.data()),
                                 static_cast<ssize_t>(ext_json.size()), &err);
  EXPECT_NE(d, nullptr) << err.message << " in " << ext_json;
  return d ? BsonDocument(d) : BsonDocument();
}

// Reads the value of key "v" of `holder` as record R.
template <class R>
kiv_server::model::DecodeResult<R> read_value(const BsonDocument& holder,
                                              kiv_server::model::RepeatedKeys keys =
                                                  kiv_server::model::RepeatedKeys::KeepLast) {
  bson_iter_t it;
  EXPECT_TRUE(bson_iter_init_find(&it, holder.get(), "v"));
  return from_bson_value<R>(it, keys);
}

// Reads `ext_json_value` (any BSON value in extended JSON) as record R.
template <class R>
kiv_server::model::DecodeResult<R> read_value(std::string_view ext_json_value) {
  return read_value<R>(doc(std::string("{\"v\": ") + std::string(ext_json_value) + "}"));
}

// The error text of a failed decode, or "ok".
template <class T>
std::string outcome(const kiv_server::model::DecodeResult<T>& r) {
  return r ? std::string("ok") : r.error().display();
}

// A canonical extended JSON document compacted: no blanks outside strings.
inline std::string compact(std::string_view canonical) {
  std::string out;
  bool in_string = false;
  for (std::size_t i = 0; i < canonical.size(); ++i) {
    char c = canonical[i];
    if (in_string) {
      out += c;
      if (c == '\\' && i + 1 < canonical.size()) {
        out += canonical[++i];
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
      out += c;
    } else if (c != ' ') {
      out += c;
    }
  }
  return out;
}

inline std::string canonical(const BsonDocument& d) { return compact(d.to_canonical_json()); }

}  // namespace model_test
