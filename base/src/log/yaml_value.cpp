#include "base/log/yaml_value.hpp"

#include <charconv>
#include <regex>

namespace base::log::yaml_value {
namespace {

bool is_plain(const YAML::Node& node) { return node.Tag() == "?" || node.Tag().empty(); }

bool one_of(const std::string& s, std::initializer_list<std::string_view> names) {
  for (auto n : names) {
    if (s == n) return true;
  }
  return false;
}

bool looks_integer(const std::string& s) {
  static const std::regex kInt("[-+]?[0-9]+|0o[0-7]+|0x[0-9a-fA-F]+");
  return std::regex_match(s, kInt);
}

bool looks_float(const std::string& s) {
  static const std::regex kFloat(
      R"([-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?|[-+]?\.(inf|Inf|INF)|\.(nan|NaN|NAN))");
  return std::regex_match(s, kFloat);
}

}  // namespace

Type type_of(const YAML::Node& node) {
  if (!node.IsDefined() || node.IsNull()) return Type::Null;
  if (node.IsSequence()) return Type::Sequence;
  if (node.IsMap()) return Type::Map;
  const auto& s = node.Scalar();
  if (!is_plain(node)) return Type::String;
  if (one_of(s, {"", "~", "null", "Null", "NULL"})) return Type::Null;
  if (one_of(s, {"true", "True", "TRUE", "false", "False", "FALSE"})) return Type::Bool;
  if (looks_integer(s)) return s.starts_with('-') ? Type::Signed : Type::Unsigned;
  if (looks_float(s)) return Type::Float;
  return Type::String;
}

std::optional<std::uint64_t> as_unsigned(const YAML::Node& node) {
  if (type_of(node) != Type::Unsigned) return std::nullopt;
  std::string_view s = node.Scalar();
  if (s.starts_with('+')) s.remove_prefix(1);
  int base = 10;
  if (s.starts_with("0x")) base = 16, s.remove_prefix(2);
  else if (s.starts_with("0o")) base = 8, s.remove_prefix(2);
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string describe(const YAML::Node& node) {
  switch (type_of(node)) {
    case Type::Null: return "null";
    case Type::Bool: return fmt::format("boolean `{}`", node.Scalar());
    case Type::Unsigned:
    case Type::Signed: return fmt::format("integer `{}`", node.Scalar());
    case Type::Float: return fmt::format("floating point `{}`", node.Scalar());
    case Type::String: return fmt::format("string \"{}\"", node.Scalar());
    case Type::Sequence: return "sequence";
    case Type::Map: return "map";
  }
  return "value";
}

base::log::Error invalid_type(const YAML::Node& found, std::string_view expected) {
  return base::log::Error(fmt::format("Invalid type {}. Expected {}", describe(found), expected));
}

base::Result<std::string, base::log::Error> read_string(const YAML::Node& node) {
  if (type_of(node) == Type::Null || !node.IsScalar()) return base::Unexpected(invalid_type(node, "a string"));
  if (type_of(node) != Type::String) return base::Unexpected(invalid_type(node, "a string"));
  return node.Scalar();
}

YAML::Node without(const YAML::Node& node, std::initializer_list<std::string_view> drop) {
  YAML::Node out(YAML::NodeType::Map);
  for (const auto& kv : node) {
    bool dropped = false;
    if (kv.first.IsScalar()) {
      for (auto d : drop) dropped = dropped || kv.first.Scalar() == d;
    }
    if (!dropped) out[kv.first] = kv.second;
  }
  return out;
}

base::Result<EncoderConfig, base::log::Error> read_encoder_config(const YAML::Node& node) {
  if (!node.IsMap()) return base::Unexpected(invalid_type(node, "an encoder configuration (a map with `kind`)"));
  auto kind = node["kind"];
  if (!kind) return base::Unexpected(base::log::Error("Missing field kind"));
  auto text = read_string(kind);
  if (!text) return base::Unexpected(std::move(text).error());
  return EncoderConfig{std::move(*text), without(node, {"kind"})};
}

base::Result<base::log::EncoderPtr, base::log::Error> build_encoder(const EncoderConfig& config,
                                                                    const base::log::Kinds& kinds) {
  auto builder = kinds.encoder(config.kind);
  if (!builder) return base::Unexpected(std::move(builder).error());
  return (**builder)(config.config, kinds);
}

}  // namespace base::log::yaml_value
