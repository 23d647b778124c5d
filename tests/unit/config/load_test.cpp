/*
 * Drives load_config with command lines, an environment held in a map and config files written to
 * the temporary directory, and compares the whole resulting Config with the defaults plus what the
 * case should change. The cases fix the order of the sources: the environment wins over the
 * command line, the command line over the file, and the file over the defaults, with the mode as
 * an exception. A load can end in three ways, each tested: a Config, a returned refusal of the
 * command line, or a thrown FatalStop for settings the server can't run with. Text for the user
 * and records for the log are collected in a LoadOutput and checked apart. The remaining tests
 * call the helpers for urls, variables and numbers directly.
 */
#include "config/load.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/read_file.hpp"
#include "config/fatal_stop.hpp"

namespace kiv_server::config {
namespace {

using ::testing::HasSubstr;
using Env = std::map<std::string, std::string>;

// What one successful load left behind. printed is text for the user; records are messages kept
// until logging is set up.
struct Loaded {
  Config config;
  std::string printed;
  std::vector<LoadRecord> records;
};

// Runs a load that is expected to succeed. A refused command line fails the test and gives an
// empty Loaded, so the caller's comparisons still run without touching a missing Config. A
// FatalStop isn't caught here, which is why the tests that expect one call load_config themselves.
Loaded load(std::vector<std::string> args, const Env& env = {}) {
  LoadOutput printed;
  auto r = load_config(
      args,
      [&env](const char* name) -> std::optional<std::string> {
        // Only the map is consulted, so variables set on the machine that runs the tests have no
        // influence. A name not in the map gives nullopt, which differs from a variable that is
        // set but empty.
        auto it = env.find(name);
        if (it == env.end()) return std::nullopt;
        return it->second;
      },
      printed);
  EXPECT_TRUE(r) << (r ? "" : r.error().err);
  if (!r) return {};
  return {std::move(*r), printed.out, std::move(printed.records)};
}

// What no options, no file and no variables give.
Config defaults() {
  // Fields not named here, such as morsk.key_rediscovery_interval, are expected to keep the
  // initial value that Config itself gives them.
  Config c;
  c.mode = StartupMode::Cloud;
  c.log_level = spdlog::level::info;
  c.db_url = "mongodb://localhost:27017";
  c.keen_update_interval = Duration::from_secs(15);
  c.ryl_relay.tcp_url = std::string(kDefaultRelayTcpUrl);
  c.ryl_relay.http_url = std::string(kDefaultRelayHttpUrl);
  c.kiv_router.listener_url = "ws://0.0.0.0:4491";
  c.kiv_router.external_url = "ws://127.0.0.1:4491";
  c.ldap.server_type = LdapServerType::None;
  // 30 minutes. The option and the variable for this interval count in minutes, those for the keen
  // interval in milliseconds.
  c.ldap.sync_interval = Duration::from_secs(1800);
  return c;
}

TEST(ConfigLoad, NothingGivenYieldsTheDefaultsAndPrintsNothing) {
  auto l = load({});
  EXPECT_EQ(l.config, defaults());
  EXPECT_EQ(l.printed, "");
  // The two relay urls are constants of their own; these checks keep them in step with the host
  // they are built on.
  EXPECT_EQ(kDefaultRelayTcpUrl, std::string(kDefaultRelayHost) + ":8080");
  EXPECT_EQ(kDefaultRelayHttpUrl, "https://" + std::string(kDefaultRelayHost));
}

// Each case: the sources, and how the result differs from the defaults.
struct SourceCase {
  std::string_view name;
  std::vector<std::string> args;
  Env env;
  // Applied to a fresh copy of the defaults. A case names only the fields that should change, and
  // so also states that the others must not; an empty function means that the input has no effect
  // on the Config.
  std::function<void(Config&)> want;
};

// The options come first, then the variables, often with an option for the same field to show
// which wins. Values that can't be used leave the field as the weaker source set it: "1.5" for the
// keen interval leaves the default of 15 s. The value "-5" is joined to its option by an equals
// sign because it starts with a dash and could otherwise be taken for an option.
const SourceCase kSources[] = {
    // Options.
    {"api-key", {"--api-key", "k"}, {}, [](Config& c) { c.api_key = "k"; }},
    {"mode onprem forces audit and relay", {"-m", "onprem"}, {},
     [](Config& c) {
       // The command-line mode brings two flags with it. The mode from a file doesn't, as the file
       // tests below show, and AUDIT_TRAILS can switch the first one off again.
       c.mode = StartupMode::OnPrem;
       c.audit_trails = true;
       c.ryl_relay.required = true;
     }},
    {"audit flag", {"-a"}, {}, [](Config& c) { c.audit_trails = true; }},
    {"login-required", {"--login-required"}, {}, [](Config& c) { c.login_required = true; }},
    {"level", {"-l", "trace"}, {}, [](Config& c) { c.log_level = spdlog::level::trace; }},
    {"level off", {"--level", "off"}, {}, [](Config& c) { c.log_level = spdlog::level::off; }},
    {"db_url", {"--db_url", "mongodb://db:1"}, {}, [](Config& c) { c.db_url = "mongodb://db:1"; }},
    {"log-config", {"--log-config", "log.yaml"}, {}, [](Config& c) { c.log_config = "log.yaml"; }},
    {"certificate", {"--certificate", "c.pem", "k.pem"}, {},
     [](Config& c) {
       // One option with two values: the certificate first, then its key. Swapping them on the
       // command line would swap the fields.
       c.cert_path = "c.pem";
       c.pkey_path = "k.pem";
     }},
    {"twilio", {"--use-twilio", "sid", "tok"}, {},
     [](Config& c) {
       c.twilio_ident = "sid";
       c.twilio_secret = "tok";
     }},
    {"xirsys", {"--use-xirsys", "id", "sec"}, {},
     [](Config& c) {
       c.xirsys_id = "id";
       c.xirsys_secret = "sec";
     }},
    {"orvo and varnu", {"--orvo-client-id", "o", "--varnu-url", "https://v", "--varnu-api-key", "vk", "--varnu-realm", "r"},
     {},
     [](Config& c) {
       c.orvo_client_id = "o";
       c.varnu_url = "https://v";
       c.varnu_api_key = "vk";
       c.varnu_realm = "r";
     }},
    {"keen", {"--keen", "p", "k"}, {},
     [](Config& c) {
       c.keen_project_id = "p";
       c.keen_api_key = "k";
     }},
    {"keen interval in ms", {"--keen-update-interval", "1500"}, {},
     [](Config& c) { c.keen_update_interval = Duration{1, 500'000'000}; }},
    {"keen interval with plus sign", {"--keen-update-interval", "+1500"}, {},
     [](Config& c) { c.keen_update_interval = Duration{1, 500'000'000}; }},
    {"keen interval with a fraction is passed over", {"--keen-update-interval", "1.5"}, {}, [](Config&) {}},
    {"keen interval with a minus sign is passed over", {"--keen-update-interval=-5"}, {}, [](Config&) {}},
    {"key-pair", {"--key-pair", "priv.pem", "pub.pem"}, {},
     [](Config& c) {
       // The pair gives file names only; the fields for key data stay absent and are reached
       // through variables.
       c.keys.kiv_private_key_file = "priv.pem";
       c.keys.kiv_public_key_file = "pub.pem";
     }},
    {"ryl", {"--ryl-api-key", "rk", "--ryl-relay-required"}, {},
     [](Config& c) {
       c.ryl_relay.api_key = "rk";
       c.ryl_relay.required = true;
     }},
    {"tcp listener", {"--kiv-router-listener-url", "tcp://0.0.0.0:5000"}, {},
     [](Config& c) {
       // An external url that isn't given follows the listener: scheme and port are kept, and the
       // host becomes 127.0.0.1.
       c.kiv_router.listener_url = "tcp://0.0.0.0:5000";
       c.kiv_router.external_url = "tcp://127.0.0.1:5000";
     }},
    {"wss listener on its default port", {"--kiv-router-listener-url", "wss://0.0.0.0:443"}, {},
     [](Config& c) {
       // 443 is the default port of wss and counts as no port, so the derived url gets 4491. The
       // listener url itself keeps its text.
       c.kiv_router.listener_url = "wss://0.0.0.0:443";
       c.kiv_router.external_url = "wss://127.0.0.1:4491";
     }},
    {"listener without port, upper-case scheme", {"--kiv-router-listener-url", "WS://0.0.0.0"}, {},
     [](Config& c) {
       // The listener is stored as it was typed, while the derived url has the scheme in lower
       // case.
       c.kiv_router.listener_url = "WS://0.0.0.0";
       c.kiv_router.external_url = "ws://127.0.0.1:4491";
     }},
    {"external url", {"--kiv-router-external-url", "wss://kiv.example:443/rpc"}, {},
     [](Config& c) { c.kiv_router.external_url = "wss://kiv.example:443/rpc"; }},
    {"redis with empty password and nats", {"--use-redis", "r:6379", "", "--use-nats", "n:4222", "nu", "np"}, {},
     [](Config& c) {
       c.kiv_router.redis_host = "r:6379";
       // An empty password is kept as a value that was set, not turned into an absent one.
       c.kiv_router.redis_password = "";
       c.kiv_router.nats_host = "n:4222";
       c.kiv_router.nats_username = "nu";
       c.kiv_router.nats_password = "np";
     }},
    {"morsk-url fills the url not given", {"--morsk-url", "A", "--morsk-internal-url", "B"}, {},
     [](Config& c) {
       // --morsk-url serves for both urls, but a more specific option wins for its own: B for the
       // internal url, A for the external one.
       c.morsk.internal_url = "B";
       c.morsk.external_url = "A";
     }},
    {"morsk key", {"--morsk-authentication-key", "mk"}, {}, [](Config& c) { c.morsk.authentication_key = "mk"; }},
    {"ldap", {"--ldap-server-type", "JumpCloud", "--ldap-server-url", "ldap://l", "--ldap-credential", "u", "p",
              "--ldap-user-group", "g", "--ldap-base-dn", "dc=x", "--ldap-sync-interval", "5"},
     {},
     [](Config& c) {
       c.ldap.server_type = LdapServerType::JumpCloud;
       c.ldap.server_url = "ldap://l";
       c.ldap.username = "u";
       c.ldap.password = "p";
       c.ldap.user_group = "g";
       c.ldap.base_dn = "dc=x";
       // 5 minutes times 60 is 300 seconds.
       c.ldap.sync_interval = Duration::from_secs(300);
     }},
    {"ldap sync interval that is not a number", {"--ldap-sync-interval", "ten"}, {}, [](Config&) {}},
    {"port changes nothing", {"-p", "9000"}, {}, [](Config&) {}},
    // Variables, over the options where both exist.
    {"KIV_API_KEY over api-key", {"--api-key", "cli"}, {{"KIV_API_KEY", "env"}}, [](Config& c) { c.api_key = "env"; }},
    {"empty KIV_API_KEY is no key", {"--api-key", "cli"}, {{"KIV_API_KEY", ""}}, [](Config&) {}},
    {"listener from the environment keeps the derived url", {}, {{"KIV_ROUTER_LISTENER_URL", "tcp://0.0.0.0:7"}},
     [](Config& c) { c.kiv_router.listener_url = "tcp://0.0.0.0:7"; }},
    {"router urls and cluster data",
     {"--use-redis", "cli", "x"},
     {{"KIV_ROUTER_EXTERNAL_URL", "e"}, {"REDIS_HOST", "rh"}, {"REDIS_PASSWORD", "rp"}, {"NATS_HOST", "nh"},
      {"NATS_USERNAME", "nu"}, {"NATS_PASSWORD", "np"}},
     [](Config& c) {
       c.kiv_router.external_url.assign(1, 'e');  // not = "e": a false -Wrestrict of GCC 12 at -O3
       // Both values given with --use-redis lose to their variables.
       c.kiv_router.redis_host = "rh";
       c.kiv_router.redis_password = "rp";
       c.kiv_router.nats_host = "nh";
       c.kiv_router.nats_username = "nu";
       c.kiv_router.nats_password = "np";
     }},
    {"ice providers", {"--use-twilio", "a", "b"},
     {{"TWILIO_IDENT", "ti"}, {"TWILIO_SECRET", "ts"}, {"XIRSYS_ID", "xi"}, {"XIRSYS_SECRET", "xs"},
      {"XIRSYS_URL", "http://127.0.0.1:1"}, {"TWILIO_URL", "http://127.0.0.1:2"}},
     [](Config& c) {
       c.twilio_ident = "ti";
       c.twilio_secret = "ts";
       c.xirsys_id = "xi";
       c.xirsys_secret = "xs";
       // The two provider urls are set through variables in this table; --use-twilio and
       // --use-xirsys carry only the identity and the secret.
       c.xirsys_url = "http://127.0.0.1:1";
       c.twilio_url = "http://127.0.0.1:2";
     }},
    {"MORSK_URL over both options", {"--morsk-internal-url", "B", "--morsk-external-url", "B2"}, {{"MORSK_URL", "C"}},
     [](Config& c) {
       // Among the options the specific one wins, but a variable stands above them all, so the
       // general MORSK_URL replaces even both specific options.
       c.morsk.internal_url = "C";
       c.morsk.external_url = "C";
     }},
    {"MORSK_EXTERNAL_URL over MORSK_URL", {"--morsk-url", "A"},
     {{"MORSK_URL", "C"}, {"MORSK_EXTERNAL_URL", "D"}, {"MORSK_AUTHENTICATION_KEY", "mk"}},
     [](Config& c) {
       // Within the environment the specific variable wins again: D for the external url, while
       // the internal one takes C from MORSK_URL.
       c.morsk.internal_url = "C";
       c.morsk.external_url = "D";
       c.morsk.authentication_key = "mk";
     }},
    {"MORSK_INTERNAL_URL", {}, {{"MORSK_INTERNAL_URL", "I"}}, [](Config& c) { c.morsk.internal_url = "I"; }},
    {"MORSK_KEY_REDISCOVERY_SECONDS", {}, {{"MORSK_KEY_REDISCOVERY_SECONDS", "2"}},
     [](Config& c) { c.morsk.key_rediscovery_interval = Duration::from_secs(2); }},
    {"MORSK_KEY_REDISCOVERY_SECONDS not a number keeps 30 s", {}, {{"MORSK_KEY_REDISCOVERY_SECONDS", "2s"}},
     [](Config&) {}},
    {"orvo, varnu, keen", {"--keen", "p", "k", "--keen-update-interval", "100"},
     {{"ORVO_CLIENT_ID", "o"}, {"VARNU_URL", "v"}, {"VARNU_REALM", "r"}, {"VARNU_APIKEY", "vk"},
      {"KEEN_PROJECT_ID", "kp"}, {"KEEN_API_KEY", "kk"}, {"KEEN_UPDATE_INTERVAL", "2000"}},
     [](Config& c) {
       c.orvo_client_id = "o";
       c.varnu_url = "v";
       c.varnu_realm = "r";
       c.varnu_api_key = "vk";
       c.keen_project_id = "kp";
       c.keen_api_key = "kk";
       // 2000 ms from the variable, not the 100 ms of the option.
       c.keen_update_interval = Duration::from_secs(2);
     }},
    {"KEEN_UPDATE_INTERVAL not a number leaves the option's", {"--keen-update-interval", "100"},
     {{"KEEN_UPDATE_INTERVAL", "2s"}}, [](Config& c) { c.keen_update_interval = Duration{0, 100'000'000}; }},
    {"DB_URL over db_url", {"--db_url", "cli"}, {{"DB_URL", "env"}}, [](Config& c) { c.db_url = "env"; }},
    {"ryl variables", {"--ryl-api-key", "cli"},
     {{"RYL_API_KEY", "rk"}, {"RYL_SERVER_URL", "r:1"}, {"RYL_RELAY_URL", "https://r"}, {"RYL_RELAY_REQUIRED", "true"}},
     [](Config& c) {
       c.ryl_relay.api_key = "rk";
       c.ryl_relay.tcp_url = "r:1";
       c.ryl_relay.http_url = "https://r";
       c.ryl_relay.required = true;
     }},
    {"AUDIT_TRAILS false over mode onprem", {"-m", "onprem"}, {{"AUDIT_TRAILS", "false"}},
     [](Config& c) {
       c.mode = StartupMode::OnPrem;
       // Only the audit flag is switched off again. The relay stays required, since
       // RYL_RELAY_REQUIRED isn't set and the mode's effect remains.
       c.ryl_relay.required = true;
     }},
    {"booleans in capitals are passed over", {},
     {{"AUDIT_TRAILS", "TRUE"}, {"KIV_LOGIN_REQUIRED", "True"}, {"RYL_RELAY_REQUIRED", "1"}}, [](Config&) {}},
    {"KIV_LOGIN_REQUIRED", {}, {{"KIV_LOGIN_REQUIRED", "true"}}, [](Config& c) { c.login_required = true; }},
    {"key variables over key-pair", {"--key-pair", "a", "b"},
     {{"KIV_PRIVATE_KEY_FILE", "p.pem"}, {"KIV_PRIVATE_KEY_DATA", "PRIV"}, {"KIV_PUBLIC_KEY_FILE", "q.pem"},
      {"KIV_PUBLIC_KEY_DATA", "PUB"}},
     [](Config& c) {
       // Each variable fills one field, so a key may have both a file name and data; the loader
       // keeps both and doesn't choose between them.
       c.keys.kiv_private_key_file = "p.pem";
       c.keys.kiv_private_key_data = "PRIV";
       c.keys.kiv_public_key_file = "q.pem";
       c.keys.kiv_public_key_data = "PUB";
     }},
    {"ldap variables", {"--ldap-server-type", "JumpCloud", "--ldap-sync-interval", "7"},
     {{"LDAP_SERVER_URL", "ldap://e"}, {"LDAP_SERVER_TYPE", "ActiveDirectory"}, {"LDAP_USERNAME", "u"},
      {"LDAP_PASSWORD", "p"}, {"LDAP_USER_GROUP", "g"}, {"LDAP_BASE_DN", "dc=e"}, {"LDAP_SYNC_INTERVAL", "5"}},
     [](Config& c) {
       c.ldap.server_url = "ldap://e";
       // Names of directory types are matched by case. The unknown "jumpcloud" further down gives
       // None and so even undoes a valid option, unlike a bad number, which leaves the option's
       // value in place.
       c.ldap.server_type = LdapServerType::ActiveDirectory;
       c.ldap.username = "u";
       c.ldap.password = "p";
       c.ldap.user_group = "g";
       c.ldap.base_dn = "dc=e";
       // 5 minutes from the variable; the option's 7 would have given 420 s.
       c.ldap.sync_interval = Duration::from_secs(300);
     }},
    {"unknown LDAP_SERVER_TYPE gives None", {"--ldap-server-type", "JumpCloud"}, {{"LDAP_SERVER_TYPE", "jumpcloud"}},
     [](Config&) {}},
    {"LDAP_SYNC_INTERVAL not a number leaves the option's", {"--ldap-sync-interval", "7"},
     {{"LDAP_SYNC_INTERVAL", "x"}}, [](Config& c) { c.ldap.sync_interval = Duration::from_secs(420); }},
};

TEST(ConfigLoad, EveryOptionAndVariableReachesItsFieldWithItsPrecedence) {
  for (const auto& c : kSources) {
    SCOPED_TRACE(c.name);
    auto want = defaults();
    c.want(want);
    auto got = load(c.args, c.env);
    EXPECT_EQ(got.config, want);
    // Values passed over leave no text here either: they are reported in records, which the next
    // test checks.
    EXPECT_EQ(got.printed, "");
  }
}

// What the loader cannot use is named in a record for the log (written once
// logging is set up), never with the value of a password; what it can use
// gives none.
TEST(ConfigLoad, SettingsThatAreNotUsedAreNamedInARecord) {
  using spdlog::level::err;
  using spdlog::level::warn;
  struct Case {
    std::string_view name;
    std::vector<std::string> args;
    Env env;
    // The complete expected list, in order, with the level of each record.
    std::vector<LoadRecord> records;
  };
  // A bad --ldap-sync-interval is logged as an error, the other cases as warnings. Most records
  // quote the value that couldn't be used, but the one for a cluster on premises lists only names,
  // options before variables, because passwords are among those settings.
  const Case kCases[] = {
      {"all used", {"--use-redis", "r:1", "pw"}, {{"KIV_LOGIN_REQUIRED", "true"}}, {}},
      {"port",
       {"-p", "9000"},
       {},
       {{warn,
         "The option --port has no effect: the router listens on ws://0.0.0.0:4491 (--kiv-router-listener-url)"}}},
      {"cluster settings on premises",
       {"-m", "onprem", "--use-redis", "r:1", "redis-secret"},
       {{"NATS_HOST", "n:1"}, {"NATS_PASSWORD", "nats-secret"}},
       {{warn,
         "Mode onprem runs one router with its cache in memory: --use-redis, NATS_HOST, NATS_PASSWORD not used"}}},
      {"ldap-sync-interval",
       {"--ldap-sync-interval", "soon"},
       {},
       {{err, "Invalid parameter ldap-sync-interval (soon). Default value (30 minutes) will be used."}}},
      {"keen-update-interval",
       {"--keen-update-interval", "1.5"},
       {},
       {{warn, "Invalid parameter keen-update-interval (1.5): not a whole number of milliseconds, not used"}}},
      {"a boolean",
       {},
       {{"KIV_LOGIN_REQUIRED", "yes"}},
       {{warn, "KIV_LOGIN_REQUIRED=\"yes\" is not true or false: not used"}}},
      {"minutes",
       {},
       {{"LDAP_SYNC_INTERVAL", "x"}},
       {{warn, "LDAP_SYNC_INTERVAL=\"x\" is not a whole number of minutes: not used"}}},
      {"milliseconds",
       {},
       {{"KEEN_UPDATE_INTERVAL", "2s"}},
       {{warn, "KEEN_UPDATE_INTERVAL=\"2s\" is not a whole number of milliseconds: not used"}}},
      {"seconds",
       {},
       {{"MORSK_KEY_REDISCOVERY_SECONDS", "2s"}},
       {{warn, "MORSK_KEY_REDISCOVERY_SECONDS=\"2s\" is not a whole number of seconds within range: not used"}}},
      {"directory type",
       {},
       {{"LDAP_SERVER_TYPE", "jumpcloud"}},
       {{warn, "LDAP_SERVER_TYPE=\"jumpcloud\" is none of ActiveDirectory, JumpCloud and None: no directory is used"}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = load(c.args, c.env);
    EXPECT_EQ(got.records, c.records);
    // The passwords given in the on-premises case contain the word "secret", so one that leaks
    // into a record is found here, with the record as the failure text.
    for (const auto& r : got.records) EXPECT_EQ(r.text.find("secret"), std::string::npos) << r.text;
  }
}

struct FatalCase {
  std::string_view name;
  std::vector<std::string> args;
  Env env;
  // A part of the expected text, enough to tell the setting and the reason. The messages about
  // overlong intervals are cut before the number of seconds.
  std::string_view message;
};
// The two huge numbers parse as valid 64-bit values and are refused only by the range check.
// 18446744073709551615 ms is still more than 18 quadrillion seconds. 307445734561825861 minutes
// times 60 would pass 2^64 and wrap to 44 s; as the conversion saturates, the interval is seen as
// too long.
const FatalCase kFatal[] = {
    {"listener url that does not parse", {"--kiv-router-listener-url", "not a url"}, {}, "Invalid router listener url"},
    {"listener port out of range", {"--kiv-router-listener-url", "ws://0.0.0.0:99999"}, {},
     "Invalid router listener url: invalid port number"},
    {"zero keen interval", {"--keen-update-interval", "0"}, {}, "Invalid keen_update_interval: the interval must be greater than zero"},
    {"zero keen interval from the environment", {}, {{"KEEN_UPDATE_INTERVAL", "0"}},
     "Invalid keen_update_interval: the interval must be greater than zero"},
    {"keen interval past the timer range", {"--keen-update-interval", "18446744073709551615"}, {},
     "Invalid keen_update_interval: the interval is longer than"},
    {"zero sync interval", {"--ldap-sync-interval", "0"}, {}, "Invalid ldap.sync_interval: the interval must be greater than zero"},
    {"sync interval that overflows in seconds", {}, {{"LDAP_SYNC_INTERVAL", "307445734561825861"}},
     "Invalid ldap.sync_interval: the interval is longer than"},
};

TEST(ConfigLoad, RefusesWhatTheServerCannotRunWith) {
  for (const auto& c : kFatal) {
    SCOPED_TRACE(c.name);
    LoadOutput printed;
    try {
      auto r = load_config(
          c.args, [&](const char* n) -> std::optional<std::string> {
            auto it = c.env.find(n);
            // The explicit optional gives both branches a common type; a bare string beside
            // nullopt wouldn't compile.
            return it == c.env.end() ? std::nullopt : std::optional<std::string>(it->second);
          },
          printed);
      // Reached only if nothing was thrown. A returned refusal would end up here too, so the test
      // insists on FatalStop as the way out.
      ADD_FAILURE() << "loaded";
    } catch (const FatalStop& e) {
      EXPECT_THAT(e.what(), HasSubstr(std::string(c.message)));
    }
  }
}

// Listener URLs are parsed the way browsers parse URLs: surrounding blanks and
// inner tabs and line breaks dropped, backslashes and missing slashes of the
// special schemes tolerated, their default ports counting as no port.
TEST(DeriveExternalUrl, FollowsTheBrowserUrlRules) {
  // Ports are compared as numbers and by scheme. 80 is the default of ws and http, 443 of https
  // and 21 of ftp, so these become 4491, as does 0080, which is 80. The scheme tcp has no default
  // port and keeps its 80. The tab and line break inside "50\t0\n0" drop out and leave 5000. Path
  // and extra slashes don't reach the result.
  const std::pair<std::string_view, std::string_view> kCases[] = {
      {"ws://0.0.0.0:4491", "ws://127.0.0.1:4491"},
      {"ws://0.0.0.0:80", "ws://127.0.0.1:4491"},
      {"http://0.0.0.0:80", "http://127.0.0.1:4491"},
      {"https://0.0.0.0:443", "https://127.0.0.1:4491"},
      {"ftp://0.0.0.0:21", "ftp://127.0.0.1:4491"},
      {"ws://0.0.0.0:0080", "ws://127.0.0.1:4491"},
      {"tcp://0.0.0.0:80", "tcp://127.0.0.1:80"},
      {"TCP://0.0.0.0:80", "tcp://127.0.0.1:80"},
      {"ws://0.0.0.0:", "ws://127.0.0.1:4491"},
      {" \tws://0.0.0.0:5000 \n", "ws://127.0.0.1:5000"},
      {"ws://0.0.0.0:50\t0\n0", "ws://127.0.0.1:5000"},
      {"ws:0.0.0.0:5000", "ws://127.0.0.1:5000"},
      {"wss:\\\\0.0.0.0:5000\\path", "wss://127.0.0.1:5000"},
      {"ws:///0.0.0.0:5000", "ws://127.0.0.1:5000"},
  };
  for (const auto& [listener, want] : kCases) {
    SCOPED_TRACE(listener);
    try {
      EXPECT_EQ(derive_external_url(listener), want);
    } catch (const FatalStop& e) {
      // Caught inside the loop, so a url that is wrongly refused counts as one failure and the
      // remaining cases still run.
      ADD_FAILURE() << e.what();
    }
  }
}

TEST(DeriveExternalUrl, RefusesWhatBrowsersRefuse) {
  // The file scheme may have a host but no port, hence the refusal of a url that would do for
  // other schemes. 65536 is one more than the highest port.
  const std::pair<std::string_view, std::string_view> kCases[] = {
      {"ws://:5000", "empty host"},
      {"https://", "empty host"},
      {"ws://0.0.0.0:65536", "invalid port number"},
      {"file://host:5000/x", "invalid host"},
      {"not a url", ""},
  };
  for (const auto& [listener, reason] : kCases) {
    SCOPED_TRACE(listener);
    try {
      auto got = derive_external_url(listener);
      ADD_FAILURE() << "derived " << got;
    } catch (const FatalStop& e) {
      // The message is the same for every refused url; the parser's reason is kept apart as the
      // cause. what() holds both, which is what the FatalStop test above searches.
      EXPECT_EQ(e.message(), "Invalid router listener url");
      EXPECT_THAT(e.cause(), HasSubstr(std::string(reason)));
    }
  }
}

TEST(ConfigLoad, UnparsableListenerIsNotNoticedWhenTheExternalUrlNeedsNoDerivation) {
  // The listener is parsed only to derive the external url from it. With that url given, the text
  // goes through unread.
  auto l = load({"--kiv-router-listener-url", "not a url", "--kiv-router-external-url", "ws://e:1"});
  EXPECT_EQ(l.config.kiv_router.external_url, "ws://e:1");
  // The same variable with no external url: the external url still comes from the default
  // listener, since a listener from the environment isn't used for the derivation. It is therefore
  // neither parsed nor refused.
  l = load({}, {{"KIV_ROUTER_LISTENER_URL", "not a url"}});
  EXPECT_EQ(l.config.kiv_router.listener_url, "not a url");
  EXPECT_EQ(l.config.kiv_router.external_url, "ws://127.0.0.1:4491");
}

// A command line that can't be parsed is returned as a refusal with an exit status, not thrown,
// and it has to come before the other sources are touched.
TEST(ConfigLoad, CommandLineRefusalEndsBeforeAnythingIsRead) {
  LoadOutput printed;
  bool env_read = false;
  // The option -c names a missing file on purpose: had the loader tried to read it, a message
  // would be in printed.out. The lookup function sets env_read in the same way.
  auto r = load_config(std::vector<std::string>{"--bogus", "-c", "missing.json"},
                       [&](const char*) -> std::optional<std::string> {
                         env_read = true;
                         return std::nullopt;
                       },
                       printed);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().status, 0);
  EXPECT_FALSE(env_read);
  EXPECT_EQ(printed.out, "");
}

// A valid document with every member the loader takes and several it drops.
constexpr std::string_view kFullFile = R"({
  "mode": "OnPrem", "audit_trails": true, "db_url": "mongodb://file:1", "keys": {"kiv_private_key_file": "f.pem"},
  "login_required": true, "ryl_relay": {"required": true, "tcp_url": "f:1", "http_url": "https://f"},
  "kiv_router": {"listener_url": "tcp://f:1", "external_url": "tcp://f:2", "redis_host": "fr"},
  "morsk": {"internal_url": "fm"}, "ldap": {"server_type": "JumpCloud", "sync_interval": {"secs": 60, "nanos": 0}},
  "cert_path": "fc.pem", "pkey_path": "fk.pem", "twilio_ident": "ft", "twilio_secret": "fs",
  "keen_project_id": "fp", "keen_api_key": "fkk", "keen_update_interval": [3, 0],
  "xirsys_id": "fx", "api_key": "fa", "varnu_url": "fv", "log_config": "fl.yaml"
})";

// Gives each test one file path and one directory path, and removes whatever was created there.
// The paths alone create nothing.
class ConfigLoadFile : public ::testing::Test {
 protected:
  // Replaces what an earlier call wrote, so a test can go through several documents with one path.
  // Binary mode keeps the bytes as given, and the temporary stream is closed at the end of its
  // statement, before a loader can open the file.
  std::string write(std::string_view text) {
    std::ofstream(path_, std::ios::binary) << text;
    return path_.string();
  }
  // Also runs after a failed assertion. Removing a path that doesn't exist is no error, so tests
  // that write nothing need no special care.
  void TearDown() override {
    std::filesystem::remove(path_);
    std::filesystem::remove_all(dir_);
  }
  // The process id keeps test programs that run at the same time from writing to each other's
  // file.
  std::filesystem::path path_ = std::filesystem::temp_directory_path() /
                                ("kiv_config_load_test_" + std::to_string(::getpid()) + ".json");
  // Built from path_, so it must stay declared after it: members are initialised in the order of
  // declaration.
  std::filesystem::path dir_ = path_.string() + ".d";
};

TEST_F(ConfigLoadFile, UnreadableFileIsReportedOnceAndChangesNothing) {
  // This name is never written, so opening it fails. The option beside it shows that the load goes
  // on with the other sources.
  auto l = load({"-c", (path_.string() + ".missing"), "--api-key", "k"});
  EXPECT_EQ(l.printed, "Unable to load configuration file\nConfig file " + path_.string() +
                           ".missing: No such file or directory\n");
  auto want = defaults();
  want.api_key = "k";
  EXPECT_EQ(l.config, want);
}

// Each invalid document is reported with a second line that names the file,
// then what is wrong and where.
TEST_F(ConfigLoadFile, InvalidDocumentsAreReportedWithTheirReasonAndIgnored) {
  std::string full(kFullFile);
  const std::string typo = full.replace(full.find("\"mode\""), 6, "\"mdoe\"");
  // Bytes are checked as UTF-8 before anything else is reported: \xff can't occur in UTF-8 text,
  // and the reason given is that, not a JSON error. The entry for typo only refers to the string,
  // which has to outlive the table.
  const std::pair<std::string_view, std::string_view> kInvalid[] = {
      {"", "end of input while parsing a value at line 1 column 0"},
      {"{", "at line 1 column 1"},
      {"{\"cert_path\": \"c.pem\"}", "missing field `mode` at line 1"},
      {"\xff\xfe{}", "not UTF-8 text"},
      {"[1, 2]", "at line 1 column"},
      {typo, "missing field `mode` at line 9 column 1"},
  };
  for (auto [text, reason] : kInvalid) {
    SCOPED_TRACE(text);
    auto l = load({"-c", write(text)});
    EXPECT_THAT(l.printed, ::testing::StartsWith("Default configuration loaded, Invalid config file\nConfig file " +
                                                 path_.string() + ": "));
    EXPECT_THAT(l.printed, HasSubstr(reason));
    // One line says what happened and one gives the reason, with no more output after them.
    EXPECT_EQ(std::count(l.printed.begin(), l.printed.end(), '\n'), 2);
    // Nothing is kept of a refused document, not even the valid cert_path of the third case.
    EXPECT_EQ(l.config, defaults());
  }
}

TEST_F(ConfigLoadFile, FileThatOpensButCannotBeReadIsAnInvalidDocument) {
  // A directory opens, and its first read fails.
  std::filesystem::create_directory(dir_);
  // The message differs from that for a missing file: here opening succeeds, so the failure is
  // reported as an invalid config file.
  auto l = load({"-c", dir_.string(), "--api-key", "k"});
  EXPECT_EQ(l.printed,
            "Default configuration loaded, Invalid config file\nConfig file " + dir_.string() + ": Is a directory\n");
  auto want = defaults();
  want.api_key = "k";
  EXPECT_EQ(l.config, want);
}

// Sets the fields that the loader takes from kFullFile, except the mode, which each case sets
// itself. The rest of that file, such as db_url, api_key or the ldap record, must not show in the
// result. A change to these members in kFullFile has to be repeated here.
void take_file_members(Config& c) {
  c.cert_path = "fc.pem";
  c.pkey_path = "fk.pem";
  c.twilio_ident = "ft";
  c.twilio_secret = "fs";
  c.keen_project_id = "fp";
  c.keen_api_key = "fkk";
  c.keen_update_interval = Duration::from_secs(3);
}

// A file past the bound, even a valid document followed by blanks, and one
// without an end: nothing of either is taken, and reading stops at the bound.
TEST_F(ConfigLoadFile, FileLongerThanTheBoundIsAnInvalidDocument) {
  std::string padded(kFullFile);
  // Pads to exactly one byte more than the bound. The blanks would be allowed after the document,
  // so its length is the only reason to refuse it.
  padded.append(base::kMaxStartupFileBytes + 1 - padded.size(), ' ');
  // /dev/zero has no end and doesn't report a useful size, so the loader must count the bytes it
  // reads; going by the file's size or reading to the end would miss the bound or never finish.
  const std::string kPaths[] = {write(padded), "/dev/zero"};
  for (const auto& path : kPaths) {
    SCOPED_TRACE(path);
    auto l = load({"-c", path, "--api-key", "k"});
    EXPECT_EQ(l.printed, "Default configuration loaded, Invalid config file\nConfig file " + path +
                             ": longer than 4194304 bytes\n");
    auto want = defaults();
    want.api_key = "k";
    EXPECT_EQ(l.config, want);
  }
}

// Adds the same file to each case, so what differs is only which stronger source overrides it.
TEST_F(ConfigLoadFile, TakesOnlyItsLoaderMembersBelowTheCommandLineAndTheEnvironment) {
  const SourceCase kCases[] = {
      {"file alone: its mode but not the mode's flags", {}, {},
       [](Config& c) {
         take_file_members(c);
         // The file also says true for audit_trails and for the relay's required flag, but both
         // stay false: they aren't taken from the file, and its mode doesn't switch them on.
         c.mode = StartupMode::OnPrem;
       }},
      {"explicit cloud yields to the file", {"-m", "cloud"}, {},
       [](Config& c) {
         take_file_members(c);
         // The exception to the usual order: an explicit cloud can't be told from the default in
         // the result, and the file's OnPrem replaces it.
         c.mode = StartupMode::OnPrem;
       }},
      {"command line wins field by field",
       {"-m", "onprem", "--certificate", "c", "k", "--use-twilio", "t", "s", "--keen", "p", "k",
        "--keen-update-interval", "100"},
       {},
       [](Config& c) {
         c.mode = StartupMode::OnPrem;
         // With onprem on the command line the two flags are on, although the file gives the same
         // mode.
         c.audit_trails = true;
         c.ryl_relay.required = true;
         c.cert_path = "c";
         c.pkey_path = "k";
         c.twilio_ident = "t";
         c.twilio_secret = "s";
         c.keen_project_id = "p";
         c.keen_api_key = "k";
         c.keen_update_interval = Duration{0, 100'000'000};
       }},
      {"environment over the file", {}, {{"KEEN_UPDATE_INTERVAL", "2000"}, {"TWILIO_IDENT", "et"}},
       [](Config& c) {
         take_file_members(c);
         c.mode = StartupMode::OnPrem;
         // 2000 ms from the variable in place of the file's 3 s.
         c.keen_update_interval = Duration::from_secs(2);
         // Sources are merged field by field, not in pairs: the identity is the environment's,
         // while twilio_secret stays the file's "fs".
         c.twilio_ident = "et";
       }},
  };
  const auto path = write(kFullFile);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A copy, since the cases are const. The file is added last, and its place among the options
    // gives it no precedence.
    auto args = c.args;
    args.insert(args.end(), {"--config", path});
    auto want = defaults();
    c.want(want);
    auto got = load(args, c.env);
    EXPECT_EQ(got.config, want);
    // A file that was taken is confirmed in a single line, in contrast to the two lines for one
    // that wasn't.
    EXPECT_EQ(got.printed, "Configuration loaded\n");
  }
}

