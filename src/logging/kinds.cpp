/*
 * Turns the YAML entries of a log configuration into appenders, encoders and filters. The table
 * built at the end maps each kind name to a builder function, which receives the entry's node and,
 * for nested parts, the table itself. Builders read members through small typed helpers and stop
 * at the first error, handing it back as a Result. The two file kinds share one builder and differ
 * only in the roll policy passed to it.
 */
#include "logging/kinds.hpp"

#include <yaml-cpp/yaml.h>

#include "base/log/yaml_value.hpp"
#include "logging/appenders.hpp"
#include "logging/json_encoder.hpp"

namespace kiv_server::logging {
namespace kinds_detail {

namespace yv = base::log::yaml_value;
using base::Unexpected;
using base::log::Error;

template <class T>
using R = base::Result<T, Error>;

// The presence test comes first so that an absent member is reported by its name; a present one is
// judged by read_string alone.
R<std::string> required_string(const YAML::Node& config, const char* name) {
  auto n = config[name];
  if (!n) return Unexpected(Error(fmt::format("Missing field {}", name)));
  return yv::read_string(n);
}

// Absence and an explicit null both give an empty optional, which is a success; only a present
// value that read_string refuses is an error. Callers therefore check the Result first and the
// optional second.
R<std::optional<std::string>> optional_string(const YAML::Node& config, const char* name) {
  auto n = config[name];
  if (!n || yv::type_of(n) == yv::Type::Null) return std::optional<std::string>();
  auto s = yv::read_string(n);
  if (!s) return Unexpected(std::move(s).error());
  return std::optional<std::string>(std::move(*s));
}

// An empty member such as "append:" is null in YAML and takes the fallback, while a value of
// another type is an error rather than being converted.
R<bool> optional_bool(const YAML::Node& config, const char* name, bool fallback) {
  auto n = config[name];
  if (!n || yv::type_of(n) == yv::Type::Null) return fallback;
  if (yv::type_of(n) != yv::Type::Bool) return Unexpected(yv::invalid_type(n, "a boolean"));
  return n.as<bool>();
}

// The range is checked on the wider value before narrowing: 4294967296 is refused here, where the
// cast alone would turn it into 0.
R<std::uint32_t> optional_u32(const YAML::Node& config, const char* name, std::uint32_t fallback) {
  auto n = config[name];
  if (!n || yv::type_of(n) == yv::Type::Null) return fallback;
  auto v = yv::as_unsigned(n);
  if (!v || *v > UINT32_MAX) return Unexpected(yv::invalid_type(n, "a u32"));
  return static_cast<std::uint32_t>(*v);
}

}  // namespace kinds_detail

// Fails in two ways: a node that is no string keeps read_string's error, and an unknown word is
// quoted in a new one.
base::Result<base::log::LevelFilter, base::log::Error> read_level(const YAML::Node& n) {
  namespace yv = base::log::yaml_value;
  using base::Unexpected;
  using base::log::Error;
  auto s = yv::read_string(n);
  if (!s) return Unexpected(std::move(s).error());
  auto l = base::log::parse_level_filter(*s);
  if (!l) return Unexpected(Error(fmt::format("unknown level `{}`", *s)));
  return *l;
}

namespace kinds_detail {
using base::Unexpected;
using base::log::Error;
template <class T>
using R = base::Result<T, Error>;
namespace yv = base::log::yaml_value;

// The member `encoder`, or the default pattern encoder.
R<base::log::EncoderPtr> encoder_of(const YAML::Node& config, const base::log::Kinds& kinds) {
  auto n = config["encoder"];
  if (!n || yv::type_of(n) == yv::Type::Null) {
    auto p = base::log::PatternEncoder::make(base::log::kDefaultPattern);
    return base::log::EncoderPtr(std::move(*p));
  }
  auto ec = yv::read_encoder_config(n);
  if (!ec) return Unexpected(std::move(ec).error());
  return yv::build_encoder(*ec, kinds);
}

R<base::log::AppenderPtr> console(const YAML::Node& config, const base::log::Kinds& kinds) {
  auto target = optional_string(config, "target");
  if (!target) return Unexpected(std::move(target).error());
  auto stream = ConsoleAppender::Stream::Stdout;
  // The first star opens the Result and the second the optional. Without a target both tests are
  // false, so the stream stays Stdout; any word other than the two names is refused.
  if (*target && **target == "stderr") {
    stream = ConsoleAppender::Stream::Stderr;
  } else if (*target && **target != "stdout") {
    return Unexpected(Error(fmt::format("unknown console target `{}`, expected stdout or stderr", **target)));
  }
  auto encoder = encoder_of(config, kinds);
  if (!encoder) return Unexpected(std::move(encoder).error());
  return base::log::AppenderPtr(std::make_unique<ConsoleAppender>(stream, std::move(*encoder)));
}

// The members `path`, `append` and `encoder` of file and rolling_file.
R<base::log::AppenderPtr> file_appender(const YAML::Node& config, const base::log::Kinds& kinds,
                                        std::optional<RollPolicy> policy) {
  // The appender is made last, so a bad path, append or encoder member returns before
  // FileAppender::make is called.
  auto path = required_string(config, "path");
  if (!path) return Unexpected(std::move(path).error());
  auto append = optional_bool(config, "append", true);
  if (!append) return Unexpected(std::move(append).error());
  auto encoder = encoder_of(config, kinds);
  if (!encoder) return Unexpected(std::move(encoder).error());
  auto a = FileAppender::make(*path, *append, std::move(*encoder), std::move(policy));
  if (!a) return Unexpected(std::move(a).error());
  return base::log::AppenderPtr(std::move(*a));
}

// No policy is passed, which is what sets this kind apart from rolling_file.
R<base::log::AppenderPtr> file(const YAML::Node& config, const base::log::Kinds& kinds) {
  return file_appender(config, kinds, std::nullopt);
}

// Builds the part of a policy that deals with a full file. The kind "delete" returns before the
// other members are read, so a pattern, base or count beside it is ignored.
R<std::unique_ptr<Roller>> roller(const YAML::Node& config) {
  if (!config.IsMap()) return Unexpected(yv::invalid_type(config, "a roller (a map with `kind`)"));
  auto kind = required_string(config, "kind");
  if (!kind) return Unexpected(std::move(kind).error());
  if (*kind == "delete") return std::unique_ptr<Roller>(std::make_unique<DeleteRoller>());
  if (*kind != "fixed_window") return Unexpected(Error(fmt::format("unknown roller kind `{}`", *kind)));
  auto pattern = required_string(config, "pattern");
  if (!pattern) return Unexpected(std::move(pattern).error());
  auto base = optional_u32(config, "base", 0);
  if (!base) return Unexpected(std::move(base).error());
  // optional_u32 would quietly turn a missing count into its fallback 0, so absence is caught
  // first. The base, by contrast, may be left out and starts at 0.
  if (!config["count"]) return Unexpected(Error("Missing field count"));
  auto count = optional_u32(config, "count", 0);
  if (!count) return Unexpected(std::move(count).error());
  auto r = FixedWindowRoller::make(*pattern, *base, *count);
  if (!r) return Unexpected(std::move(r).error());
  return std::unique_ptr<Roller>(std::move(*r));
}

// Checks the policy from the outside in (policy, trigger, limit, roller) and only then reads the
// members shared with file, so a policy error is reported before a missing path. Each level must
// be a map before it is indexed, because yaml-cpp throws when a scalar is indexed by key.
R<base::log::AppenderPtr> rolling_file(const YAML::Node& config, const base::log::Kinds& kinds) {
  auto policy = config["policy"];
  if (!policy) return Unexpected(Error("Missing field policy"));
  if (!policy.IsMap()) return Unexpected(yv::invalid_type(policy, "a policy (a map with `kind`)"));
  auto kind = required_string(policy, "kind");
  if (!kind) return Unexpected(std::move(kind).error());
  if (*kind != "compound") return Unexpected(Error(fmt::format("unknown policy kind `{}`", *kind)));
  auto trigger = policy["trigger"];
  if (!trigger || !trigger.IsMap()) return Unexpected(Error("Missing field trigger"));
  auto tkind = required_string(trigger, "kind");
  if (!tkind) return Unexpected(std::move(tkind).error());
  if (*tkind != "size") return Unexpected(Error(fmt::format("unknown trigger kind `{}`", *tkind)));
  auto limit_node = trigger["limit"];
  // The limit is taken as raw scalar text, so "10 mb" and a bare number both reach parse_size as
  // strings. A list or map here gets the same message as an absent limit.
  if (!limit_node || !limit_node.IsScalar()) return Unexpected(Error("Missing field limit"));
  auto limit = parse_size(limit_node.Scalar());
  if (!limit) return Unexpected(std::move(limit).error());
  if (!policy["roller"]) return Unexpected(Error("Missing field roller"));
  auto r = roller(policy["roller"]);
  if (!r) return Unexpected(std::move(r).error());
  return file_appender(config, kinds, RollPolicy{*limit, std::move(*r)});
}

// A missing or null pattern falls back to the default one; a given pattern that
// PatternEncoder::make refuses fails the entry.
R<base::log::EncoderPtr> pattern(const YAML::Node& config, const base::log::Kinds&) {
  auto p = optional_string(config, "pattern");
  if (!p) return Unexpected(std::move(p).error());
  auto e = base::log::PatternEncoder::make(p->value_or(std::string(base::log::kDefaultPattern)));
  if (!e) return Unexpected(std::move(e).error());
  return base::log::EncoderPtr(std::move(*e));
}

// Reads no members, so whatever else stands in the entry has no effect.
R<base::log::EncoderPtr> json(const YAML::Node&, const base::log::Kinds&) {
  return base::log::EncoderPtr(std::make_unique<JsonEncoder>());
}

// The level has no fallback: a threshold without one is an error instead of a filter that lets an
// arbitrary level through.
R<base::log::FilterPtr> threshold(const YAML::Node& config, const base::log::Kinds&) {
  auto n = config["level"];
  if (!n) return Unexpected(Error("Missing field level"));
  auto level = read_level(n);
  if (!level) return Unexpected(std::move(level).error());
  return base::log::FilterPtr(std::make_unique<base::log::ThresholdFilter>(*level));
}

}  // namespace kinds_detail

// The keys are the words a file writes as "kind". The table is returned by value, so a caller can
// add kinds to its own copy, as file_kinds does.
base::log::Kinds standard_kinds() {
  base::log::Kinds k;
  k.appenders.emplace("console", &kinds_detail::console);
  k.appenders.emplace("file", &kinds_detail::file);
  k.appenders.emplace("rolling_file", &kinds_detail::rolling_file);
  k.encoders.emplace("pattern", &kinds_detail::pattern);
  k.encoders.emplace("json", &kinds_detail::json);
  k.filters.emplace("threshold", &kinds_detail::threshold);
  return k;
}

}  // namespace kiv_server::logging
