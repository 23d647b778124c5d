#pragma once
// FluentdAppenderConfig: the configuration of one appender of kind "fluentd",
// read from that appender's entry of the log configuration file.

#include <optional>
#include <string>

#include "base/log/yaml_value.hpp"

namespace fluentd_appender {

struct FluentdAppenderConfig {
  std::string addr;                  // "host:port", kept as written; resolved when the worker connects
  std::optional<std::string> tag;    // absent: the empty tag
  std::optional<base::log::yaml_value::EncoderConfig> encoder;  // absent: the default pattern encoder
};

// Reads the entry's members other than `kind` and `filters`. Members are
// taken in key order (number keys first, then texts in byte order); the
// numbers 0, 1 and 2 stand for `addr`, `tag` and `encoder`. Unknown members
// are skipped. Errors: "Missing field addr", "Duplicate field <name>",
// "Invalid type <found>. Expected a string", "Invalid value <found>. Expected
// field index 0 <= i < 3", "Invalid type <found>. Expected field identifier",
// and those of the encoder reader.
base::Result<FluentdAppenderConfig, base::log::Error> read_fluentd_appender_config(const YAML::Node& members);

}  // namespace fluentd_appender