TEST_F(ConfigLoadFile, ZeroIntervalFromTheFileIsRefused) {
  std::string text(kFullFile);
  // Finds the keen interval; the ldap interval in the same file is written as an object and
  // doesn't match.
  text.replace(text.find("[3, 0]"), 6, "[0, 0]");
  LoadOutput printed;
  std::vector<std::string> args{"-c", write(text)};
  // Zero is well-formed as a document, so it isn't passed over like an invalid file. The intervals
  // are checked on the merged Config, whatever their source, and a bad one stops the load.
  EXPECT_THROW((void)load_config(args, [](const char*) { return std::optional<std::string>(); }, printed), FatalStop);
}

TEST(ProcessEnv, ValueThatIsNotUtf8CountsAsNotSet) {
  // Text in valid UTF-8 is returned byte for byte, and a variable that is set but empty stays set.
  // For the rest the result is the same as for a variable that doesn't exist.
  const std::pair<std::string_view, std::optional<std::string>> kCases[] = {
      {"plain", "plain"},          {"caf\xc3\xa9", "caf\xc3\xa9"}, {"", ""},
      {"\xff", std::nullopt},      {"\xc3", std::nullopt},        {"\xc0\xaf", std::nullopt},  // truncated, overlong
      {"\xed\xa0\x80", std::nullopt}};                                                 // a surrogate
  // A name of the test's own, because setenv changes the environment of the whole test process. It
  // is unset again after the loop.
  const std::string name = "KIV_CONFIG_LOAD_TEST_VALUE";
  for (const auto& [value, want] : kCases) {
    SCOPED_TRACE(value);
    ::setenv(name.c_str(), std::string(value).c_str(), 1);
    EXPECT_EQ(process_env(name.c_str()), want);
  }
  ::unsetenv(name.c_str());
  EXPECT_EQ(process_env(name.c_str()), std::nullopt);
}

TEST(ParseNumber, AcceptsOnlyPlainUnsignedDecimals) {
  // A single plus sign is the only extra allowed; blanks, other signs, fractions and hexadecimal
  // are refused, so the whole text must be the number. 18446744073709551615 is the largest 64-bit
  // value, and one more gives nullopt. It isn't saturated as Duration::from_minutes does, so the
  // loader treats it like text that is no number.
  const std::pair<std::string_view, std::optional<std::uint64_t>> kCases[] = {
      {"0", 0},    {"+1500", 1500}, {"18446744073709551615", UINT64_MAX}, {"18446744073709551616", std::nullopt},
      {"", std::nullopt}, {"+", std::nullopt}, {"++1", std::nullopt}, {"-1", std::nullopt},
      {"1.5", std::nullopt}, {" 1", std::nullopt}, {"1 ", std::nullopt}, {"0x10", std::nullopt}};
  for (const auto& [text, want] : kCases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_number(text), want);
  }
}

}  // namespace
}  // namespace kiv_server::config
