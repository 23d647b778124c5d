#pragma once
// JSON readers of configuration values and records. Each takes the reader
// positioned before one value, skips white space, reads exactly that value and
// leaves the reader right behind it; on refusal it returns the reader's error
// (with the line and column where reading stopped) and keeps nothing. Plain
// values (texts, paths, booleans) are read by json/values.hpp.

#include <optional>

#include "config/duration.hpp"
#include "config/settings.hpp"
#include "json/reader.hpp"

namespace kiv_server::config {

// {"secs": u64, "nanos": u32} in any order (no other member), or [secs, nanos].
// Whole seconds in nanos are carried into secs; a carry past the 64-bit range
// is refused. Expectation "struct Duration".
json::Result<Duration> read_duration(json::Reader& reader);
json::Result<std::optional<Duration>> read_optional_duration(json::Reader& reader);

// An enumeration value: its name as a string ("JumpCloud"), or an object with
// that name as its one member and null as the value ({"JumpCloud": null}).
// Names are case-sensitive; an unknown one is refused listing the names in
// declaration order. A name that is not a string: expectation "variant
// identifier"; a member value other than null: expectation "unit".
json::Result<LdapServerType> read_ldap_server_type(json::Reader& reader);
json::Result<StartupMode> read_startup_mode(json::Reader& reader);

// The settings records, each as an object (members in any order, unknown ones
// skipped, a repeated one refused, the first missing required one refused) or
// as an array of all members in declaration order. Expectations "struct <Name>"
// and "struct <Name> with <N> elements".
json::Result<LdapSetting> read_ldap_setting(json::Reader& reader);
json::Result<KeysSetting> read_keys_setting(json::Reader& reader);
json::Result<MorskSetting> read_morsk_setting(json::Reader& reader);
json::Result<RylRelaySetting> read_ryl_relay_setting(json::Reader& reader);
json::Result<KivRouterSetting> read_kiv_router_setting(json::Reader& reader);

}  // namespace kiv_server::config
