/*
 * Builds a `FileConfig` from YAML text in two steps: the text is loaded into a node tree, then
 * `parse` walks it. Failures have two grades. A malformed document, refresh rate or root logger
 * refuses the whole configuration, while a fault inside a single appender or logger is printed to
 * standard error and leaves out only that entry. Appenders are built first, because the root
 * logger and the other loggers may refer only to names that were built.
 */
#include "logging/config_file.hpp"

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <set>

#include <yaml-cpp/yaml.h>

#include "base/log/yaml_value.hpp"
#include "base/read_file.hpp"
#include "logging/kinds.hpp"

namespace kiv_server::logging {
namespace config_file_detail {

namespace yv = base::log::yaml_value;
using base::Unexpected;
using base::log::Error;

// The views need not end in a null character, so each is printed with an explicit length.
void left_out(std::string_view what, std::string_view name, const Error& cause) {
  std::fprintf(stderr, "log configuration: %.*s `%.*s` left out: %s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(name.size()), name.data(), cause.display().c_str());
}

base::Result<std::vector<std::string>, Error> read_names(const YAML::Node& node) {
  std::vector<std::string> names;
  // A missing or null list counts as empty, so a logger may leave out its appenders.
  if (!node || yv::type_of(node) == yv::Type::Null) return names;
  if (!node.IsSequence()) return Unexpected(yv::invalid_type(node, "a sequence of appender names"));
  for (const auto& n : node) {
    auto s = yv::read_string(n);
    if (!s) return Unexpected(std::move(s).error());
    names.push_back(std::move(*s));
  }
  return names;
}

// Looks up builders in `kinds` by the `kind` text, first for each filter and then for the appender
// itself. The first failure abandons the whole entry, so an appender never comes back with only
// part of its filters.
base::Result<std::shared_ptr<base::log::AppenderEntry>, Error> build_appender(const std::string& name,
                                                                               const YAML::Node& entry,
                                                                               const base::log::Kinds& kinds) {
  if (!entry.IsMap()) return Unexpected(yv::invalid_type(entry, "an appender (a map with `kind`)"));
  auto kind_node = entry["kind"];
  if (!kind_node) return Unexpected(Error("Missing field kind"));
  auto kind = yv::read_string(kind_node);
  if (!kind) return Unexpected(std::move(kind).error());
  auto out = std::make_shared<base::log::AppenderEntry>();
  out->name = name;
  if (auto filters = entry["filters"]; filters && yv::type_of(filters) != yv::Type::Null) {
    if (!filters.IsSequence()) return Unexpected(yv::invalid_type(filters, "a sequence of filters"));
    for (const auto& f : filters) {
      if (!f.IsMap()) return Unexpected(yv::invalid_type(f, "a filter (a map with `kind`)"));
      auto fkind = f["kind"] ? yv::read_string(f["kind"]) : Unexpected(Error("Missing field kind"));
      if (!fkind) return Unexpected(std::move(fkind).error());
      auto builder = kinds.filter(*fkind);
      if (!builder) return Unexpected(std::move(builder).error());
      auto built = (**builder)(yv::without(f, {"kind"}), kinds);
      if (!built) return Unexpected(std::move(built).error());
      out->filters.push_back(std::move(*built));
    }
  }
  auto builder = kinds.appender(*kind);
  if (!builder) return Unexpected(std::move(builder).error());
  // The keys handled here are taken out, so the builder sees only the settings of its own kind.
  auto built = (**builder)(yv::without(entry, {"kind", "filters"}), kinds);
  if (!built) return Unexpected(std::move(built).error());
  out->appender = std::move(*built);
  return out;
}

// Refuses a key outside `known`, so that a misspelt setting gives an error instead of being
// silently ignored. A key that is itself a map or a sequence never matches and is shown as `?`.
base::Result<void, Error> only_members(const YAML::Node& map, std::initializer_list<std::string_view> known,
                                       std::string_view where) {
  for (const auto& kv : map) {
    bool ok = false;
    for (auto k : known) ok = ok || (kv.first.IsScalar() && kv.first.Scalar() == k);
    if (!ok) {
      return Unexpected(Error(fmt::format("unknown field `{}` in {}", kv.first.IsScalar() ? kv.first.Scalar() : "?",
                                          where)));
    }
  }
  return {};
}

base::Result<base::log::LoggerEntry, Error> read_logger(const std::string& name, const YAML::Node& entry) {
  if (!entry.IsMap()) return Unexpected(yv::invalid_type(entry, "a logger (a map)"));
  if (auto r = only_members(entry, {"level", "appenders", "additive"}, "a logger"); !r) return Unexpected(r.error());
  base::log::LoggerEntry l;
  l.name = name;
  // The level is required here, whereas `parse` gives a root logger without one the level Info.
  if (!entry["level"]) return Unexpected(Error("Missing field level"));
  auto level = read_level(entry["level"]);
  if (!level) return Unexpected(std::move(level).error());
  l.level = *level;
  auto names = read_names(entry["appenders"]);
  if (!names) return Unexpected(std::move(names).error());
  l.appenders = std::move(*names);
  if (auto a = entry["additive"]; a && yv::type_of(a) != yv::Type::Null) {
    if (yv::type_of(a) != yv::Type::Bool) return Unexpected(yv::invalid_type(a, "a boolean"));
    l.additive = a.as<bool>();
  }
  return l;
}

base::Result<FileConfig, Error> parse(const YAML::Node& doc, const base::log::Kinds& kinds) {
  FileConfig out;
  // An empty document is valid and gives the defaults of `FileConfig`.
  if (yv::type_of(doc) == yv::Type::Null) return out;
  if (!doc.IsMap()) return Unexpected(yv::invalid_type(doc, "a log configuration (a map)"));
  if (auto r = only_members(doc, {"refresh_rate", "appenders", "root", "loggers"}, "the log configuration"); !r) {
    return Unexpected(r.error());
  }
  if (auto rr = doc["refresh_rate"]; rr && yv::type_of(rr) != yv::Type::Null) {
    if (!rr.IsScalar()) return Unexpected(yv::invalid_type(rr, "a duration"));
    auto d = parse_duration(rr.Scalar());
    if (!d) return Unexpected(std::move(d).error());
    out.refresh_rate = *d;
  }
  auto& config = out.config;
  // Names of the appenders that were built; the references of the root logger and the loggers are
  // checked against it below.
  std::set<std::string> built;
  if (auto apps = doc["appenders"]; apps && yv::type_of(apps) != yv::Type::Null) {
    if (!apps.IsMap()) return Unexpected(yv::invalid_type(apps, "a map of appenders"));
    for (const auto& kv : apps) {
      // Throws for a key that is a map or a sequence; `parse_config_text` catches it, so such a
      // key refuses the whole document, not just the entry.
      auto name = kv.first.as<std::string>();
      auto a = build_appender(name, kv.second, kinds);
      if (!a) {
        left_out("appender", name, a.error());
        continue;
      }
      // The name is taken only after a successful build, so a later entry may use a name whose
      // earlier entry failed. Among entries that build, the first wins.
      if (!built.insert(name).second) {
        left_out("appender", name, Error("the name is used twice"));
        continue;
      }
      config.appenders.push_back(std::move(*a));
    }
  }
  if (auto root = doc["root"]; root && yv::type_of(root) != yv::Type::Null) {
    if (!root.IsMap()) return Unexpected(yv::invalid_type(root, "the root logger (a map)"));
    if (auto r = only_members(root, {"level", "appenders"}, "the root logger"); !r) return Unexpected(r.error());
    config.root_level = base::log::LevelFilter::Info;
    if (root["level"]) {
      auto level = read_level(root["level"]);
      if (!level) return Unexpected(std::move(level).error());
      config.root_level = *level;
    }
    auto names = read_names(root["appenders"]);
    if (!names) return Unexpected(std::move(names).error());
    // An unknown name costs the root logger only that one appender; a logger further down is left
    // out entirely in the same case.
    for (auto& n : *names) {
      if (built.contains(n)) {
        config.root_appenders.push_back(std::move(n));
      } else {
        left_out("root appender", n, Error("no appender of that name"));
      }
    }
  }
  if (auto loggers = doc["loggers"]; loggers && yv::type_of(loggers) != yv::Type::Null) {
    if (!loggers.IsMap()) return Unexpected(yv::invalid_type(loggers, "a map of loggers"));
    std::set<std::string> seen;
    for (const auto& kv : loggers) {
      auto name = kv.first.as<std::string>();
      auto l = read_logger(name, kv.second);
      if (!l) {
        left_out("logger", name, l.error());
        continue;
      }
      bool missing = false;
      for (const auto& a : l->appenders) {
        if (!built.contains(a)) {
          left_out("logger", name, Error(fmt::format("it names a nonexistent appender `{}`", a)));
          missing = true;
          break;
        }
      }
      if (missing) continue;
      // Checked last, so a logger already left out does not block a later one of the same name.
      if (!seen.insert(name).second) {
        left_out("logger", name, Error("the name is used twice"));
        continue;
      }
      config.loggers.push_back(std::move(*l));
    }
  }
  return out;
}

}  // namespace config_file_detail

// Converts a whole number and a unit to milliseconds; a bare number counts as seconds. `5 min`
// gives 5 * 60000 = 300000, and `30` gives 30000. Units are case-sensitive and only the spaces
// before them are dropped, so `5 MIN` is refused, and so is a space after the unit.
base::Result<std::chrono::milliseconds, base::log::Error> parse_duration(std::string_view text) {
  auto bad = [&] { return base::Unexpected(base::log::Error(fmt::format("invalid duration `{}`", text))); };
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end == text.data()) return bad();
  std::string_view unit(end, text.data() + text.size() - end);
  while (unit.starts_with(' ')) unit.remove_prefix(1);
  static const std::pair<std::string_view, std::uint64_t> kUnits[] = {
      {"", 1000},        {"ms", 1},           {"millis", 1},     {"milliseconds", 1}, {"s", 1000},
      {"sec", 1000},     {"secs", 1000},      {"second", 1000},  {"seconds", 1000},   {"m", 60000},
      {"min", 60000},    {"mins", 60000},     {"minute", 60000}, {"minutes", 60000},  {"h", 3600000},
      {"hour", 3600000}, {"hours", 3600000}};
  for (const auto& [name, ms] : kUnits) {
    if (unit == name) {
      // Keeps the product in range: even UINT32_MAX hours come to about 1.5e16 milliseconds, well
      // within a signed 64-bit count.
      if (n > UINT32_MAX) return bad();
      return std::chrono::milliseconds(n * ms);
    }
  }
  return bad();
}

namespace {

// Nothing, or why a file of that name is no log configuration file.
std::optional<base::log::Error> config_file_format_error(const std::string& path) {
  using base::log::Error;
  // The comparison below is exact, so `.YAML` is refused, and a file named just `.yaml` has no
  // extension by the rules of `std::filesystem`.
  auto ext = std::filesystem::path(path).extension().string();
  if (ext == ".yaml" || ext == ".yml") return std::nullopt;
  if (ext.empty()) return Error(fmt::format("the file `{}` has no extension", path));
  return Error(fmt::format("unsupported file format `{}`", ext.substr(1)));
}

}  // namespace

base::Result<FileConfig, base::log::Error> read_config_file(const std::string& path, const base::log::Kinds& kinds) {
  using base::log::Error;
  // Checked before reading, so a file with the wrong extension is not even opened.
  if (auto bad = config_file_format_error(path)) return base::Unexpected(std::move(*bad));
  // A file that opens yet cannot be read to its end (a directory, or one
  // past the bound) is no configuration either: parsing what was read would
  // install an empty or a partial one.
  auto file = base::read_file(path, base::kMaxStartupFileBytes);
  if (file.error) return base::Unexpected(Error(fmt::format("error reading `{}`: {}", path, file.error.message())));
  return parse_config_text(path, std::move(file.text), kinds);
}

base::Result<FileConfig, base::log::Error> parse_config_text(const std::string& path, std::string text,
                                                             const base::log::Kinds& kinds) {
  using base::log::Error;
  // Repeated here because this function can also be called directly, with text already at hand.
  if (auto bad = config_file_format_error(path)) return base::Unexpected(std::move(*bad));
  YAML::Node doc;
  try {
    doc = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    return base::Unexpected(Error(fmt::format("invalid YAML in `{}`: {}", path, e.what())));
  }
  // A separate `try` keeps the two messages apart: the first is for text that is no YAML, this one
  // for valid YAML whose nodes cannot be converted as `parse` asks.
  try {
    auto file = config_file_detail::parse(doc, kinds);
    // The text is moved only once `parse` has succeeded, and then stays with the configuration it
    // produced.
    if (file) file->text = std::move(text);
    return file;
  } catch (const YAML::Exception& e) {  // a key that is no scalar, and such
    return base::Unexpected(Error(fmt::format("invalid log configuration `{}`: {}", path, e.what())));
  }
}

}  // namespace kiv_server::logging
