/*
 * Reads configuration JSON into a Config and hands back the part wanted from a file. A table of
 * member names and a switch over the index in that table describe the record once; the three
 * readers share both through cfg_read_config_form and differ only in the json function they pass
 * to it. read_config_file_members sits on top: it reads a whole text as a Config, moves some of
 * its members into a FileMembers and drops the rest.
 */
#include "config/config_file.hpp"

#include "config/readers.hpp"
#include "json/record.hpp"
#include "json/values.hpp"

namespace kiv_server::config {
namespace {

using json::Field;
using json::Result;
using json::store;
using json::Unexpected;

// An entry's position is the index that cfg_read_config_member switches on, so entries and cases
// must change together. The flag is true for exactly those members whose field in Config is not
// optional. log_level, xirsys_url and twilio_url have no entry.
constexpr Field kConfigFields[] = {
    {"api_key", false},         {"mode", true},           {"audit_trails", true},
    {"db_url", true},           {"log_config", false},    {"cert_path", false},
    {"pkey_path", false},       {"twilio_ident", false},  {"twilio_secret", false},
    {"xirsys_id", false},       {"xirsys_secret", false}, {"orvo_client_id", false},
    {"varnu_url", false},       {"varnu_api_key", false}, {"varnu_realm", false},
    {"keen_project_id", false}, {"keen_api_key", false},  {"keen_update_interval", false},
    {"keys", true},             {"login_required", true}, {"ryl_relay", true},
    {"kiv_router", true},       {"morsk", true},          {"ldap", true},
};
// Stops the build when an entry is added or removed, as a reminder to adjust the switch below.
// Swapping two entries goes unnoticed.
static_assert(std::size(kConfigFields) == 24);
constexpr json::RecordShape kConfigShape{"Config", kConfigFields};

Result<void> cfg_read_config_member(json::Reader& reader, Config& out, std::size_t i) {
  switch (i) {
    case 0: return store(out.api_key, json::read_optional_string(reader));
    case 1: return store(out.mode, read_startup_mode(reader));
    case 2: return store(out.audit_trails, json::read_bool(reader));
    case 3: return store(out.db_url, json::read_string(reader));
    case 4: return store(out.log_config, json::read_optional_string(reader));
    case 5: return store(out.cert_path, json::read_optional_string(reader));
    case 6: return store(out.pkey_path, json::read_optional_string(reader));
    case 7: return store(out.twilio_ident, json::read_optional_string(reader));
    case 8: return store(out.twilio_secret, json::read_optional_string(reader));
    case 9: return store(out.xirsys_id, json::read_optional_string(reader));
    case 10: return store(out.xirsys_secret, json::read_optional_string(reader));
    case 11: return store(out.orvo_client_id, json::read_optional_string(reader));
    case 12: return store(out.varnu_url, json::read_optional_string(reader));
    case 13: return store(out.varnu_api_key, json::read_optional_string(reader));
    case 14: return store(out.varnu_realm, json::read_optional_string(reader));
    case 15: return store(out.keen_project_id, json::read_optional_string(reader));
    case 16: return store(out.keen_api_key, json::read_optional_string(reader));
    case 17: return store(out.keen_update_interval, read_optional_duration(reader));
    case 18: return store(out.keys, read_keys_setting(reader));
    case 19: return store(out.login_required, json::read_bool(reader));
    case 20: return store(out.ryl_relay, read_ryl_relay_setting(reader));
    case 21: return store(out.kiv_router, read_kiv_router_setting(reader));
    case 22: return store(out.morsk, read_morsk_setting(reader));
    // Index 23, ldap. An entry appended to the table would land here too and be read as ldap until
    // it gets its own case.
    default: return store(out.ldap, read_ldap_setting(reader));
  }
}

template <class ReadForm>
Result<Config> cfg_read_config_form(json::Reader& reader, ReadForm read_form) {
  // Filled in place through the lambda's reference. When reading fails, the partly filled record
  // is dropped and only the error is returned.
  Config config;
  auto r = read_form(reader, kConfigShape, [&](std::size_t i) { return cfg_read_config_member(reader, config, i); });
  if (!r) return Unexpected(std::move(r).error());
  // The table has no log_level member, so the level does not depend on the text that was read.
  config.log_level = spdlog::level::info;
  return config;
}

}  // namespace

Result<Config> read_config_object(json::Reader& reader) {
  return cfg_read_config_form(reader, json::read_record_members);
}

Result<Config> read_config_array(json::Reader& reader) {
  return cfg_read_config_form(reader, json::read_record_elements);
}

Result<Config> read_config(json::Reader& reader) { return cfg_read_config_form(reader, json::read_record); }

Result<Config> read_config_text(std::string_view text) {
  return json::read_document(text, [](json::Reader& reader) { return read_config(reader); });
}

// The whole text goes through read_config_text first, so a member that can't be read fails the
// call even if it is not handed back, as with db_url.
Result<FileMembers> read_config_file_members(std::string_view text) {
  auto config = read_config_text(text);
  if (!config) return Unexpected(std::move(config).error());
  // Designated initializers must follow the declaration order of FileMembers. The strings are
  // moved out of the local config, so it must not be read after this.
  return FileMembers{
      .mode = config->mode,
      .cert_path = std::move(config->cert_path),
      .pkey_path = std::move(config->pkey_path),
      .twilio_ident = std::move(config->twilio_ident),
      .twilio_secret = std::move(config->twilio_secret),
      .keen_project_id = std::move(config->keen_project_id),
      .keen_api_key = std::move(config->keen_api_key),
      .keen_update_interval = config->keen_update_interval,
  };
}

}  // namespace kiv_server::config
