/*
 * Turns one table of option definitions into both the CLI11 parser and the help text, so an option
 * is added or changed in one place. make_defs builds the table, option_defs keeps it for the life
 * of the process, and parse_command_line declares the entries to CLI11, runs the parse and copies
 * the options that were given into a CommandLine under their argument names. Help, version and
 * refused arguments all leave the parse as an exception and come back as a CliExit. Defaults are
 * not told to CLI11: CommandLine::value looks them up in the table afterwards, which keeps a
 * defaulted option distinct from a given one.
 */
#include "config/cli.hpp"

#include <sstream>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

namespace kiv_server::config {
namespace cli_detail {

// Help texts of the help and version flags.
constexpr std::string_view kShortHelpHelp = "Print help information (--help shows more)";
constexpr std::string_view kLongHelpHelp = "Print help information";
constexpr std::string_view kVersionHelp = "Print version information";

// The string views in the entries point at string literals, so entries can be copied and kept. The
// references that one and many return point into s and dangle once a later push_back reallocates
// it, so an entry must be finished before the next one is declared.
std::vector<OptionDef> make_defs() {
  using V = std::vector<std::string_view>;
  std::vector<OptionDef> s;
  auto one = [&](std::string_view arg, std::string_view lng, char shrt, std::string_view value_name,
                 std::string_view help) -> OptionDef& {
    OptionDef o;
    o.arg_name = arg;
    o.long_name = lng;
    o.short_letter = shrt;
    o.value_names = V{value_name};
    o.help = help;
    s.push_back(std::move(o));
    return s.back();
  };
  auto many = [&](std::string_view arg, std::string_view lng, V names, std::string_view help) -> OptionDef& {
    OptionDef o;
    o.arg_name = arg;
    o.long_name = lng;
    // Counted before names is moved from on the next line. Two names, as for twilio, mean exactly
    // two values.
    o.values = static_cast<int>(names.size());
    o.value_names = std::move(names);
    o.help = help;
    s.push_back(std::move(o));
    return s.back();
  };
  auto flag = [&](std::string_view arg, std::string_view lng, char shrt, std::string_view help) {
    OptionDef o;
    o.arg_name = arg;
    o.long_name = lng;
    o.short_letter = shrt;
    // Zero marks a flag: value_display then shows no value, and parse_command_line uses add_flag
    // instead of add_option.
    o.values = 0;
    o.help = help;
    s.push_back(std::move(o));
  };

  one("config-file", "config", 'c', "CONFIGFILE", "Path of a custom configuration file");
  one("log-config", "log-config", 0, "LOG_CONFIG_FILE",
      "Path of a custom log configuration file. Overrides -l <LOGLEVEL>");
  one("api-key", "api-key", 0, "KIV_API_KEY", "The api key used by the server to authenticate client queries.");
  auto& mode = one("mode", "mode", 'm', "MODE", "Startup mode used by Kiv-Server");
  // Defaults do not pass through the CLI11 checks, so nothing compares this text with the allowed
  // values; keep the two in agreement.
  mode.default_value = "cloud";
  mode.allowed = {"onprem", "cloud"};
  mode.long_help =
      "Startup mode used by Kiv-Server\n"
      " onprem: The server will configure other services\n"
      " cloud: The server will use other service already configured in cloud";
  flag("audit-trails", "audit", 'a',
       "Enabled the audit trails: All sessions information will be saved in database.");
  flag("login-required", "login-required", 0,
       "Force the orvo client to be logged and authenticated. Orvo-Kiv will give an ID only if the user is "
       "authenticated.");
  auto& level = one("log-level", "level", 'l', "LOGLEVEL", "Verbosity level of the logger");
  level.default_value = "info";
  level.allowed = {"off", "error", "warn", "info", "debug", "trace"};
  auto& listener = one("kiv-router-listener-url", "kiv-router-listener-url", 0, "KIV_ROUTER_LISTENER_URL",
                       "An url on which the listener will listen. Format: <scheme>://<local_iface_ip>:<port>");
  listener.default_value = "ws://0.0.0.0:4491";
  listener.long_help = "An url on which the listener will listen. Format: <scheme>://<local_iface_ip>:<port>.";
  one("kiv-router-external-url", "kiv-router-external-url", 0, "KIV_ROUTER_EXTERNAL_URL",
      "External url used to access Kiv Router (used by Orvo Client). Format: <scheme>://<url>:<port>/<path>.");
  one("port", "port", 'p', "ROUTER_PORT",
      "*DEV ONLY* Port used by the server on the local interface. Overrides -u <URL>");
  many("twilio", "use-twilio", {"ACCOUNTSID", "SECURETOKEN"},
       "Credentials for a twilio account supporting NAT Traversal api");
  many("xirsys", "use-xirsys", {"ACCOUNTID", "ACCOUNTSECRET"},
       "Credentials for a xirsys account supporting NAT Traversal api");
  many("certificate", "certificate", {"CERTFILE", "PKEYFILE"}, "Path of a given certificate and its private key");
  auto& db = one("db_url", "db_url", 0, "DB_URL",
                 "An url of the database used by the service. Format: "
                 "<db_scheme>://[<user>:<password>@]<address>:<port>/<path>");
  db.default_value = "mongodb://localhost:27017";
  db.long_help =
      "An url on which the listener will listen. Format: <db_scheme>://[<user>:<password>@]<address>:<port>/<path>. "
      "currently supported db_scheme [mongo]";
  one("morsk-url", "morsk-url", 0, "MORSK_URL", "Url used to access MorSk server");
  one("morsk-internal-url", "morsk-internal-url", 0, "MORSK_INTERNAL_URL", "Url used to access Morsk server.");
  one("morsk-external-url", "morsk-external-url", 0, "MORSK_EXTERNAL_URL", "Url used to access Morsk server.");
  one("morsk-authentication-key", "morsk-authentication-key", 0, "AUTHENTICATION_KEY",
      "Authentication key used to communicate with Morsk.");
  one("orvo-client-id", "orvo-client-id", 0, "ORVOCLIENTID", "Client id used by orvo to communicate with morsk.");
  one("varnu-url", "varnu-url", 0, "VARNUURL", "url used to access Varnu server");
  one("varnu-realm", "varnu-realm", 0, "VARNUREALM", "Domain name use for realm");
  one("varnu-api-key", "varnu-api-key", 0, "VARNUAPIKEY", "API key to communicate with varnu");
  many("keen", "keen", {"KEEN_PROJECT_ID", "KEEN_API_KEY"}, "Info used to send analytic data to Keen");
  one("keen-update-interval", "keen-update-interval", 0, "KEEN_UPDATE_INTERVAL",
      "Configure the amount of time (ms) that Kiv waits before sending data to keen. Default is 15000ms.");
  many("key-pair", "key-pair", {"KIV_PRIVATE_KEY_FILE", "KIV_PUBLIC_KEY_FILE"},
       "Path to the private and public key files used to sign and validate tokens.");
  auto& ldap_type = one("ldap-server-type", "ldap-server-type", 0, "LDAP_SERVER_TYPE", "Type of ldap server");
  // The text None is an ordinary value: value() returns it when the option is left out, not an
  // empty optional.
  ldap_type.default_value = "None";
  ldap_type.allowed = {"ActiveDirectory", "JumpCloud", "None"};
  one("ldap-server-url", "ldap-server-url", 0, "LDAP_SERVER_URL", "URL of the ldap server");
  many("ldap-credential", "ldap-credential", {"LDAP_USERNAME", "LDAP_PASSWORD"},
       "Credential of a user having read access on the ldap server.");
  one("ldap-user-group", "ldap-user-group", 0, "LDAP_USER_GROUP",
      "User group name allow to be authenticate by Kiv-Server.");
  auto& sync = one("ldap-sync-interval", "ldap-sync-interval", 0, "LDAP_SYNC_INTERVAL",
                   "Interval, in minute, where users will be synchronized with the LDAP server");
  sync.default_value = "30";
  one("ldap-base-dn", "ldap-base-dn", 0, "LDAP_BASE_DN",
      "Distinguished Name (DN) where you can find all users and groups.");
  auto& ryl_key = one("ryl-api-key", "ryl-api-key", 0, "", "API key to communicate with ryl");
  // Without value names the help falls back to the argument name and shows <ryl-api-key>; the
  // empty name passed above would show as <>.
  ryl_key.value_names.clear();
  ryl_key.empty_ok = true;
  flag("ryl-relay-required", "ryl-relay-required", 0, "Force all peer to peer connection to use the ryl relay.");
  auto& redis = many("redis", "use-redis", {"REDISHOST", "REDISPASSWORD"},
                     "Connection infos for a redis server/cluster instance");
  redis.long_help = "Can only be used in server/cluster mode";
  // Covers both values, so a host followed by an empty password is accepted.
  redis.empty_ok = true;
  auto& nats = many("nats", "use-nats", {"NATSHOST", "NATSUSERNAME", "NATSPASSWORD"},
                    "Connection infos for a nats server/cluster instance");
  nats.long_help = "Can only be used in cluster mode";
  // Still declared to CLI11 and parsed like the others; only build_help skips it.
  nats.hidden = true;
  return s;
}

// "<A> <B>" as the help and the usage show an option's values.
std::string value_display(const OptionDef& o) {
  if (o.values == 0) return {};
  if (o.value_names.empty()) return fmt::format("<{}>", o.arg_name);
  std::string out;
  for (auto n : o.value_names) out += fmt::format("{}<{}>", out.empty() ? "" : " ", n);
  return out;
}

// Four spaces stand in for a missing short letter, as wide as "-c, ", so that the long names line
// up.
std::string name_column(std::string_view shrt, std::string_view lng, std::string_view values) {
  std::string col = shrt.empty() ? "    " : fmt::format("{}, ", shrt);
  col += lng;
  if (!values.empty()) fmt::format_to(std::back_inserter(col), " {}", values);
  return col;
}

// Each note starts with a space so that the short help can append the result directly to the help
// text, as in " [default: cloud] [possible values: onprem, cloud]".
std::string annotations(const OptionDef& o) {
  std::string out;
  if (o.default_value) fmt::format_to(std::back_inserter(out), " [default: {}]", *o.default_value);
  if (!o.allowed.empty()) fmt::format_to(std::back_inserter(out), " [possible values: {}]", fmt::join(o.allowed, ", "));
  return out;
}

// Splits text at newlines and indents each piece. The loop bound includes text.size(), so an empty
// text still writes one line, and a trailing newline adds a line holding only the indent. For two
// one-letter lines (size 3) start goes 0, 2, 4 and the loop ends.
void add_indented(std::string& out, std::string_view text, std::string_view indent) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    fmt::format_to(std::back_inserter(out), "{}{}\n", indent, text.substr(start, end - start));
    start = end + 1;
  }
}

