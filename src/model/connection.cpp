/*
 * Builds the record of a registering peer from loose arguments. conn_kind turns the two optional
 * kind texts into enum values by comparing them with the EnumTexts tables, and create fills in the
 * rest, deriving both connected and state from whether a tev id was given.
 */
#include "model/connection.hpp"

#include "base/ascii.hpp"

namespace kiv_server::model {
namespace {

template <TextEnum E>
std::optional<E> conn_kind(const std::optional<std::string>& text, std::initializer_list<E> allowed) {
  if (!text) return std::nullopt;
  const std::string lower = base::ascii_lower(*text);
  for (E kind : allowed) {
    // Both sides are lowered because the EnumTexts entries are upper case: "Mobile" and "MOBILE"
    // both become "mobile" and match.
    if (base::ascii_lower(enum_text(kind)) == lower) return kind;
  }
  return std::nullopt;
}

}  // namespace

Connection Connection::create(std::string connection_id, std::string machine_name, std::string user_agent,
                              std::optional<std::string> user_id, std::optional<std::string> kiv_id,
                              std::optional<std::uint64_t> tev_id, std::optional<std::string> client_type,
                              std::optional<std::string> server_type, std::optional<std::int32_t> kiv_version) {
  Connection c;
  // Only listed values can match, so a new ClientType value has to be added here as well as to
  // EnumTexts.
  c.client_type = conn_kind(client_type, {ClientType::None, ClientType::Desktop, ClientType::Mobile});
  c.server_type = conn_kind(server_type, {ServerType::None, ServerType::Unattended, ServerType::Standalone});
  c.id = ObjectId::generate();
  c.connection_id = std::move(connection_id);
  c.machine_name = std::move(machine_name);
  c.user_agent = std::move(user_agent);
  c.user_id = std::move(user_id);
  c.kiv_id = std::move(kiv_id);
  if (tev_id) c.tev_id = static_cast<std::int64_t>(*tev_id);
  c.connected = tev_id.has_value();
  c.state = tev_id ? ConnectionState::Online : ConnectionState::Offline;
  c.kiv_version = kiv_version.value_or(1);
  c.last_seen = now_datetime();
  return c;
}

}  // namespace kiv_server::model
