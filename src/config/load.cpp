/*
 * Builds the configuration in layers on one Config: command line, then configuration file, then
 * environment, then a last default and the interval check. load_process_config strips the program
 * name, runs load_config and does the printing and exiting; load_config runs the load_detail steps
 * in their fixed order. The steps share a LoadOutput, which gathers the text about the file for
 * standard output and the records for the later log. A number that does not parse leaves a record
 * and loading goes on, while an unusable listener URL or interval throws FatalStop.
 */
#include "config/load.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <iostream>
#include <limits>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/log.hpp"
#include "base/quoted.hpp"
#include "base/read_file.hpp"
#include "base/utf8.hpp"
#include "config/cli.hpp"
#include "config/config_file.hpp"
#include "config/fatal_stop.hpp"
#include "config/url.hpp"

namespace kiv_server::config {
namespace load_detail {

// Used when --ldap-sync-interval does not parse; the "30" that stands in for a missing option in
// from_command_line, and the message there, must change together with it.
constexpr std::uint64_t kDefaultSyncMinutes = 30;
constexpr std::uint64_t kDefaultKeenMillis = 15'000;

// Matches exactly and in lower case: "TRUE", "1" and "yes" all give nothing, which the caller
// reports as unread.
std::optional<bool> parse_bool(std::string_view text) {
  if (text == "true") return true;
  if (text == "false") return false;
  return std::nullopt;
}

// Unknown text and a literal "None" give the same result, so a caller that wants to warn about a
// misspelling has to compare the text itself, as take_from_env does.
LdapServerType parse_server_type(std::string_view text) {
  if (text == "ActiveDirectory") return LdapServerType::ActiveDirectory;
  if (text == "JumpCloud") return LdapServerType::JumpCloud;
  return LdapServerType::None;
}

// Unknown names fall back to info without a record.
spdlog::level::level_enum parse_level(std::string_view text) {
  if (text == "off") return spdlog::level::off;
  if (text == "error") return spdlog::level::err;
  if (text == "warn") return spdlog::level::warn;
  if (text == "debug") return spdlog::level::debug;
  if (text == "trace") return spdlog::level::trace;
  return spdlog::level::info;
}

// Values of a several-value option, one per field; absent when the option is.
std::optional<std::string> nth(const std::optional<std::vector<std::string>>& v, size_t i) {
  // An option given with too few values also ends here: index 1 of a one-element list is absent,
  // not an error.
  if (!v || i >= v->size()) return std::nullopt;
  return (*v)[i];
}

std::optional<std::filesystem::path> as_path(std::optional<std::string> s) {
  if (!s) return std::nullopt;
  return std::filesystem::path(*s);
}

void warn(LoadOutput& printed, std::string text) { printed.records.push_back({spdlog::level::warn, std::move(text)}); }

// Step 2: the configuration as the command line and the defaults make it.
Config from_command_line(const CommandLine& cl, LoadOutput& printed) {
  // Each field left empty here stays open for the file and the environment, so defaults that must
  // yield to them are not filled in at this step.
  Config c;
  c.api_key = cl.value("api-key");
  // Any value other than the exact text "onprem", or no value, means Cloud.
  c.mode = cl.value("mode") == "onprem" ? StartupMode::OnPrem : StartupMode::Cloud;
  // On-prem mode turns this on without the flag, but AUDIT_TRAILS=false in the environment is
  // applied later and still wins.
  c.audit_trails = cl.flag("audit-trails") || c.mode == StartupMode::OnPrem;
  c.log_level = parse_level(cl.value("log-level").value_or("info"));
  c.db_url = cl.value("db_url").value_or("");
  c.log_config = cl.value("log-config");
  auto cert = cl.values("certificate");
  c.cert_path = nth(cert, 0);
  c.pkey_path = nth(cert, 1);
  auto twilio = cl.values("twilio");
  c.twilio_ident = nth(twilio, 0);
  c.twilio_secret = nth(twilio, 1);
  auto xirsys = cl.values("xirsys");
  c.xirsys_id = nth(xirsys, 0);
  c.xirsys_secret = nth(xirsys, 1);
  c.orvo_client_id = cl.value("orvo-client-id");
  c.varnu_url = cl.value("varnu-url");
  c.varnu_api_key = cl.value("varnu-api-key");
  c.varnu_realm = cl.value("varnu-realm");
  auto keen = cl.values("keen");
  c.keen_project_id = nth(keen, 0);
  c.keen_api_key = nth(keen, 1);
  if (auto ms = cl.value("keen-update-interval")) {
    if (auto n = parse_number(*ms)) {
      // For example 1500 becomes 1 second and 500,000,000 nanoseconds.
      c.keen_update_interval = Duration::from_millis(*n);
    } else {
      // The field stays empty, so the file, KEEN_UPDATE_INTERVAL or the built-in default can still
      // supply the interval.
      warn(printed, fmt::format("Invalid parameter keen-update-interval ({}): not a whole number of milliseconds, "
                                "not used",
                                base::printable(*ms)));
    }
  }
  auto keys = cl.values("key-pair");
  c.keys.kiv_private_key_file = as_path(nth(keys, 0));
  c.keys.kiv_public_key_file = as_path(nth(keys, 1));
  c.login_required = cl.flag("login-required");

  c.ryl_relay.api_key = cl.value("ryl-api-key");
  c.ryl_relay.required = cl.flag("ryl-relay-required") || c.mode == StartupMode::OnPrem;
  c.ryl_relay.tcp_url = std::string(kDefaultRelayTcpUrl);
  c.ryl_relay.http_url = std::string(kDefaultRelayHttpUrl);

  c.kiv_router.listener_url = cl.value("kiv-router-listener-url").value_or("");
  c.kiv_router.external_url = cl.value("kiv-router-external-url").value_or("");
  auto redis = cl.values("redis");
  c.kiv_router.redis_host = nth(redis, 0);
  c.kiv_router.redis_password = nth(redis, 1);
  auto nats = cl.values("nats");
  c.kiv_router.nats_host = nth(nats, 0);
  c.kiv_router.nats_username = nth(nats, 1);
  c.kiv_router.nats_password = nth(nats, 2);

  auto morsk = cl.value("morsk-url");
  c.morsk.internal_url = cl.value("morsk-internal-url");
  // The specific options win over --morsk-url, which only fills whichever of the two URLs was not
  // given.
  if (!c.morsk.internal_url) c.morsk.internal_url = morsk;
  c.morsk.external_url = cl.value("morsk-external-url");
  if (!c.morsk.external_url) c.morsk.external_url = morsk;
  c.morsk.authentication_key = cl.value("morsk-authentication-key");

  c.ldap.server_type = parse_server_type(cl.value("ldap-server-type").value_or("None"));
  c.ldap.server_url = cl.value("ldap-server-url");
  auto cred = cl.values("ldap-credential");
  c.ldap.username = nth(cred, 0);
  c.ldap.password = nth(cred, 1);
  c.ldap.user_group = cl.value("ldap-user-group");
  c.ldap.base_dn = cl.value("ldap-base-dn");
  auto sync = cl.value("ldap-sync-interval").value_or("30");
  if (auto n = parse_number(sync)) {
    // A count of minutes too large for seconds saturates in from_minutes instead of wrapping to a
    // short interval, and the range check at the end of load_config sees it as too long.
    c.ldap.sync_interval = Duration::from_minutes(*n);
  } else {
    c.ldap.sync_interval = Duration::from_minutes(kDefaultSyncMinutes);
    // This record is an error rather than a warning, and unlike the Keen interval the field gets
    // its default at once.
    printed.records.push_back(
        {spdlog::level::err,
         fmt::format("Invalid parameter ldap-sync-interval ({}). Default value (30 minutes) will be used.", sync)});
  }
  return c;
}

// Step 4: the members taken from a parsed configuration file.
void take_from_file(Config& c, FileMembers&& file) {
  // The file can turn Cloud into OnPrem, but it cannot undo onprem from the command line.
  if (c.mode != StartupMode::OnPrem) c.mode = file.mode;
  // Fills only absent fields, so here the command line beats the file. An option given as an empty
  // string counts as present and keeps the file's value out.
  auto take = [](auto& field, auto& from) {
    if (!field) field = std::move(from);
  };
  take(c.cert_path, file.cert_path);
  take(c.pkey_path, file.pkey_path);
  take(c.twilio_ident, file.twilio_ident);
  take(c.twilio_secret, file.twilio_secret);
  take(c.keen_project_id, file.keen_project_id);
  take(c.keen_api_key, file.keen_api_key);
  take(c.keen_update_interval, file.keen_update_interval);
}

// Step 5: every variable that is set overrides its field; one whose value
// does not read leaves the field as it was, with a warning that names it.
void take_from_env(Config& c, const EnvLookup& env, LoadOutput& printed) {
  // The record quotes the rejected value, so this helper suits only settings that are not secret;
  // keys and passwords go through text, which has no failing case.
  const auto unread = [&](const char* name, const std::string& value, std::string_view wanted) {
    warn(printed, fmt::format("{}={} is not {}: not used", name, base::quoted(base::printable(value)), wanted));
  };
  // A variable set to the empty string is still set: it replaces an earlier value with an empty
  // one rather than leaving the field alone.
  auto text = [&](const char* name, std::optional<std::string>& field) {
    if (auto v = env(name)) field = std::move(*v);
  };
  auto plain = [&](const char* name, std::string& field) {
    if (auto v = env(name)) field = std::move(*v);
  };
  // The field is written only after a successful parse, so AUDIT_TRAILS=1 keeps the earlier
  // setting and adds a warning.
  auto flag = [&](const char* name, bool& field) {
    if (auto v = env(name)) {
      if (auto b = parse_bool(*v)) {
        field = *b;
      } else {
        unread(name, *v, "true or false");
      }
    }
  };
  auto path = [&](const char* name, std::optional<std::filesystem::path>& field) {
    if (auto v = env(name)) field = std::filesystem::path(*v);
  };
  text("KIV_API_KEY", c.api_key);
  plain("KIV_ROUTER_LISTENER_URL", c.kiv_router.listener_url);
  plain("KIV_ROUTER_EXTERNAL_URL", c.kiv_router.external_url);
  text("TWILIO_IDENT", c.twilio_ident);
  text("TWILIO_SECRET", c.twilio_secret);
  text("XIRSYS_ID", c.xirsys_id);
  text("XIRSYS_SECRET", c.xirsys_secret);
  text("XIRSYS_URL", c.xirsys_url);
  text("TWILIO_URL", c.twilio_url);
  text("REDIS_HOST", c.kiv_router.redis_host);
  text("REDIS_PASSWORD", c.kiv_router.redis_password);
  text("NATS_HOST", c.kiv_router.nats_host);
  text("NATS_USERNAME", c.kiv_router.nats_username);
  text("NATS_PASSWORD", c.kiv_router.nats_password);
  // Must come before the two specific variables, which then override one URL each. The value is
  // copied into the first field and moved into the second, so swapping the copy and the move would
  // lose it.
  if (auto v = env("MORSK_URL")) {
    c.morsk.internal_url = *v;
    c.morsk.external_url = std::move(*v);
  }
  text("MORSK_INTERNAL_URL", c.morsk.internal_url);
  text("MORSK_EXTERNAL_URL", c.morsk.external_url);
  text("MORSK_AUTHENTICATION_KEY", c.morsk.authentication_key);
  if (auto v = env("MORSK_KEY_REDISCOVERY_SECONDS")) {
    auto n = parse_number(*v);
    // The range is tested here so that an oversized value only warns and keeps the old interval.
    // With a limit of 4,611,686,018 seconds, 5000000000 is reported as unread.
    if (n && *n <= kMaxIntervalSecs) {
      c.morsk.key_rediscovery_interval = Duration::from_secs(*n);
    } else {
      unread("MORSK_KEY_REDISCOVERY_SECONDS", *v, "a whole number of seconds within range");
    }
  }
  text("ORVO_CLIENT_ID", c.orvo_client_id);
  text("VARNU_URL", c.varnu_url);
  text("VARNU_REALM", c.varnu_realm);
  text("VARNU_APIKEY", c.varnu_api_key);
  text("KEEN_PROJECT_ID", c.keen_project_id);
  text("KEEN_API_KEY", c.keen_api_key);
  if (auto v = env("KEEN_UPDATE_INTERVAL")) {
    if (auto n = parse_number(*v)) {
      c.keen_update_interval = Duration::from_millis(*n);
    } else {
      unread("KEEN_UPDATE_INTERVAL", *v, "a whole number of milliseconds");
    }
  }
  plain("DB_URL", c.db_url);
  text("RYL_API_KEY", c.ryl_relay.api_key);
  plain("RYL_SERVER_URL", c.ryl_relay.tcp_url);
  plain("RYL_RELAY_URL", c.ryl_relay.http_url);
  flag("RYL_RELAY_REQUIRED", c.ryl_relay.required);
  flag("AUDIT_TRAILS", c.audit_trails);
  flag("KIV_LOGIN_REQUIRED", c.login_required);
  path("KIV_PRIVATE_KEY_FILE", c.keys.kiv_private_key_file);
  text("KIV_PRIVATE_KEY_DATA", c.keys.kiv_private_key_data);
  path("KIV_PUBLIC_KEY_FILE", c.keys.kiv_public_key_file);
  text("KIV_PUBLIC_KEY_DATA", c.keys.kiv_public_key_data);
  text("LDAP_SERVER_URL", c.ldap.server_url);
  if (auto v = env("LDAP_SERVER_TYPE")) {
    // Unlike the other variables, an unknown name does not keep the earlier value: it overwrites a
    // type from the command line with None. The comparison with "None" below keeps a deliberate
    // None from causing a warning.
    c.ldap.server_type = parse_server_type(*v);
    if (c.ldap.server_type == LdapServerType::None && *v != "None") {
      warn(printed,
           fmt::format("LDAP_SERVER_TYPE={} is none of ActiveDirectory, JumpCloud and None: no directory is used",
                       base::quoted(base::printable(*v))));
    }
  }
  text("LDAP_USERNAME", c.ldap.username);
  text("LDAP_PASSWORD", c.ldap.password);
  text("LDAP_USER_GROUP", c.ldap.user_group);
  text("LDAP_BASE_DN", c.ldap.base_dn);
  if (auto v = env("LDAP_SYNC_INTERVAL")) {
    if (auto n = parse_number(*v)) {
      // Minutes, unlike the seconds and milliseconds of the other two intervals: 45 becomes 2700
      // seconds.
      c.ldap.sync_interval = Duration::from_minutes(*n);
    } else {
      unread("LDAP_SYNC_INTERVAL", *v, "a whole number of minutes");
    }
  }
}

// Settings that the finished configuration does not use, named (never with
// their values: passwords are among them).
void warn_unused(const Config& c, const CommandLine& cl, const EnvLookup& env, LoadOutput& printed) {
  // Tests only that the option is present; its value is never used.
  if (cl.value("port")) {
    warn(printed, fmt::format("The option --port has no effect: the router listens on {} (--kiv-router-listener-url)",
                              base::printable(c.kiv_router.listener_url)));
  }
  // Looks at the merged mode, so OnPrem taken from the file counts as well as the option.
  if (c.mode == StartupMode::OnPrem) {
    std::vector<std::string> given;
    // The parser's keys are "redis" and "nats", but the warning shows the options as the user
    // types them.
    if (cl.values("redis")) given.emplace_back("--use-redis");
    if (cl.values("nats")) given.emplace_back("--use-nats");
    for (const char* name : {"REDIS_HOST", "REDIS_PASSWORD", "NATS_HOST", "NATS_USERNAME", "NATS_PASSWORD"}) {
      if (env(name)) given.emplace_back(name);
    }
    if (!given.empty()) {
      warn(printed,
           fmt::format("Mode onprem runs one router with its cache in memory: {} not used", fmt::join(given, ", ")));
    }
  }
}

// Reads the configuration file named on the command line; prints one of the
// three file messages and, for the first two, a line that names the file and
// says what is wrong with it (the member or position and the reason).
std::optional<FileMembers> read_file(const std::string& path, LoadOutput& printed) {
  // Adds the detail line, so each caller prints the fixed message first to keep the two in order.
  const auto why = [&](std::string_view reason) {
    printed.out += fmt::format("Config file {}: {}\n", base::printable(path), reason);
  };
  auto file = base::read_file(path, base::kMaxStartupFileBytes);
  // Only a file that could not be opened takes this path; one that opened but failed while being
  // read goes on to the checks below.
  if (!file.opened) {
    printed.out += fmt::format("{}\n", kFileUnreadable);
    why(file.error.message());
    return std::nullopt;
  }
  // A file past the bound cannot be read to its end: none of it is taken.
  if (file.error == std::errc::file_too_large) {
    printed.out += fmt::format("{}\n", kFileInvalid);
    why(fmt::format("longer than {} bytes", base::kMaxStartupFileBytes));
    return std::nullopt;
  }
  // What was read up to a failure (none from a directory) is parsed; text
  // that is not UTF-8 counts as none.
  std::string text = std::move(file.text);
  // Holds the read failure, if any, until the parse is done: if the text read so far is a complete
  // document, the file is still accepted and this reason is dropped.
  std::string trouble = file.error ? file.error.message() : std::string();
  if (!base::is_utf8(text)) {
    // Clearing the text makes the parse below fail, so this case shares the invalid-file message
    // and needs no exit of its own.
    text.clear();
    trouble = "not UTF-8 text";
  }
  auto parsed = read_config_file_members(text);
  printed.out += fmt::format("{}\n", parsed ? kFileLoaded : kFileInvalid);
  if (!parsed) {
    // A read or encoding failure is the real cause, so it is shown in place of the parser's
    // complaint about the cut-off or emptied text.
    why(trouble.empty() ? parsed.error().display() : trouble);
    return std::nullopt;
  }
  return std::move(*parsed);
}

}  // namespace load_detail

// Returns nothing for a sign other than one leading plus, for blanks, and for values above
// 18446744073709551615. So "+15" gives 15 and "007" gives 7, while "++1", "-1" and "1 " are
// refused.
std::optional<std::uint64_t> parse_number(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // Tested after the sign is removed, so a lone "+" is refused too.
  if (text.empty()) return std::nullopt;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
  }
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // All characters are digits by now, so what remains to be caught here is overflow, which
  // from_chars reports as out of range.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// Rewrites the text into the strict form that parse_uri accepts, parses it, and lets
// router_loopback_url build the result. Each refusal is a FatalStop with the same message and its
// own cause.
std::string derive_external_url(std::string_view listener_url) {
  auto refuse = [](std::string reason) { return FatalStop("Invalid router listener url", std::move(reason)); };
  // Browsers drop surrounding blanks and control characters and every inner
  // tab and line break before parsing.
  std::string text;
  for (char ch : listener_url) {
    if (ch != '\t' && ch != '\n' && ch != '\r') text.push_back(ch);
  }
  // The cast matters where char is signed: without it, bytes from 0x80 up would be negative and
  // count as blanks.
  auto blank = [](char ch) { return static_cast<unsigned char>(ch) <= 0x20; };
  while (!text.empty() && blank(text.back())) text.pop_back();
  text.erase(text.begin(), std::find_if_not(text.begin(), text.end(), blank));

  // The scheme, lower case, when the text starts with one.
  std::string scheme;
  if (auto colon = text.find(':'); colon != std::string::npos && colon > 0 &&
                                   std::isalpha(static_cast<unsigned char>(text[0]))) {
    auto candidate = std::string_view(text).substr(0, colon);
    if (std::all_of(candidate.begin(), candidate.end(), [](char ch) {
          return std::isalnum(static_cast<unsigned char>(ch)) || ch == '+' || ch == '-' || ch == '.';
        })) {
      // Copies the characters, because candidate only points into text, which is rewritten below.
      scheme.assign(candidate);
      scheme = base::ascii_lower(scheme);
    }
  }
  const auto special = special_scheme(scheme);
  if (special) {
    // A special scheme reads backslashes as slashes and takes the authority
    // after any number of slashes ("ws:host", "ws:///host" and "ws://host" agree).
    auto end = text.find_first_of("?#");
    if (end == std::string::npos) end = text.size();
    // Stops at the first "?" or "#", so backslashes in a query or fragment stay as they are.
    std::replace(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(end), '\\', '/');
    if (scheme != "file") {
      auto rest = text.find_first_not_of('/', scheme.size() + 1);
      if (rest == std::string::npos) rest = text.size();
      text = scheme + "://" + text.substr(rest);
    }
  }

  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) throw refuse(parsed.error().message());
  if (special && scheme != "file" && parsed->encoded_host().empty()) throw refuse("empty host");
  if (special && scheme == "file" && parsed->has_port()) throw refuse("invalid host");
  auto url = router_loopback_url(*parsed, ListenerPort::UrlStandard);
  if (!url) throw refuse(std::move(url).error());
  return std::move(*url);
}

