#pragma once
// The log configuration file (YAML, extension "yaml" or "yml"):
//
//   refresh_rate: 30 seconds        # optional: re-read the file on this period
//   appenders:
//     <name>: {kind: <appender kind>, filters: [{kind: threshold, level: warn}], <kind's members>...}
//   root: {level: info, appenders: [<name>...]}
//   loggers:
//     <module path>: {level: debug, appenders: [<name>...], additive: true}
//
// A logger named "a" covers the targets "a" and "a::..."; with `additive`
// (the default) its records also go to the appenders of its parents and of
// the root. Appender kinds come from the table handed in (standard kinds plus
// "fluentd").

#include <chrono>
#include <optional>
#include <string>

#include "base/log/framework.hpp"

namespace kiv_server::logging {

struct FileConfig {
  base::log::Configuration config;
  std::optional<std::chrono::milliseconds> refresh_rate;
  std::string text;  // the file's text that `config` was built from
};

// Reads `path` and builds its appenders. Fails when the file cannot be read,
// its extension is not "yaml"/"yml", or it is not a configuration of the form
// above. An appender entry that cannot be built, or a logger that names a
// missing appender, is left out with one line on standard error naming the
// entry and the cause; the rest is returned.
base::Result<FileConfig, base::log::Error> read_config_file(const std::string& path, const base::log::Kinds& kinds);
// The same for a text already read from `path` (whose extension still decides the format).
base::Result<FileConfig, base::log::Error> parse_config_text(const std::string& path, std::string text,
                                                             const base::log::Kinds& kinds);

// "30 seconds", "500 ms", "2 minutes", or a bare number of seconds.
base::Result<std::chrono::milliseconds, base::log::Error> parse_duration(std::string_view text);

}  // namespace kiv_server::logging
