#pragma once
// The JSON form of a stored document read without a record type (an
// aggregation's result, for instance): an object with the members in stored
// order, compact; texts as strings, 32- and 64-bit integers and finite doubles
// as numbers, booleans and null as themselves, embedded documents and arrays
// as objects and arrays, an ObjectId as {"$oid": "<24 hex>"} and a datetime as
// {"$date": {"$numberLong": <ms>}} (ms a JSON number). Other BSON types have no
// such form: the document is refused (NoJsonForm), naming the key; an
// unreadable document is Unreadable.
//
// Thread-safe: pure functions.

#include <string>

#include <bson/bson.h>
#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "model/error.hpp"

namespace kiv_server::model {

base::Result<nlohmann::ordered_json, RecordError> document_json_value(const bson_t& doc);
// The compact text of document_json_value.
base::Result<std::string, RecordError> document_json(const bson_t& doc);

}  // namespace kiv_server::model
