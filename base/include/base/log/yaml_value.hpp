#pragma once
// Reading generic configuration values out of a log configuration file's YAML
// tree: what kind of value a node holds by the YAML core schema (a plain 8080
// is a number, a quoted "8080" a text), how to describe it in an error, and
// the reader of an `encoder` member (a map naming its `kind`). Shared by the
// program's log configuration reader and the appenders that read their own
// members; built in its own target (kiv_log_yaml), which links yaml-cpp.

#include <cstdint>
#include <optional>
#include <string>

#include <yaml-cpp/yaml.h>

#include "base/log/framework.hpp"
#include "base/result.hpp"

namespace base::log::yaml_value {

enum class Type { Null, Bool, Unsigned, Signed, Float, String, Sequence, Map };
Type type_of(const YAML::Node& node);

// The node's value when it is an unsigned whole number.
std::optional<std::uint64_t> as_unsigned(const YAML::Node& node);

// "integer `8080`", "string \"x\"", "boolean `true`", "null", "map", ...
std::string describe(const YAML::Node& node);

// "Invalid type <description>. Expected <expected>"
base::log::Error invalid_type(const YAML::Node& found, std::string_view expected);

// Reads a text: anything else (a null too) is an invalid type, "a string".
base::Result<std::string, base::log::Error> read_string(const YAML::Node& node);

// An encoder's configuration as the file gives it: the kind and the kind's
// own members, not yet interpreted.
struct EncoderConfig {
  std::string kind;
  YAML::Node config;  // a map of the members other than `kind`
};
base::Result<EncoderConfig, base::log::Error> read_encoder_config(const YAML::Node& node);

// Looks the kind up among the table's encoder kinds and builds the encoder.
base::Result<base::log::EncoderPtr, base::log::Error> build_encoder(const EncoderConfig& config,
                                                                    const base::log::Kinds& kinds);

// A copy of map `node` without the members named in `drop`.
YAML::Node without(const YAML::Node& node, std::initializer_list<std::string_view> drop);

}  // namespace base::log::yaml_value
