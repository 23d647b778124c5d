/*
 * Turns a BSON document into ordered JSON by walking it depth first. document_json_value loops
 * over the top-level keys and docjson_value converts each value, calling docjson_children for
 * embedded documents and arrays, which calls docjson_value again. The first value that fails ends
 * the whole walk, so a caller gets the error and no partial JSON. document_json adds only the dump
 * to text.
 */
#include "model/document_json.hpp"

#include <cmath>

#include <fmt/format.h>

#include "model/record_codec.hpp"

namespace kiv_server::model {
namespace {

base::Result<nlohmann::ordered_json, RecordError> docjson_value(const bson_iter_t& it);

// The members of a document (as an object) or the elements of an array.
base::Result<nlohmann::ordered_json, RecordError> docjson_children(const bson_iter_t& parent, bool array) {
  nlohmann::ordered_json out = array ? nlohmann::ordered_json::array() : nlohmann::ordered_json::object();
  bson_iter_t child;
  if (!bson_iter_recurse(&parent, &child)) return base::Unexpected(RecordError(RecordError::Kind::Unreadable, "unreadable embedded document"));
  while (bson_iter_next(&child)) {
    auto v = docjson_value(child);
    if (!v) return v;
    // BSON stores array elements under keys; they are dropped here and the order of iteration
    // gives the position.
    if (array) {
      out.push_back(std::move(*v));
    } else {
      // A key that occurs twice keeps its first place in the object but takes the later value.
      out[bson_iter_key(&child)] = std::move(*v);
    }
  }
  return out;
}

base::Result<nlohmann::ordered_json, RecordError> docjson_value(const bson_iter_t& it) {
  switch (bson_iter_type(&it)) {
    case BSON_TYPE_UTF8: {
      std::uint32_t len = 0;
      const char* s = bson_iter_utf8(&it, &len);
      // Built from the stored length, so a text with a NUL inside it is not cut short.
      return nlohmann::ordered_json(std::string(s, len));
    }
    case BSON_TYPE_INT32: return nlohmann::ordered_json(bson_iter_int32(&it));
    case BSON_TYPE_INT64: return nlohmann::ordered_json(bson_iter_int64(&it));
    case BSON_TYPE_DOUBLE: {
      const double d = bson_iter_double(&it);
      // JSON has no NaN or infinity and nlohmann would write them as null, so they leave the
      // switch and end in the NoJsonForm error.
      if (!std::isfinite(d)) break;
      return nlohmann::ordered_json(d);
    }
    case BSON_TYPE_BOOL: return nlohmann::ordered_json(bson_iter_bool(&it));
    case BSON_TYPE_NULL: return nlohmann::ordered_json(nullptr);
    case BSON_TYPE_DOCUMENT: return docjson_children(it, false);
    case BSON_TYPE_ARRAY: return docjson_children(it, true);
    case BSON_TYPE_OID: {
      ObjectId id;
      const bson_oid_t* oid = bson_iter_oid(&it);
      std::copy(std::begin(oid->bytes), std::end(oid->bytes), id.bytes.begin());
      return codec::json_value(id);
    }
    case BSON_TYPE_DATE_TIME: return codec::json_value(DateTime(std::chrono::milliseconds(bson_iter_date_time(&it))));
    default: break;
  }
  // The key is the innermost one: for a refused second element of an array `a` the message names
  // `1`, not `a`.
  return base::Unexpected(
      RecordError(RecordError::Kind::NoJsonForm, fmt::format("the value of `{}` has no JSON form", bson_iter_key(&it))));
}

}  // namespace

base::Result<nlohmann::ordered_json, RecordError> document_json_value(const bson_t& doc) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  bson_iter_t it;
  if (!bson_iter_init(&it, &doc)) return base::Unexpected(RecordError(RecordError::Kind::Unreadable, "unreadable document"));
  while (bson_iter_next(&it)) {
    auto v = docjson_value(it);
    if (!v) return v;
    out[bson_iter_key(&it)] = std::move(*v);
  }
  return out;
}

base::Result<std::string, RecordError> document_json(const bson_t& doc) {
  auto value = document_json_value(doc);
  if (!value) return base::Unexpected(std::move(value).error());
  return dump_json(*value);
}

}  // namespace kiv_server::model
