/*
 * Turns one YAML mapping into a FluentdAppenderConfig by copying its members out, sorting them by
 * key and reading them in that order. A key, whether text or number, is first resolved to a field
 * index, and the index then selects how the value is read. The first error ends the read, so the
 * sort order also decides which of several errors is reported.
 */
#include "fluentd_appender/config.hpp"

#include <algorithm>
#include <vector>

namespace fluentd_appender {

namespace yaml_value = base::log::yaml_value;

namespace {

// The positions are the field numbers: number keys, seen[] and the switch cases below all rely on
// this order.
constexpr std::string_view kFieldNames[] = {"addr", "tag", "encoder"};

// Ordering of keys as a generic value map keeps them: booleans, numbers, then texts.
int key_class(const YAML::Node& key) {
  using T = yaml_value::Type;
  switch (yaml_value::type_of(key)) {
    case T::Bool: return 0;
    case T::Unsigned: return 1;
    case T::Signed: return 2;
    case T::Float: return 3;
    case T::String: return 4;
    case T::Null: return 5;
    case T::Sequence: return 6;
    case T::Map: return 7;
  }
  return 8;
}

// Compares by class first, then unsigned numbers by value, so 2 comes before 10 although the text
// "10" sorts before "2". Keys that are not scalars compare as equal within their class.
bool key_less(const YAML::Node& a, const YAML::Node& b) {
  int ca = key_class(a), cb = key_class(b);
  if (ca != cb) return ca < cb;
  if (ca == 1) {
    auto ua = yaml_value::as_unsigned(a), ub = yaml_value::as_unsigned(b);
    if (ua && ub) return *ua < *ub;
  }
  if (a.IsScalar() && b.IsScalar()) return a.Scalar() < b.Scalar();  // byte order
  return false;
}

}  // namespace

base::Result<FluentdAppenderConfig, base::log::Error> read_fluentd_appender_config(const YAML::Node& members) {
  using base::Unexpected;
  using base::log::Error;
  // Null passes as a mapping without members and so ends at the missing addr error.
  if (!members.IsMap() && !members.IsNull()) {
    return Unexpected(yaml_value::invalid_type(members, "struct FluentdAppenderConfig"));
  }
  std::vector<std::pair<YAML::Node, YAML::Node>> entries;
  if (members.IsMap()) {
    for (const auto& kv : members) entries.emplace_back(kv.first, kv.second);
  }
  // Sorted through indices: assigning a YAML::Node writes through to the tree.
  std::vector<std::size_t> order(entries.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Stable, so keys that compare as equal stay in document order.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return key_less(entries[a].first, entries[b].first); });

  std::optional<std::string> addr;
  // Indexed by field, not by spelling: the number 0 followed by the text "addr" gives "Duplicate
  // field addr".
  bool seen[3] = {false, false, false};
  FluentdAppenderConfig config;
  for (auto at : order) {
    const auto& [key, value] = entries[at];
    int field = -1;
    auto type = yaml_value::type_of(key);
    if (type == yaml_value::Type::String) {
      for (int i = 0; i < 3; ++i) {
        if (key.Scalar() == kFieldNames[i]) field = i;
      }
      if (field < 0) continue;  // an unknown member: skipped with its value
    } else if (auto index = yaml_value::as_unsigned(key)) {
      // Checked before the narrowing cast, which keeps every later use of field as an index in
      // range.
      if (*index >= 3) {
        return Unexpected(Error(
            fmt::format("Invalid value {}. Expected field index 0 <= i < 3", yaml_value::describe(key))));
      }
      field = static_cast<int>(*index);
    } else {
      return Unexpected(yaml_value::invalid_type(key, "field identifier"));
    }
    if (seen[field]) return Unexpected(Error(fmt::format("Duplicate field {}", kFieldNames[field])));
    seen[field] = true;
    bool null = yaml_value::type_of(value) == yaml_value::Type::Null;
    switch (field) {
      case 0:
      case 1: {
        // A null tag stays absent, yet it is already marked as seen, so a second tag is still a
        // duplicate.
        if (field == 1 && null) break;
        auto s = yaml_value::read_string(value);
        if (!s) return Unexpected(std::move(s).error());
        (field == 0 ? addr : config.tag) = std::move(*s);
        break;
      }
      case 2: {
        if (null) break;
        auto e = yaml_value::read_encoder_config(value);
        if (!e) return Unexpected(std::move(e).error());
        config.encoder = std::move(*e);
        break;
      }
    }
  }
  // addr is held in an optional until here because the plain string in config could not tell an
  // absent member from an empty text.
  if (!addr) return Unexpected(Error("Missing field addr"));
  config.addr = std::move(*addr);
  return config;
}

}  // namespace fluentd_appender
