#pragma once
// The command line of kiv-server: the program identity, the 35 options and
// their checks, declared to CLI11. The loader (load.hpp) asks the accepted command line
// for values by argument name (which differs from the long name for several
// options). Nothing here reads the environment or the configuration file.
//
// Thread-safety: plain values; parse_command_line keeps no state.

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace kiv_server::config {

inline constexpr std::string_view kProgramName = "kiv-server";
inline constexpr std::string_view kVersion = "1.8.0";
inline constexpr std::string_view kAuthor = "Tarvenholme";
inline constexpr std::string_view kAbout = "Kiv-Server for OrvoZem remote connection centralization";

// One declared option. A flag has no value names and `values == 0`.
struct OptionDef {
  std::string_view arg_name;             // key under which the loader asks for the value
  std::string_view long_name;            // after "--"
  char short_letter = 0;                 // after "-", 0 when none
  std::vector<std::string_view> value_names;  // shown in the help; empty: the argument name is shown
  int values = 1;                        // exact number of values; 0 for a flag
  std::optional<std::string_view> default_value;
  std::vector<std::string_view> allowed;  // empty: any value
  bool empty_ok = false;                 // whether an empty value is accepted
  bool hidden = false;                   // accepted but left out of the help
  std::string_view help;
  std::string_view long_help;            // shown by "--help" when set
};

// The options in declaration order.
std::span<const OptionDef> option_defs();

struct CliExit;
class CommandLine;
base::Result<CommandLine, CliExit> parse_command_line(std::span<const std::string> args);

// The accepted command line. Every question is by argument name.
class CommandLine {
 public:
  // The value of a one-value option: the value given, else its default, else nothing.
  std::optional<std::string> value(std::string_view arg_name) const;
  // All values of an option in the order given, or nothing when it is absent.
  std::optional<std::vector<std::string>> values(std::string_view arg_name) const;
  // Whether a flag is present.
  bool flag(std::string_view arg_name) const;

 private:
  friend base::Result<CommandLine, CliExit> parse_command_line(std::span<const std::string> args);
  std::map<std::string, std::vector<std::string>, std::less<>> given_;  // arg name -> values (flags: empty)
};

// The command line ends the process: help or version asked for (status 0,
// text for standard output), or a refused command line (non-zero status, text
// for standard error).
struct CliExit {
  int status = 0;
  std::string out;
  std::string err;
};

// Checks `args` (the arguments after the program name) against the options.
base::Result<CommandLine, CliExit> parse_command_line(std::span<const std::string> args);

// The help text; `long_form` is what "--help" shows, otherwise what "-h" shows.
std::string help_text(bool long_form);

}  // namespace kiv_server::config
