#include "model/machine.hpp"

namespace kiv_server::model {
namespace {

constexpr codec::Field kMachineFields[] = {
    {"_id", true, false},     {"machine_id", true, false}, {"certificate", true, false},
    {"user_id", true, false}, {"last_seen", true, false},
};
constexpr codec::Shape kMachineShape{"Machine", kMachineFields};

// In the array form user_id takes its default (absent); _last_seen has none.
constexpr codec::Field kOrvoIdFields[] = {
    {"_id", false, false},    {"identity", true, false},   {"token", true, false},
    {"user_id", false, true}, {"_last_seen", true, false},
};
constexpr codec::Shape kOrvoIdShape{"OrvoId", kOrvoIdFields};

DecodeResult<Machine> machine_decode(codec::Input in, RepeatedKeys keys) {
  return codec::decode(in, kMachineShape, keys, Machine{},
                       [keys](Machine& m, std::size_t i, const bson_iter_t& v) -> codec::Status {
                         switch (i) {
                           case 0: return codec::read(v, m.id, keys);
                           case 1: return codec::read(v, m.machine_id, keys);
                           case 2: return codec::read(v, m.certificate, keys);
                           case 3: return codec::read(v, m.user_id, keys);
                           default: return codec::read(v, m.last_seen, keys);
                         }
                       });
}

DecodeResult<OrvoId> machine_decode_orvo_id(codec::Input in, RepeatedKeys keys) {
  return codec::decode(in, kOrvoIdShape, keys, OrvoId{},
                       [keys](OrvoId& o, std::size_t i, const bson_iter_t& v) -> codec::Status {
                         switch (i) {
                           case 0: return codec::read(v, o.id, keys);
                           case 1: return codec::read(v, o.identity, keys);
                           case 2: return codec::read(v, o.token, keys);
                           case 3: return codec::read(v, o.user_id, keys);
                           default: return codec::read(v, o.last_seen, keys);
                         }
                       });
}

}  // namespace

BsonDocument Machine::to_bson_document() const {
  BsonDocument doc;
  codec::append(doc.get(), "_id", id);
  codec::append(doc.get(), "machine_id", std::string_view(machine_id));
  codec::append(doc.get(), "certificate", std::string_view(certificate));
  codec::append(doc.get(), "user_id", std::string_view(user_id));
  codec::append(doc.get(), "last_seen", last_seen);
  return doc;
}

DecodeResult<Machine> Machine::from_bson_document(const bson_t& doc, RepeatedKeys keys) {
  return machine_decode({&doc, nullptr}, keys);
}

DecodeResult<Machine> Machine::from_bson_value(const bson_iter_t& value, RepeatedKeys keys) {
  return machine_decode({nullptr, &value}, keys);
}

OrvoId OrvoId::create(std::string identity, std::string token, std::optional<std::string> user_id) {
  return OrvoId{ObjectId::generate(), std::move(identity), std::move(token), std::move(user_id), now_datetime()};
}

BsonDocument OrvoId::to_bson_document() const {
  BsonDocument doc;
  codec::append_or_null(doc.get(), "_id", id);
  codec::append(doc.get(), "identity", std::string_view(identity));
  codec::append(doc.get(), "token", std::string_view(token));
  codec::append(doc.get(), "user_id", user_id);
  codec::append(doc.get(), "_last_seen", last_seen);
  return doc;
}

DecodeResult<OrvoId> OrvoId::from_bson_document(const bson_t& doc, RepeatedKeys keys) {
  return machine_decode_orvo_id({&doc, nullptr}, keys);
}

DecodeResult<OrvoId> OrvoId::from_bson_value(const bson_iter_t& value, RepeatedKeys keys) {
  return machine_decode_orvo_id({nullptr, &value}, keys);
}

}  // namespace kiv_server::model
