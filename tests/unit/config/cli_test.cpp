/*
 * Fixes what the command line accepts, shows and refuses. Parsing yields either a CommandLine,
 * read by argument name, or a CliExit with a status, text for out and text for err. Help and
 * version requests also end in a CliExit, with status 0 and their text in out, while refusals have
 * a nonzero status and leave out empty. The tables repeat the option texts word for word, so a
 * changed option needs its row here changed too.
 */
#include "config/cli.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kiv_server::config {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Takes the arguments without the program name. The by-value vector lets the tests pass a braced
// list directly.
base::Result<CommandLine, CliExit> parse(std::vector<std::string> args) { return parse_command_line(args); }

// Every visible option as the help must show it: names, value names, text.
struct HelpCase {
  // Has to match the name column of the help exactly, value names included, because entry_of
  // searches for this text.
  std::string_view names;
  std::string_view help;
};
// These 34 rows and the hidden --use-nats make up the 35 definitions counted in
// NoArgumentsGiveTheDefaults. A new visible option needs a row here as well as a new count there.
const HelpCase kHelpCases[] = {
    {"-c, --config <CONFIGFILE>", "Path of a custom configuration file"},
    {"--log-config <LOG_CONFIG_FILE>", "Path of a custom log configuration file. Overrides -l <LOGLEVEL>"},
    {"--api-key <KIV_API_KEY>", "The api key used by the server to authenticate client queries."},
    {"-m, --mode <MODE>", "Startup mode used by Kiv-Server"},
    {"-a, --audit", "Enabled the audit trails: All sessions information will be saved in database."},
    {"--login-required",
     "Force the orvo client to be logged and authenticated. Orvo-Kiv will give an ID only if the user is "
     "authenticated."},
    {"-l, --level <LOGLEVEL>", "Verbosity level of the logger"},
    {"--kiv-router-listener-url <KIV_ROUTER_LISTENER_URL>",
     "An url on which the listener will listen. Format: <scheme>://<local_iface_ip>:<port>"},
    {"--kiv-router-external-url <KIV_ROUTER_EXTERNAL_URL>",
     "External url used to access Kiv Router (used by Orvo Client). Format: <scheme>://<url>:<port>/<path>."},
    {"-p, --port <ROUTER_PORT>", "*DEV ONLY* Port used by the server on the local interface. Overrides -u <URL>"},
    {"--use-twilio <ACCOUNTSID> <SECURETOKEN>", "Credentials for a twilio account supporting NAT Traversal api"},
    {"--use-xirsys <ACCOUNTID> <ACCOUNTSECRET>", "Credentials for a xirsys account supporting NAT Traversal api"},
    {"--certificate <CERTFILE> <PKEYFILE>", "Path of a given certificate and its private key"},
    {"--db_url <DB_URL>",
     "An url of the database used by the service. Format: <db_scheme>://[<user>:<password>@]<address>:<port>/<path>"},
    {"--morsk-url <MORSK_URL>", "Url used to access MorSk server"},
    {"--morsk-internal-url <MORSK_INTERNAL_URL>", "Url used to access Morsk server."},
    {"--morsk-external-url <MORSK_EXTERNAL_URL>", "Url used to access Morsk server."},
    {"--morsk-authentication-key <AUTHENTICATION_KEY>", "Authentication key used to communicate with Morsk."},
    {"--orvo-client-id <ORVOCLIENTID>", "Client id used by orvo to communicate with morsk."},
    {"--varnu-url <VARNUURL>", "url used to access Varnu server"},
    {"--varnu-realm <VARNUREALM>", "Domain name use for realm"},
    {"--varnu-api-key <VARNUAPIKEY>", "API key to communicate with varnu"},
    {"--keen <KEEN_PROJECT_ID> <KEEN_API_KEY>", "Info used to send analytic data to Keen"},
    {"--keen-update-interval <KEEN_UPDATE_INTERVAL>",
     "Configure the amount of time (ms) that Kiv waits before sending data to keen. Default is 15000ms."},
    {"--key-pair <KIV_PRIVATE_KEY_FILE> <KIV_PUBLIC_KEY_FILE>",
     "Path to the private and public key files used to sign and validate tokens."},
    {"--ldap-server-type <LDAP_SERVER_TYPE>", "Type of ldap server"},
    {"--ldap-server-url <LDAP_SERVER_URL>", "URL of the ldap server"},
    {"--ldap-credential <LDAP_USERNAME> <LDAP_PASSWORD>", "Credential of a user having read access on the ldap server."},
    {"--ldap-user-group <LDAP_USER_GROUP>", "User group name allow to be authenticate by Kiv-Server."},
    {"--ldap-sync-interval <LDAP_SYNC_INTERVAL>",
     "Interval, in minute, where users will be synchronized with the LDAP server"},
    {"--ldap-base-dn <LDAP_BASE_DN>", "Distinguished Name (DN) where you can find all users and groups."},
    {"--ryl-api-key <ryl-api-key>", "API key to communicate with ryl"},
    {"--ryl-relay-required", "Force all peer to peer connection to use the ryl relay."},
    {"--use-redis <REDISHOST> <REDISPASSWORD>", "Connection infos for a redis server/cluster instance"},
};

