#include "model/connection.hpp"

namespace kiv_server::model {
namespace {

using codec::field;
using codec::Presence;

// In the array form kiv_version, client_type and server_type take their
// defaults; last_seen has none, so every shorter array fails.
const auto kConnectionFields = std::tuple{
    field<&Connection::id>("_id"),
    field<&Connection::connection_id>("connection_id"),
    field<&Connection::kiv_version>("kiv_version", Presence::Defaulted),
    field<&Connection::machine_name>("machine_name"),
    field<&Connection::user_agent>("user_agent"),
    field<&Connection::user_id>("user_id", Presence::Optional),
    field<&Connection::kiv_id>("kiv_id", Presence::Optional),
    field<&Connection::connected>("connected"),
    field<&Connection::state>("state"),
    field<&Connection::tev_id>("tev_id", Presence::Optional),
    field<&Connection::client_type>("client_type", Presence::OptionalDefaulted),
    field<&Connection::server_type>("server_type", Presence::OptionalDefaulted),
    field<&Connection::last_seen>("last_seen"),
};

const auto kEventFields = std::tuple{field<&Event::id>("_id"), field<&Event::time>("time"),
                                     field<&Event::event_info>("event_info")};

}  // namespace

void Connection::append_fields(bson_t* doc) const { codec::append_fields(doc, *this, kConnectionFields); }
BsonDocument Connection::to_bson_document() const { return codec::to_document(*this, kConnectionFields); }
DecodeResult<Connection> Connection::from_bson_document(const bson_t& doc, RepeatedKeys keys) {
  return codec::decode_fields<Connection>({&doc, nullptr}, "Connection", kConnectionFields, keys);
}
DecodeResult<Connection> Connection::from_bson_value(const bson_iter_t& value, RepeatedKeys keys) {
  return codec::decode_fields<Connection>({nullptr, &value}, "Connection", kConnectionFields, keys);
}
nlohmann::ordered_json Connection::to_json_value() const { return codec::to_json_object(*this, kConnectionFields); }
std::string Connection::to_json() const { return dump_json(to_json_value()); }

BsonDocument Event::to_bson_document() const { return codec::to_document(*this, kEventFields); }

}  // namespace kiv_server::model