// Collects the rows first, then lays them out in the short or the long form. The help and version
// rows are added by hand because they have no entry in the table.
std::string build_help(bool long_form) {
  constexpr size_t kColumn = 46;
  struct Row {
    std::string names;
    std::string text;
    std::string notes;  // default and allowed values
  };
  std::vector<Row> rows;
  rows.push_back({name_column("-h", "--help", ""), std::string(long_form ? kLongHelpHelp : kShortHelpHelp), ""});
  for (const auto& o : option_defs()) {
    if (o.hidden) continue;
    std::string shrt = o.short_letter ? fmt::format("-{}", o.short_letter) : "";
    std::string text(long_form && !o.long_help.empty() ? o.long_help : o.help);
    auto notes = annotations(o);
    if (long_form) {
      // Here the notes get a line of their own, so substr(1) drops their leading space. Empty
      // notes are kept apart because substr(1) on an empty string throws std::out_of_range.
      rows.push_back({name_column(shrt, fmt::format("--{}", o.long_name), value_display(o)), text,
                      notes.empty() ? notes : notes.substr(1)});
    } else {
      rows.push_back({name_column(shrt, fmt::format("--{}", o.long_name), value_display(o)), text + notes, ""});
    }
  }
  rows.push_back({name_column("-v", "--version", ""), std::string(kVersionHelp), ""});

  std::string out = fmt::format("{} {}\n{}\n{}\n\nUsage: {} [OPTIONS]\n\nOptions:\n", kProgramName, kVersion,
                                kAuthor, kAbout, kProgramName);
  for (const auto& r : rows) {
    if (long_form) {
      fmt::format_to(std::back_inserter(out), "  {}\n", r.names);
      add_indented(out, r.text, "          ");
      if (!r.notes.empty()) add_indented(out, r.notes, "          ");
      out += '\n';
    } else if (r.names.size() + 2 < kColumn) {
      // Two spaces plus the names padded to 44 put the help text at column 46. For "-c, --config
      // <CONFIGFILE>" the names take 25 characters and 19 spaces follow. Names of up to 43
      // characters land here, which leaves at least one space before the text.
      fmt::format_to(std::back_inserter(out), "  {:<{}}{}\n", r.names, kColumn - 2, r.text);
    } else {
      // Longer names take a line of their own, as with kiv-router-listener-url, whose names need
      // 55 characters. The empty string padded to kColumn starts the text at the same column on
      // the next line.
      fmt::format_to(std::back_inserter(out), "  {}\n{:<{}}{}\n", r.names, "", kColumn, r.text);
    }
  }
  return out;
}

