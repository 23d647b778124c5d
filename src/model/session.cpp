#include "model/session.hpp"

namespace kiv_server::model {
namespace {

constexpr codec::Field kPeerInfoFields[] = {
    {"connection_id", true, false}, {"machine_name", true, false}, {"user_agent", true, false},
    {"user_id", false, false},      {"username", false, false},
};
constexpr codec::Shape kPeerInfoShape{"PeerInfo", kPeerInfoFields};

// In the array form only transport_connected and kiv_version take defaults.
constexpr codec::Field kSessionFields[] = {
    {"_id", true, false},
    {"session_id", true, false},
    {"client_kiv_id", true, false},
    {"server_kiv_id", true, false},
    {"client_info", false, false},
    {"server_info", false, false},
    {"start_timestamp", true, false},
    {"end_timestamp", false, false},
    {"last_update", false, false},
    {"ended_gracefully", false, false},
    {"transport_connected", false, true},
    {"kiv_version", false, true},
};
constexpr codec::Shape kSessionShape{"Session", kSessionFields};

DecodeResult<PeerInfo> session_decode_peer(codec::Input in, RepeatedKeys keys) {
  return codec::decode(in, kPeerInfoShape, keys, PeerInfo{},
                       [keys](PeerInfo& p, std::size_t i, const bson_iter_t& v) -> codec::Status {
                         switch (i) {
                           case 0: return codec::read(v, p.connection_id, keys);
                           case 1: return codec::read(v, p.machine_name, keys);
                           case 2: return codec::read(v, p.user_agent, keys);
                           case 3: return codec::read(v, p.user_id, keys);
                           default: return codec::read(v, p.username, keys);
                         }
                       });
}

DecodeResult<Session> session_decode(codec::Input in, RepeatedKeys keys) {
  return codec::decode(in, kSessionShape, keys, Session{},
                       [keys](Session& s, std::size_t i, const bson_iter_t& v) -> codec::Status {
                         switch (i) {
                           case 0: return codec::read(v, s.id, keys);
                           case 1: return codec::read(v, s.session_id, keys);
                           case 2: return codec::read(v, s.client_kiv_id, keys);
                           case 3: return codec::read(v, s.server_kiv_id, keys);
                           case 4: return codec::read(v, s.client_info, keys);
                           case 5: return codec::read(v, s.server_info, keys);
                           case 6: return codec::read(v, s.start_timestamp, keys);
                           case 7: return codec::read(v, s.end_timestamp, keys);
                           case 8: return codec::read(v, s.last_update, keys);
                           case 9: return codec::read(v, s.ended_gracefully, keys);
                           case 10: return codec::read(v, s.transport_connected, keys);
                           default: return codec::read(v, s.kiv_version, keys);
                         }
                       });
}

}  // namespace

void PeerInfo::append_fields(bson_t* doc) const {
  codec::append(doc, "connection_id", std::string_view(connection_id));
  codec::append(doc, "machine_name", std::string_view(machine_name));
  codec::append(doc, "user_agent", std::string_view(user_agent));
  codec::append(doc, "user_id", user_id);
  codec::append(doc, "username", username);
}

BsonDocument PeerInfo::to_bson_document() const {
  BsonDocument doc;
  append_fields(doc.get());
  return doc;
}

DecodeResult<PeerInfo> PeerInfo::from_bson_document(const bson_t& doc, RepeatedKeys keys) {
  return session_decode_peer({&doc, nullptr}, keys);
}

DecodeResult<PeerInfo> PeerInfo::from_bson_value(const bson_iter_t& value, RepeatedKeys keys) {
  return session_decode_peer({nullptr, &value}, keys);
}

nlohmann::ordered_json PeerInfo::to_json_value() const {
  auto o = nlohmann::ordered_json::object();
  codec::put(o, "connection_id", connection_id);
  codec::put(o, "machine_name", machine_name);
  codec::put(o, "user_agent", user_agent);
  codec::put(o, "user_id", user_id);
  codec::put(o, "username", username);
  return o;
}

void Session::append_fields(bson_t* doc) const {
  codec::append(doc, "_id", id);
  codec::append(doc, "session_id", session_id);
  codec::append(doc, "client_kiv_id", std::string_view(client_kiv_id));
  codec::append(doc, "server_kiv_id", std::string_view(server_kiv_id));
  codec::append(doc, "client_info", client_info);
  codec::append(doc, "server_info", server_info);
  codec::append(doc, "start_timestamp", start_timestamp);
  codec::append(doc, "end_timestamp", end_timestamp);
  codec::append(doc, "last_update", last_update);
  codec::append(doc, "ended_gracefully", ended_gracefully);
  codec::append(doc, "transport_connected", transport_connected);
  codec::append(doc, "kiv_version", kiv_version);
}

BsonDocument Session::to_bson_document() const {
  BsonDocument doc;
  append_fields(doc.get());
  return doc;
}

DecodeResult<Session> Session::from_bson_document(const bson_t& doc, RepeatedKeys keys) {
  return session_decode({&doc, nullptr}, keys);
}

DecodeResult<Session> Session::from_bson_value(const bson_iter_t& value, RepeatedKeys keys) {
  return session_decode({nullptr, &value}, keys);
}

nlohmann::ordered_json Session::to_json_value() const {
  auto o = nlohmann::ordered_json::object();
  codec::put(o, "_id", id);
  codec::put(o, "session_id", session_id);
  codec::put(o, "client_kiv_id", client_kiv_id);
  codec::put(o, "server_kiv_id", server_kiv_id);
  codec::put(o, "client_info", client_info);
  codec::put(o, "server_info", server_info);
  codec::put(o, "start_timestamp", start_timestamp);
  codec::put(o, "end_timestamp", end_timestamp);
  codec::put(o, "last_update", last_update);
  codec::put(o, "ended_gracefully", ended_gracefully);
  codec::put(o, "transport_connected", transport_connected);
  codec::put(o, "kiv_version", kiv_version);
  return o;
}

std::string Session::to_json() const { return dump_json(to_json_value()); }

}  // namespace kiv_server::model
