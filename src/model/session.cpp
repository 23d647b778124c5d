/*
 * Turns sessions and the peer pictures inside them into BSON and JSON and back, driven by one
 * constant field tuple per record. The member functions pass their tuple to the codec templates,
 * which walk it in order. A PeerInfo nested in a Session goes through RecordFields<PeerInfo>
 * instead of the tuple here, so a key or presence changed in one list must be changed in the other
 * too.
 */
#include "model/session.hpp"

namespace kiv_server::model {
namespace {

using codec::field;
using codec::Presence;

// Tuple order is both the written key order and the position of each value in the array form.
const auto kPeerInfoFields = std::tuple{
    field<&PeerInfo::connection_id>("connection_id"),
    field<&PeerInfo::machine_name>("machine_name"),
    field<&PeerInfo::user_agent>("user_agent"),
    field<&PeerInfo::user_id>("user_id", Presence::Optional),
    field<&PeerInfo::username>("username", Presence::Optional),
};

// In the array form only transport_connected and kiv_version take defaults.
const auto kSessionFields = std::tuple{
    field<&Session::id>("_id"),
    field<&Session::session_id>("session_id"),
    field<&Session::client_kiv_id>("client_kiv_id"),
    field<&Session::server_kiv_id>("server_kiv_id"),
    field<&Session::client_info>("client_info", Presence::Optional),
    field<&Session::server_info>("server_info", Presence::Optional),
    field<&Session::start_timestamp>("start_timestamp"),
    field<&Session::end_timestamp>("end_timestamp", Presence::Optional),
    field<&Session::last_update>("last_update", Presence::Optional),
    field<&Session::ended_gracefully>("ended_gracefully", Presence::Optional),
    field<&Session::transport_connected>("transport_connected", Presence::Defaulted),
    field<&Session::kiv_version>("kiv_version", Presence::Defaulted),
};

}  // namespace

// The caller begins and ends the document; this only adds keys to it.
void PeerInfo::append_fields(bson_t* doc) const { codec::append_fields(doc, *this, kPeerInfoFields); }
BsonDocument PeerInfo::to_bson_document() const { return codec::to_document(*this, kPeerInfoFields); }
DecodeResult<PeerInfo> PeerInfo::from_bson_document(const bson_t& doc, RepeatedKeys keys) {
  return codec::decode_fields<PeerInfo>({&doc, nullptr}, "PeerInfo", kPeerInfoFields, keys);
}
DecodeResult<PeerInfo> PeerInfo::from_bson_value(const bson_iter_t& value, RepeatedKeys keys) {
  return codec::decode_fields<PeerInfo>({nullptr, &value}, "PeerInfo", kPeerInfoFields, keys);
}
nlohmann::ordered_json PeerInfo::to_json_value() const { return codec::to_json_object(*this, kPeerInfoFields); }

// Absent optionals write no key, so an open session is stored without end_timestamp rather than
// with null.
void Session::append_fields(bson_t* doc) const { codec::append_fields(doc, *this, kSessionFields); }
BsonDocument Session::to_bson_document() const { return codec::to_document(*this, kSessionFields); }
DecodeResult<Session> Session::from_bson_document(const bson_t& doc, RepeatedKeys keys) {
  return codec::decode_fields<Session>({&doc, nullptr}, "Session", kSessionFields, keys);
}
// An array of the first ten values is enough: transport_connected then stays false and kiv_version
// stays 1. Nine values fail, because ended_gracefully is Optional, which has no array default.
DecodeResult<Session> Session::from_bson_value(const bson_iter_t& value, RepeatedKeys keys) {
  return codec::decode_fields<Session>({nullptr, &value}, "Session", kSessionFields, keys);
}
nlohmann::ordered_json Session::to_json_value() const { return codec::to_json_object(*this, kSessionFields); }
std::string Session::to_json() const { return dump_json(to_json_value()); }

}  // namespace kiv_server::model