// Shows our own help text whatever CLI11 would lay out.
class HelpFormatter : public CLI::Formatter {
 public:
  // CLI11 passes the mode All for the flag registered with set_help_all_flag, here --help; -h
  // arrives with another mode and gets the short form.
  std::string make_help(const CLI::App*, std::string, CLI::AppFormatMode mode) const override {
    return build_help(mode == CLI::AppFormatMode::All);
  }
};

// Called by app.exit for a refused command line, with CLI11's reason in e.what(). Help and version
// requests do not pass through here.
std::string failure_text(const CLI::App*, const CLI::Error& e) {
  return fmt::format("error: {}\n\nUsage: {} [OPTIONS]\n\nRun with --help for more information.\n", e.what(),
                     kProgramName);
}

}  // namespace cli_detail

// Built on the first call and not changed after, so the returned span stays valid while the
// process runs. The language runs the initialization of a local static once, even when several
// threads arrive together.
std::span<const OptionDef> option_defs() {
  static const std::vector<OptionDef> defs = cli_detail::make_defs();
  return defs;
}

std::string help_text(bool long_form) { return cli_detail::build_help(long_form); }

// A given value wins over the default: mode is "cloud" until --mode says otherwise. A flag has an
// empty list in given_, so it falls through the first test and, having no default, yields nothing,
// as does an unknown name.
std::optional<std::string> CommandLine::value(std::string_view arg_name) const {
  if (auto it = given_.find(arg_name); it != given_.end() && !it->second.empty()) return it->second.front();
  for (const auto& o : option_defs()) {
    if (o.arg_name == arg_name && o.default_value) return std::string(*o.default_value);
  }
  return std::nullopt;
}

