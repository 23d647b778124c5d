#pragma once
// Registered machines with their certificates (collection "machine") and the
// identities handed to peers (collection "orvo_id"). Plain values; BSON only.

#include <optional>
#include <string>

#include "model/encoding.hpp"

namespace kiv_server::model {

struct Machine {
  ObjectId id;  // key "_id"
  std::string machine_id;   // the certificate's common name; HTTP signatures name the machine by it
  std::string certificate;  // PEM text signed by the PKI server
  std::string user_id;      // owner: 24 hex digits of a User's _id
  DateTime last_seen;

  BsonDocument to_bson_document() const;
  static DecodeResult<Machine> from_bson_document(const bson_t& doc, RepeatedKeys keys = RepeatedKeys::KeepLast);
  static DecodeResult<Machine> from_bson_value(const bson_iter_t& value, RepeatedKeys keys = RepeatedKeys::KeepLast);
  bool operator==(const Machine&) const = default;
};

// One identity handed to a peer. The collection's expiry index works on
// last_seen (key "_last_seen"), which is therefore always a BSON datetime.
struct OrvoId {
  std::optional<ObjectId> id;  // key "_id", written as null when absent
  std::string identity;
  std::string token;  // 36-character lower-case UUID text
  std::optional<std::string> user_id;
  DateTime last_seen;  // key "_last_seen"

  // A record with a new ObjectId, copies of the texts and last_seen now.
  static OrvoId create(std::string identity, std::string token, std::optional<std::string> user_id);

  BsonDocument to_bson_document() const;
  static DecodeResult<OrvoId> from_bson_document(const bson_t& doc, RepeatedKeys keys = RepeatedKeys::KeepLast);
  static DecodeResult<OrvoId> from_bson_value(const bson_iter_t& value, RepeatedKeys keys = RepeatedKeys::KeepLast);
  bool operator==(const OrvoId&) const = default;
};

}  // namespace kiv_server::model
