#include "model/connection.hpp"

namespace kiv_server::model {
namespace {

// In the array form kiv_version, client_type and server_type take their
// defaults; last_seen has none, so every shorter array fails.
constexpr codec::Field kConnectionFields[] = {
    {"_id", true, false},          {"connection_id", true, false}, {"kiv_version", false, true},
    {"machine_name", true, false}, {"user_agent", true, false},    {"user_id", false, false},
    {"kiv_id", false, false},      {"connected", true, false},     {"state", true, false},
    {"tev_id", false, false},      {"client_type", false, true},   {"server_type", false, true},
    {"last_seen", true, false},
};
constexpr codec::Shape kConnectionShape{"Connection", kConnectionFields};

DecodeResult<Connection> connection_decode(codec::Input in, RepeatedKeys keys) {
  return codec::decode(in, kConnectionShape, keys, Connection{},
                       [keys](Connection& c, std::size_t i, const bson_iter_t& v) -> codec::Status {
                         switch (i) {
                           case 0: return codec::read(v, c.id, keys);
                           case 1: return codec::read(v, c.connection_id, keys);
                           case 2: return codec::read(v, c.kiv_version, keys);
                           case 3: return codec::read(v, c.machine_name, keys);
                           case 4: return codec::read(v, c.user_agent, keys);
                           case 5: return codec::read(v, c.user_id, keys);
                           case 6: return codec::read(v, c.kiv_id, keys);
                           case 7: return codec::read(v, c.connected, keys);
                           case 8: return codec::read(v, c.state, keys);
                           case 9: return codec::read(v, c.tev_id, keys);
                           case 10: return codec::read(v, c.client_type, keys);
                           case 11: return codec::read(v, c.server_type, keys);
                           default: return codec::read(v, c.last_seen, keys);
                         }
                       });
}

}  // namespace

void Connection::append_fields(bson_t* doc) const {
  codec::append(doc, "_id", id);
  codec::append(doc, "connection_id", std::string_view(connection_id));
  codec::append(doc, "kiv_version", kiv_version);
  codec::append(doc, "machine_name", std::string_view(machine_name));
  codec::append(doc, "user_agent", std::string_view(user_agent));
  codec::append(doc, "user_id", user_id);
  codec::append(doc, "kiv_id", kiv_id);
  codec::append(doc, "connected", connected);
  codec::append(doc, "state", state);
  codec::append(doc, "tev_id", tev_id);
  codec::append(doc, "client_type", client_type);
  codec::append(doc, "server_type", server_type);
  codec::append(doc, "last_seen", last_seen);
}

BsonDocument Connection::to_bson_document() const {
  BsonDocument doc;
  append_fields(doc.get());
  return doc;
}

DecodeResult<Connection> Connection::from_bson_document(const bson_t& doc, RepeatedKeys keys) {
  return connection_decode({&doc, nullptr}, keys);
}

DecodeResult<Connection> Connection::from_bson_value(const bson_iter_t& value, RepeatedKeys keys) {
  return connection_decode({nullptr, &value}, keys);
}

nlohmann::ordered_json Connection::to_json_value() const {
  auto o = nlohmann::ordered_json::object();
  codec::put(o, "_id", id);
  codec::put(o, "connection_id", connection_id);
  codec::put(o, "kiv_version", kiv_version);
  codec::put(o, "machine_name", machine_name);
  codec::put(o, "user_agent", user_agent);
  codec::put(o, "user_id", user_id);
  codec::put(o, "kiv_id", kiv_id);
  codec::put(o, "connected", connected);
  codec::put(o, "state", state);
  codec::put(o, "tev_id", tev_id);
  codec::put(o, "client_type", client_type);
  codec::put(o, "server_type", server_type);
  codec::put(o, "last_seen", last_seen);
  return o;
}

std::string Connection::to_json() const { return dump_json(to_json_value()); }

BsonDocument Event::to_bson_document() const {
  BsonDocument doc;
  codec::append(doc.get(), "_id", id);
  codec::append(doc.get(), "time", time);
  codec::append(doc.get(), "event_info", event_info);
  return doc;
}

}  // namespace kiv_server::model