// Unlike value, this does not fall back to the default, so it also tells whether an option was
// really given.
std::optional<std::vector<std::string>> CommandLine::values(std::string_view arg_name) const {
  if (auto it = given_.find(arg_name); it != given_.end()) return it->second;
  return std::nullopt;
}

// True for any option that was given, since parse_command_line makes an entry for each of them,
// flag or not.
bool CommandLine::flag(std::string_view arg_name) const { return given_.contains(arg_name); }

// No positional arguments are declared, so a stray word is refused just as an unknown option is.
base::Result<CommandLine, CliExit> parse_command_line(std::span<const std::string> args) {
  CLI::App app{std::string(kAbout), std::string(kProgramName)};
  app.formatter(std::make_shared<cli_detail::HelpFormatter>());
  app.failure_message(cli_detail::failure_text);
  // -h and --help are registered apart so that CLI11 asks the formatter for two different modes.
  // The descriptions passed here are not displayed, since HelpFormatter ignores CLI11's own
  // layout.
  app.set_help_flag("-h", std::string(cli_detail::kShortHelpHelp));
  app.set_help_all_flag("--help", std::string(cli_detail::kLongHelpHelp));
  app.set_version_flag("-v,--version", fmt::format("{} {}", kProgramName, kVersion),
                       std::string(cli_detail::kVersionHelp));

  // A CLI11 check reports failure by returning a message and success by returning an empty string.
  // It runs on each value, so --use-twilio with an empty second value is refused.
  const CLI::Validator not_empty(
      [](std::string& v) { return v.empty() ? std::string("an empty value is not allowed") : std::string(); },
      "");
  // Pairs each argument name with its option for the collecting loop at the end. The options
  // belong to app, so the pointers must not outlive it.
  std::vector<std::pair<std::string_view, CLI::Option*>> declared;
  for (const auto& o : option_defs()) {
    std::string names = fmt::format("--{}", o.long_name);
    if (o.short_letter) names = fmt::format("-{},{}", o.short_letter, names);
    CLI::Option* opt = nullptr;
    if (o.values == 0) {
      // The const matters: given a non-const string, CLI11 picks the add_flag overload that binds
      // the variable and writes the flag's result into it, and this string is gone by the time the
      // parse runs.
      const std::string help(o.help);
      opt = app.add_flag(names, help);
      // A flag is only present or absent: "--audit=false" must not count as present.
      opt->disable_flag_override();
    } else {
      opt = app.add_option(names)->description(std::string(o.help));
      // An exact count: --use-twilio followed by a single value is refused.
      opt->expected(o.values);
      opt->type_name(cli_detail::value_display(o));
      // Giving the same option a second time is an error; the later value does not win.
      opt->multi_option_policy(CLI::MultiOptionPolicy::Throw);
      if (!o.empty_ok) opt->check(not_empty);
      if (!o.allowed.empty()) {
        // The match is case-sensitive: cloud passes, Cloud is refused.
        opt->check(CLI::IsMember(std::vector<std::string>(o.allowed.begin(), o.allowed.end())).description(""));
      }
    }
    // Hidden options are left out by our own help text; CLI11's hidden group
    // would also blank the option's name in its error messages.
    declared.emplace_back(o.arg_name, opt);
  }

  std::vector<std::string> reversed(args.rbegin(), args.rend());  // CLI11 takes the arguments back to front
  try {
    // Requests for help and version are thrown too, as ParseError types with exit code zero, so
    // the handler below serves them as well as real failures.
    app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    std::ostringstream out, err;
    CliExit exit;
    // Writes help and version text to out and failures to err. The string streams capture both, so
    // nothing is printed here and the caller decides what to do with the text.
    exit.status = app.exit(e, out, err);
    exit.out = out.str();
    exit.err = err.str();
    return base::Unexpected(std::move(exit));
  }

  CommandLine cl;
  for (const auto& [arg, opt] : declared) {
    // An absent option gets no entry at all; flag and values depend on that.
    if (opt->count() == 0) continue;
    auto& into = cl.given_[std::string(arg)];
    // For a flag, whose expected minimum is 0, the entry made above is enough. The result text
    // CLI11 records for a flag is left out, so its list stays empty.
    if (opt->get_expected_min() > 0) into = opt->results();
  }
  return cl;
}

}  // namespace kiv_server::config
