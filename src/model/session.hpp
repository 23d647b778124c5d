#pragma once
// Remote sessions between two peers (collection "session") and the picture of
// each side's connection taken when the session was created. Plain values.

#include <optional>
#include <string>

#include "model/encoding.hpp"

namespace kiv_server::model {

// One side of a session; stored only inside a Session.
struct PeerInfo {
  std::string connection_id;
  std::string machine_name;
  std::string user_agent;
  std::optional<std::string> user_id;
  std::optional<std::string> username;

  BsonDocument to_bson_document() const;
  void append_fields(bson_t* doc) const;
  static DecodeResult<PeerInfo> from_bson_document(const bson_t& doc, RepeatedKeys keys = RepeatedKeys::KeepLast);
  static DecodeResult<PeerInfo> from_bson_value(const bson_iter_t& value,
                                                RepeatedKeys keys = RepeatedKeys::KeepLast);
  nlohmann::ordered_json to_json_value() const;
  bool operator==(const PeerInfo&) const = default;
};

// A session whose document has no end_timestamp is open.
struct Session {
  ObjectId id;  // key "_id"
  Uuid session_id;  // stored and compared as its 36-character lower-case text
  std::string client_kiv_id;
  std::string server_kiv_id;
  std::optional<PeerInfo> client_info;
  std::optional<PeerInfo> server_info;
  DateTime start_timestamp;
  std::optional<DateTime> end_timestamp;
  std::optional<DateTime> last_update;
  std::optional<bool> ended_gracefully;
  bool transport_connected = false;
  std::int32_t kiv_version = 1;

  BsonDocument to_bson_document() const;
  void append_fields(bson_t* doc) const;
  static DecodeResult<Session> from_bson_document(const bson_t& doc, RepeatedKeys keys = RepeatedKeys::KeepLast);
  static DecodeResult<Session> from_bson_value(const bson_iter_t& value, RepeatedKeys keys = RepeatedKeys::KeepLast);
  nlohmann::ordered_json to_json_value() const;
  std::string to_json() const;
  bool operator==(const Session&) const = default;
};

}  // namespace kiv_server::model