// Returns a copy, since the pointer from getenv may stop being valid when the environment changes.
// A variable set to nothing comes back as an empty string, not as absent.
std::optional<std::string> process_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !base::is_utf8(v)) return std::nullopt;
  return std::string(v);
}

// What the steps print or record stays in `printed` even when this throws, so the caller can still
// show it.
base::Result<Config, LoadExit> load_config(std::span<const std::string> args, const EnvLookup& env,
                                           LoadOutput& printed) {
  auto cl = parse_command_line(args);
  if (!cl) return base::Unexpected(LoadExit{cl.error().status, cl.error().out, cl.error().err});

  Config c = load_detail::from_command_line(*cl, printed);
  // Runs before the environment is read, so it derives from the command line's listener URL;
  // moving it below take_from_env would make KIV_ROUTER_LISTENER_URL the source.
  if (c.kiv_router.external_url.empty()) c.kiv_router.external_url = derive_external_url(c.kiv_router.listener_url);
  if (auto path = cl->value("config-file")) {
    // An unreadable or invalid file is not fatal: the configuration goes on without it.
    if (auto file = load_detail::read_file(*path, printed)) load_detail::take_from_file(c, std::move(*file));
  }
  load_detail::take_from_env(c, env, printed);
  // Needs the merged configuration, because it reads the final mode and quotes the final listener
  // URL.
  load_detail::warn_unused(c, *cl, env, printed);
  // Filled in last, because take_from_file takes the file's interval only while the field is
  // empty.
  if (!c.keen_update_interval) c.keen_update_interval = Duration::from_millis(load_detail::kDefaultKeenMillis);
  // An empty key would let an empty bearer token pass as the administrator.
  if (c.api_key && c.api_key->empty()) c.api_key.reset();
  // A zero interval would spin its timer; one past the timer's range would overflow.
  if (auto ok = check_intervals(c); !ok) throw FatalStop(ok.error(), "");
  return c;
}

Config load_process_config(int argc, const char* const* argv, std::vector<LoadRecord>& records) {
  // With argc 0 there is no program name to skip, and the range is empty.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  LoadOutput printed;
  // Lives outside the try block so that the result can be used after it; the optional lets it
  // start out without a value.
  std::optional<base::Result<Config, LoadExit>> result;
  try {
    result.emplace(load_config(args, process_env, printed));
  } catch (const FatalStop&) {
    // The process entry writes the failure itself, so only the file messages are shown here. The
    // records are not handed over on this path.
    std::cout << printed.out << std::flush;  // what was printed before the stop
    throw;
  }
  auto& loaded = *result;
  std::cout << printed.out << std::flush;
  if (!loaded) {
    std::cout << loaded.error().out << std::flush;
    std::cerr << loaded.error().err << std::flush;
    // Ends the process here, so callers receive a Config only from a successful load.
    std::exit(loaded.error().status);
  }
  // Replaces whatever the caller's vector held, and only on success.
  records = std::move(printed.records);
  return std::move(loaded).value();
}

}  // namespace kiv_server::config
