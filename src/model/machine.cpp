#include "model/machine.hpp"

namespace kiv_server::model {
namespace {

using codec::field;
using codec::Presence;

const auto kMachineFields = std::tuple{
    field<&Machine::id>("_id"),         field<&Machine::machine_id>("machine_id"),
    field<&Machine::certificate>("certificate"), field<&Machine::user_id>("user_id"),
    field<&Machine::last_seen>("last_seen"),
};

// In the array form user_id takes its default (absent); _last_seen has none.
const auto kOrvoIdFields = std::tuple{
    field<&OrvoId::id>("_id", Presence::OptionalNull),
    field<&OrvoId::identity>("identity"),
    field<&OrvoId::token>("token"),
    field<&OrvoId::user_id>("user_id", Presence::OptionalDefaulted),
    field<&OrvoId::last_seen>("_last_seen"),
};

}  // namespace

BsonDocument Machine::to_bson_document() const { return codec::to_document(*this, kMachineFields); }
DecodeResult<Machine> Machine::from_bson_document(const bson_t& doc, RepeatedKeys keys) {
  return codec::decode_fields<Machine>({&doc, nullptr}, "Machine", kMachineFields, keys);
}
DecodeResult<Machine> Machine::from_bson_value(const bson_iter_t& value, RepeatedKeys keys) {
  return codec::decode_fields<Machine>({nullptr, &value}, "Machine", kMachineFields, keys);
}

OrvoId OrvoId::create(std::string identity, std::string token, std::optional<std::string> user_id) {
  return OrvoId{ObjectId::generate(), std::move(identity), std::move(token), std::move(user_id), now_datetime()};
}

BsonDocument OrvoId::to_bson_document() const { return codec::to_document(*this, kOrvoIdFields); }
DecodeResult<OrvoId> OrvoId::from_bson_document(const bson_t& doc, RepeatedKeys keys) {
  return codec::decode_fields<OrvoId>({&doc, nullptr}, "OrvoId", kOrvoIdFields, keys);
}
DecodeResult<OrvoId> OrvoId::from_bson_value(const bson_iter_t& value, RepeatedKeys keys) {
  return codec::decode_fields<OrvoId>({nullptr, &value}, "OrvoId", kOrvoIdFields, keys);
}

}  // namespace kiv_server::model
