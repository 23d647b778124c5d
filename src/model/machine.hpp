#pragma once
// Registered machines with their certificates (collection "machine") and the
// identities handed to peers (collection "orvo_id"). Plain values; BSON only.

#include <optional>
#include <string>

#include "model/record_codec.hpp"

namespace kiv_server::model {

struct Machine {
  ObjectId id;  // key "_id"
  std::string machine_id;   // the certificate's common name; HTTP signatures name the machine by it
  std::string certificate;  // PEM text signed by the PKI server
  std::string user_id;      // owner: 24 hex digits of a User's _id
  DateTime last_seen;

  // A record with a new _id, copies of the texts (not examined) and last_seen now.
  static Machine create(std::string machine_id, std::string certificate, std::string user_id);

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

  bool operator==(const OrvoId&) const = default;
};

// Field lists: keys in stored order; see RecordFields.

template <>
struct RecordFields<Machine> {
  static constexpr std::string_view kName = "Machine";
  static constexpr auto kFields = std::tuple{
      codec::field<&Machine::id>("_id"),
      codec::field<&Machine::machine_id>("machine_id"),
      codec::field<&Machine::certificate>("certificate"),
      codec::field<&Machine::user_id>("user_id"),
      codec::field<&Machine::last_seen>("last_seen"),
  };
};

// In the array form user_id takes its default (absent); _last_seen has none.
template <>
struct RecordFields<OrvoId> {
  static constexpr std::string_view kName = "OrvoId";
  static constexpr auto kFields = std::tuple{
      codec::field<&OrvoId::id>("_id", codec::Presence::OptionalNull),
      codec::field<&OrvoId::identity>("identity"),
      codec::field<&OrvoId::token>("token"),
      codec::field<&OrvoId::user_id>("user_id", codec::Presence::OptionalDefaulted),
      codec::field<&OrvoId::last_seen>("_last_seen"),
  };
};

}  // namespace kiv_server::model