// The help text of the option whose name column ends with `names`, up to the next option.
std::string entry_of(const std::string& help, std::string_view names) {
  // The character after the names keeps a match from stopping inside a longer name. It is a space
  // when the text follows on the same line and a line break when it starts on the next.
  auto at = help.find(std::string(names) + " ");
  if (at == std::string::npos) at = help.find(std::string(names) + "\n");
  if (at == std::string::npos) return {};
  // The entry ends before the next line that begins with two spaces and a dash. If there is none,
  // it runs to the end of the help. Names that are not found give an empty string, which the
  // callers see as a failed check.
  auto end = help.find("\n  -", at);
  return help.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// The short help must carry each option's brief text, and for the mode also its default and
// possible values. It must leave out the longer explanation that only --help prints.
TEST(CommandLineHelp, ShortHelpShowsEveryVisibleOptionWithItsText) {
  auto r = parse({"-h"});
  // A help request counts as an exit and not as a parsed command line, so the text is found in
  // error() although the status is 0.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().status, 0);
  EXPECT_EQ(r.error().err, "");
  const auto& help = r.error().out;
  EXPECT_THAT(help, HasSubstr("kiv-server 1.8.0\nTarvenholme\nKiv-Server for OrvoZem remote connection centralization"));
  for (const auto& c : kHelpCases) {
    SCOPED_TRACE(c.names);
    auto entry = entry_of(help, c.names);
    ASSERT_FALSE(entry.empty());
    EXPECT_THAT(entry, HasSubstr(std::string(c.help)));
  }
  EXPECT_THAT(entry_of(help, "-m, --mode <MODE>"), HasSubstr("[default: cloud] [possible values: onprem, cloud]"));
  // The option is hidden from both kinds of help, yet it is still accepted, as
  // AcceptedValuesAreReadByArgumentName shows.
  EXPECT_THAT(help, Not(HasSubstr("use-nats")));
  EXPECT_THAT(help, Not(HasSubstr(" onprem: The server will configure other services")));
}

TEST(CommandLineHelp, LongHelpShowsTheLongTexts) {
  auto r = parse({"--help"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().status, 0);
  const auto& help = r.error().out;
  // Only options whose long text is to be checked are listed. Each text ends with a line break, so
  // nothing may follow it on its last line; the listener url, for instance, has a closing full
  // stop here that its short text lacks.
  const std::pair<std::string_view, std::string_view> kLong[] = {
      {"-m, --mode <MODE>",
       "Startup mode used by Kiv-Server\n"
       "           onprem: The server will configure other services\n"
       "           cloud: The server will use other service already configured in cloud\n"},
      {"--kiv-router-listener-url <KIV_ROUTER_LISTENER_URL>",
       "An url on which the listener will listen. Format: <scheme>://<local_iface_ip>:<port>.\n"},
      {"--db_url <DB_URL>",
       "An url on which the listener will listen. Format: <db_scheme>://[<user>:<password>@]<address>:<port>/<path>. "
       "currently supported db_scheme [mongo]\n"},
      {"--use-redis <REDISHOST> <REDISPASSWORD>", "Can only be used in server/cluster mode\n"},
  };
  for (const auto& [names, text] : kLong) {
    SCOPED_TRACE(names);
    EXPECT_THAT(entry_of(help, names), HasSubstr(std::string(text)));
  }
  EXPECT_THAT(help, Not(HasSubstr("use-nats")));
}

TEST(CommandLineVersion, PrintsProgramNameAndVersion) {
  // The short form is the lower-case letter; "-V" is among the refusals below. The output must
  // match in full, including the final line break.
  for (const char* flag : {"-v", "--version"}) {
    SCOPED_TRACE(flag);
    auto r = parse({flag});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status, 0);
    EXPECT_EQ(r.error().out, "kiv-server 1.8.0\n");
  }
}

// Tells a default apart from a given value: value falls back to the default, while values reports
// only what was on the command line. Code that has to know whether the user set an option can
// therefore ask values.
TEST(CommandLine, NoArgumentsGiveTheDefaults) {
  auto r = parse({});
  ASSERT_TRUE(r);
  const std::pair<std::string_view, std::string_view> kDefaults[] = {
      {"mode", "cloud"},
      {"log-level", "info"},
      {"kiv-router-listener-url", "ws://0.0.0.0:4491"},
      {"db_url", "mongodb://localhost:27017"},
      {"ldap-server-type", "None"},
      {"ldap-sync-interval", "30"}};
  for (const auto& [arg, value] : kDefaults) {
    SCOPED_TRACE(arg);
    EXPECT_EQ(r->value(arg), std::string(value));
    EXPECT_FALSE(r->values(arg));  // a default is not a given value
  }
  for (const auto& o : option_defs()) {
    // Options with a default are covered by the table above. For the others, value must be empty
    // and flag false, whether the option takes values or not.
    if (o.default_value) continue;
    SCOPED_TRACE(o.arg_name);
    EXPECT_FALSE(r->value(o.arg_name));
    EXPECT_FALSE(r->flag(o.arg_name));
  }
  // Adding or removing an option makes this fail until the count is adjusted.
  EXPECT_EQ(option_defs().size(), 35u);
}

// Covers the ways of writing a value: as a separate argument, attached to a short option as in
// "-monprem", or after "=" as in "--level=debug".
TEST(CommandLine, AcceptedValuesAreReadByArgumentName) {
  auto r = parse({"-c", "f.json", "--use-redis", "host", "", "--use-nats", "n", "u", "p", "--port", "7",
                  "--key-pair", "priv.pem", "pub.pem", "-a", "-mOnprem", "--level=debug", "--ryl-api-key", ""});
  // "-mOnprem" is refused: the allowed values are case-sensitive.
  ASSERT_FALSE(r);
  // The same arguments except for the lower-case mode, so the refusal above can only be due to the
  // capital letter.
  r = parse({"-c", "f.json", "--use-redis", "host", "", "--use-nats", "n", "u", "p", "--port", "7", "--key-pair",
             "priv.pem", "pub.pem", "-a", "-monprem", "--level=debug", "--ryl-api-key", ""});
  ASSERT_TRUE(r);
  // The argument name often differs from the option as typed: --config is read as "config-file",
  // --use-redis as "redis" and --audit as "audit-trails".
  EXPECT_EQ(r->value("config-file"), "f.json");
  // An empty second value is kept in its place, so the list still has two entries. Empty text is
  // allowed here and for --ryl-api-key, but refused for --api-key, as the refusals show.
  EXPECT_EQ(r->values("redis"), (std::vector<std::string>{"host", ""}));
  EXPECT_EQ(r->values("nats"), (std::vector<std::string>{"n", "u", "p"}));
  EXPECT_EQ(r->values("key-pair"), (std::vector<std::string>{"priv.pem", "pub.pem"}));
  // Numbers stay text at this stage; whoever reads the port has to convert it.
  EXPECT_EQ(r->value("port"), "7");
  EXPECT_TRUE(r->flag("audit-trails"));
  EXPECT_FALSE(r->flag("login-required"));
  EXPECT_EQ(r->value("mode"), "onprem");
  EXPECT_EQ(r->value("log-level"), "debug");
  // An empty value that was given reads as "", which is not the same as an option that was left
  // out.
  EXPECT_EQ(r->value("ryl-api-key"), "");
}

struct RefusalCase {
  std::string_view name;
  std::vector<std::string> args;
  int status;
  // Only a part of the message, looked up within err, so a row can stop before details such as the
  // full list of allowed levels.
  std::string_view error;
};
// In these rows 109 stands for an argument nobody expected, 105 for a value that is not allowed
// and 114 for a wrong number of values. A key pair with one value is therefore 114, but with three
// it is 109: the option takes its two, and "c" is left over as a stray argument. Flags take no
// value at all, not even "=false".
const RefusalCase kRefusals[] = {
    {"undeclared option", {"--bogus"}, 109, "The following argument was not expected: --bogus"},
    {"capital V", {"-V"}, 109, "The following argument was not expected: -V"},
    {"positional argument", {"extra"}, 109, "The following argument was not expected: extra"},
    {"mode outside the list", {"--mode", "OnPrem"}, 105, "--mode: OnPrem not in {onprem,cloud}"},
    {"level outside the list", {"-l", "verbose"}, 105, "--level: verbose not in"},
    {"server type in lower case", {"--ldap-server-type", "jumpcloud"}, 105, "--ldap-server-type: jumpcloud not in"},
    {"missing value", {"--api-key"}, 114, "--api-key: 1 required <KIV_API_KEY> missing"},
    {"empty api key", {"--api-key", ""}, 105, "--api-key: an empty value is not allowed"},
    {"empty config path", {"-c", ""}, 105, "--config: an empty value is not allowed"},
    {"empty nats password", {"--use-nats", "h", "u", ""}, 105, "--use-nats: an empty value is not allowed"},
    {"key pair with one value", {"--key-pair", "a"}, 114, "--key-pair: At least 2 required but received 1"},
    {"key pair with three values", {"--key-pair", "a", "b", "c"}, 109, "not expected: c"},
    {"hidden option short of values", {"--use-nats", "h", "u"}, 114, "--use-nats: At least 3 required"},
    {"option given twice", {"--mode", "onprem", "--mode", "cloud"}, 114, "--mode"},
    {"flag given a value", {"--audit=false"}, 114, "audit was given a disallowed flag override"},
    {"relay flag given a value", {"--ryl-relay-required=false"}, 114, "was given a disallowed flag override"},
};

// Each refusal must leave out empty and put three things in err: the "error: " prefix, the
// specific message and the usage line.
TEST(CommandLine, RefusesBadCommandLines) {
  for (const auto& c : kRefusals) {
    SCOPED_TRACE(c.name);
    auto r = parse(c.args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status, c.status);
    EXPECT_EQ(r.error().out, "");
    EXPECT_THAT(r.error().err, HasSubstr("error: " ));
    EXPECT_THAT(r.error().err, HasSubstr(std::string(c.error)));
    EXPECT_THAT(r.error().err, HasSubstr("Usage: kiv-server [OPTIONS]"));
  }
}

}  // namespace
}  // namespace kiv_server::config
