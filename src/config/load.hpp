#pragma once
// The configuration loader: command line, optional JSON
// configuration file, environment and built-in defaults, in that order, each
// source overriding what came before it (with the few exceptions documented in
// load.cpp). Runs once, on the main thread, before logging exists: its three
// messages about the configuration file are plain lines on standard output.

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/common.h>

#include "base/result.hpp"
#include "config/config.hpp"

namespace kiv_server::config {

// The relay host used for the built-in relay URLs.
inline constexpr std::string_view kDefaultRelayHost = "relay.orvozem.net";
inline constexpr std::string_view kDefaultRelayTcpUrl = "relay.orvozem.net:8080";
inline constexpr std::string_view kDefaultRelayHttpUrl = "https://relay.orvozem.net";

// Messages printed about the configuration file.
inline constexpr std::string_view kFileUnreadable = "Unable to load configuration file";
inline constexpr std::string_view kFileInvalid = "Default configuration loaded, Invalid config file";
inline constexpr std::string_view kFileLoaded = "Configuration loaded";

// Looks an environment variable up: nothing when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The command line ended the process before any configuration was read: help
// or version printed (status 0), or a refused command line.
struct LoadExit {
  int status = 0;
  std::string out;  // for standard output
  std::string err;  // for standard error
};

// A record the loader has for the log: it runs before logging is set up, so
// the program writes these once it is (under the target kiv_server::config).
struct LoadRecord {
  spdlog::level::level_enum level;
  std::string text;

  friend bool operator==(const LoadRecord&, const LoadRecord&) = default;
};

// What the loader printed on standard output, line by line, and its records
// for the log, in order: a value that does not parse, a setting the chosen
// mode does not use.
struct LoadOutput {
  std::string out;
  std::vector<LoadRecord> records;
};

// The loader proper. `args` are the arguments after the program name.
// Throws FatalStop for an unusable listener URL (when the external URL must
// be derived from it) and for an interval that is zero or too long (the text
// names the setting).
base::Result<Config, LoadExit> load_config(std::span<const std::string> args, const EnvLookup& env,
                                           LoadOutput& printed);

// Builds the process's configuration from its command line (main's argc and
// argv), the optional configuration file and the environment, and hands back
// the loader's records for the log. Called once, first thing in main, before
// logging exists and before any other thread; prints and exits on a refusal.
Config load_process_config(int argc, const char* const* argv, std::vector<LoadRecord>& records);

// The process environment, as load_config reads it (a value that is not valid
// UTF-8 counts as not set).
std::optional<std::string> process_env(const char* name);

// Parses an unsigned decimal number: digits only, one optional leading "+".
std::optional<std::uint64_t> parse_number(std::string_view text);

// The external URL derived from a listener URL, parsed the way browsers parse
// URLs: scheme, "://127.0.0.1:" and the port (4491 when the URL has none or
// the default one of a special scheme). Throws FatalStop when the URL does
// not parse.
std::string derive_external_url(std::string_view listener_url);

}  // namespace kiv_server::config
