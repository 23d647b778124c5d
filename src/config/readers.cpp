/*
 * Turns JSON text into the configuration's setting types. Each record type has a table of its
 * member names and a reader whose callback maps a member's index to a field; the shared
 * read_record template runs the two together and returns either the filled record or the first
 * error. Enumerations go through read_variant, which yields an index into a list of names. Readers
 * nest, as the LDAP record calls the server type and duration readers, and they all advance the
 * same Reader, so values are consumed in document order.
 */
#include "config/readers.hpp"

#include <cstdint>
#include <span>
#include <string_view>

#include <fmt/format.h>

#include "json/record.hpp"
#include "json/values.hpp"

namespace kiv_server::config {
namespace {

using json::Field;
using json::Result;
using json::store;
using json::Unexpected;

// In these tables the bool is true for members whose field is not optional. A member's position is
// the index its reader's callback receives.
constexpr Field kDurationFields[] = {{"secs", true}, {"nanos", true}};
// An array of fewer than two numbers names the short expectation.
constexpr json::RecordShape kDurationShape{"Duration", kDurationFields, /*skip_unknown=*/false, "struct Duration"};

// Adding or moving an entry shifts the indexes, so the switch in read_ldap_setting must change
// with it; its default branch stands for the last entry.
constexpr Field kLdapFields[] = {{"server_type", true}, {"server_url", false}, {"username", false},
                                 {"password", false},   {"user_group", false}, {"base_dn", false},
                                 {"sync_interval", true}};
constexpr json::RecordShape kLdapShape{"LdapSetting", kLdapFields};

constexpr Field kKeysFields[] = {{"kiv_private_key_file", false},
                                 {"kiv_private_key_data", false},
                                 {"kiv_public_key_file", false},
                                 {"kiv_public_key_data", false}};
constexpr json::RecordShape kKeysShape{"KeysSetting", kKeysFields};

// The key rediscovery interval has no member here, so a record read from JSON keeps that field's
// initial value.
constexpr Field kMorskFields[] = {{"internal_url", false}, {"external_url", false}, {"authentication_key", false}};
constexpr json::RecordShape kMorskShape{"MorskSetting", kMorskFields};

constexpr Field kRylFields[] = {{"api_key", false}, {"required", true}, {"tcp_url", true}, {"http_url", true}};
constexpr json::RecordShape kRylShape{"RylRelaySetting", kRylFields};

constexpr Field kRouterFields[] = {{"listener_url", true},    {"external_url", true}, {"redis_host", false},
                                   {"redis_password", false}, {"nats_host", false},   {"nats_username", false},
                                   {"nats_password", false}};
constexpr json::RecordShape kRouterShape{"KivRouterSetting", kRouterFields};

}  // namespace

namespace readers_detail {

// Reads an enumeration value in its string or one-member-object form and
// returns the index of its name.
Result<std::size_t> read_variant(json::Reader& reader, std::span<const std::string_view> names) {
  // Anything that does not open an object is read as a plain name, so "Cloud" and {"Cloud": null}
  // give the same index.
  if (reader.peek() != '{') return json::read_variant_name(reader, names);
  if (auto open = reader.begin_object("variant identifier"); !open) return Unexpected(std::move(open).error());
  auto name = reader.next_member();
  if (!name) return Unexpected(std::move(name).error());
  // An object that closes at once yields no name; this must be tested before **name is used below.
  if (!*name) return Unexpected(reader.invalid_value("empty object", "variant identifier"));
  // A linear search that leaves index at names.size() when nothing matches, which the next test
  // turns into an error listing the names.
  std::size_t index = 0;
  while (index < names.size() && names[index] != **name) ++index;
  if (index == names.size()) return Unexpected(reader.unknown_variant(**name, names));
  // These variants carry no data, so null is the only value accepted after the name.
  auto null = reader.read_null();
  if (!null) return Unexpected(std::move(null).error());
  if (!*null) return Unexpected(reader.invalid_type("unit"));
  // Only one member is read, so the closing brace has to come next.
  if (auto close = reader.end_object(); !close) return Unexpected(std::move(close).error());
  return index;
}

// Reads one record of `shape`; `read_field(i)` reads field i into `record`.
template <class T, class F>
Result<T> read_record(json::Reader& reader, const json::RecordShape& shape, F&& read_field) {
  // Starts from the type's own defaults, so members that are left out keep them. The record is
  // local, and a failure part way returns only the error, never a half-filled record.
  T record{};
  auto r = json::read_record(reader, shape, [&](std::size_t i) { return read_field(record, i); });
  if (!r) return Unexpected(std::move(r).error());
  return record;
}

}  // namespace readers_detail

// Accepts nanoseconds of a whole second or more and carries them over: secs 1 with nanos
// 2,500,000,000 gives a carry of 2 and ends as 3 seconds and 500,000,000 nanoseconds. Zero and
// very long spans pass, since the limits for timers belong to check_interval.
Result<Duration> read_duration(json::Reader& reader) {
  auto d =
      readers_detail::read_record<Duration>(reader, kDurationShape, [&](Duration& out, std::size_t i) -> Result<void> {
        if (i == 0) return store(out.secs, reader.read_integer<std::uint64_t>("u64"));
        return store(out.nanos, reader.read_integer<std::uint32_t>("u32"));
      });
  if (!d) return d;
  const std::uint64_t carry = d->nanos / Duration::kNanosPerSec;
  // Tested before the addition, which would otherwise wrap to a tiny span. The carry is at most 4,
  // because nanos is a 32-bit number, so the subtraction cannot go below zero.
  if (d->secs > UINT64_MAX - carry) {
    return Unexpected(reader.invalid_value("seconds overflow", "a duration of at most 18446744073709551615 seconds"));
  }
  d->secs += carry;
  d->nanos %= Duration::kNanosPerSec;
  return d;
}

// A value that is present goes through the same carry and overflow check as a required duration.
Result<std::optional<Duration>> read_optional_duration(json::Reader& reader) {
  return json::read_optional(reader, [](json::Reader& r) { return read_duration(r); });
}

// Stricter than the command line and environment, where an unknown name becomes None: here it is
// an error.
Result<LdapServerType> read_ldap_server_type(json::Reader& reader) {
  static constexpr std::string_view kNames[] = {"ActiveDirectory", "JumpCloud", "None"};
  // Must stay in the same order as kNames, because the index found there picks the value here:
  // "JumpCloud" is index 1 in both.
  static constexpr LdapServerType kValues[] = {LdapServerType::ActiveDirectory, LdapServerType::JumpCloud,
                                               LdapServerType::None};
  auto i = readers_detail::read_variant(reader, kNames);
  if (!i) return Unexpected(std::move(i).error());
  return kValues[*i];
}

Result<StartupMode> read_startup_mode(json::Reader& reader) {
  // The spelling differs from the command line, where the mode is written "onprem".
  static constexpr std::string_view kNames[] = {"OnPrem", "Cloud"};
  static constexpr StartupMode kValues[] = {StartupMode::OnPrem, StartupMode::Cloud};
  auto i = readers_detail::read_variant(reader, kNames);
  if (!i) return Unexpected(std::move(i).error());
  return kValues[*i];
}

Result<LdapSetting> read_ldap_setting(json::Reader& reader) {
  return readers_detail::read_record<LdapSetting>(
      reader, kLdapShape, [&](LdapSetting& out, std::size_t i) -> Result<void> {
        switch (i) {
          case 0: return store(out.server_type, read_ldap_server_type(reader));
          case 1: return store(out.server_url, json::read_optional_string(reader));
          case 2: return store(out.username, json::read_optional_string(reader));
          case 3: return store(out.password, json::read_optional_string(reader));
          case 4: return store(out.user_group, json::read_optional_string(reader));
          case 5: return store(out.base_dn, json::read_optional_string(reader));
          // Index 6, the sync interval, is an object or array of seconds and nanoseconds here, not
          // a count of minutes: half an hour is secs 1800, nanos 0.
          default: return store(out.sync_interval, read_duration(reader));
        }
      });
}

Result<KeysSetting> read_keys_setting(json::Reader& reader) {
  return readers_detail::read_record<KeysSetting>(
      reader, kKeysShape, [&](KeysSetting& out, std::size_t i) -> Result<void> {
        // File and data members alternate, so paths belong to the even indexes and strings to the
        // odd ones.
        switch (i) {
          case 0: return store(out.kiv_private_key_file, json::read_optional_path(reader));
          case 1: return store(out.kiv_private_key_data, json::read_optional_string(reader));
          case 2: return store(out.kiv_public_key_file, json::read_optional_path(reader));
          default: return store(out.kiv_public_key_data, json::read_optional_string(reader));
        }
      });
}

Result<MorskSetting> read_morsk_setting(json::Reader& reader) {
  return readers_detail::read_record<MorskSetting>(
      reader, kMorskShape, [&](MorskSetting& out, std::size_t i) -> Result<void> {
        // An absent URL stays absent: the fallback from one general URL to both exists only for
        // the command line and environment.
        switch (i) {
          case 0: return store(out.internal_url, json::read_optional_string(reader));
          case 1: return store(out.external_url, json::read_optional_string(reader));
          default: return store(out.authentication_key, json::read_optional_string(reader));
        }
      });
}

Result<RylRelaySetting> read_ryl_relay_setting(json::Reader& reader) {
  return readers_detail::read_record<RylRelaySetting>(
      reader, kRylShape, [&](RylRelaySetting& out, std::size_t i) -> Result<void> {
        switch (i) {
          case 0: return store(out.api_key, json::read_optional_string(reader));
          // The bool and the two URLs below use the plain readers because their fields cannot be
          // empty optionals.
          case 1: return store(out.required, json::read_bool(reader));
          case 2: return store(out.tcp_url, json::read_string(reader));
          default: return store(out.http_url, json::read_string(reader));
        }
      });
}

Result<KivRouterSetting> read_kiv_router_setting(json::Reader& reader) {
  return readers_detail::read_record<KivRouterSetting>(
      reader, kRouterShape, [&](KivRouterSetting& out, std::size_t i) -> Result<void> {
        // The first two indexes are the required URLs; the remaining five are optional strings,
        // ending with the NATS password in the default branch.
        switch (i) {
          case 0: return store(out.listener_url, json::read_string(reader));
          case 1: return store(out.external_url, json::read_string(reader));
          case 2: return store(out.redis_host, json::read_optional_string(reader));
          case 3: return store(out.redis_password, json::read_optional_string(reader));
          case 4: return store(out.nats_host, json::read_optional_string(reader));
          case 5: return store(out.nats_username, json::read_optional_string(reader));
          default: return store(out.nats_password, json::read_optional_string(reader));
        }
      });
}

}  // namespace kiv_server::config
