#pragma once
// Remote sessions between two peers (collection "session") and the picture of
// each side's connection taken when the session was created. Plain values.

#include <optional>
#include <string>

#include "model/record_codec.hpp"

namespace kiv_server::model {

// One side of a session; stored only inside a Session.
struct PeerInfo {
  std::string connection_id;
  std::string machine_name;
  std::string user_agent;
  std::optional<std::string> user_id;
  std::optional<std::string> username;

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

  bool operator==(const Session&) const = default;
};

// Field lists: keys in stored order; see RecordFields.

template <>
struct RecordFields<PeerInfo> {
  static constexpr std::string_view kName = "PeerInfo";
  static constexpr auto kFields = std::tuple{
      codec::field<&PeerInfo::connection_id>("connection_id"),
      codec::field<&PeerInfo::machine_name>("machine_name"),
      codec::field<&PeerInfo::user_agent>("user_agent"),
      codec::field<&PeerInfo::user_id>("user_id", codec::Presence::Optional),
      codec::field<&PeerInfo::username>("username", codec::Presence::Optional),
  };
};

// In the array form only transport_connected and kiv_version take defaults.
template <>
struct RecordFields<Session> {
  static constexpr std::string_view kName = "Session";
  static constexpr auto kFields = std::tuple{
      codec::field<&Session::id>("_id"),
      codec::field<&Session::session_id>("session_id"),
      codec::field<&Session::client_kiv_id>("client_kiv_id"),
      codec::field<&Session::server_kiv_id>("server_kiv_id"),
      codec::field<&Session::client_info>("client_info", codec::Presence::Optional),
      codec::field<&Session::server_info>("server_info", codec::Presence::Optional),
      codec::field<&Session::start_timestamp>("start_timestamp"),
      codec::field<&Session::end_timestamp>("end_timestamp", codec::Presence::Optional),
      codec::field<&Session::last_update>("last_update", codec::Presence::Optional),
      codec::field<&Session::ended_gracefully>("ended_gracefully", codec::Presence::Optional),
      codec::field<&Session::transport_connected>("transport_connected", codec::Presence::Defaulted),
      codec::field<&Session::kiv_version>("kiv_version", codec::Presence::Defaulted),
  };
};

}  // namespace kiv_server::model
