#pragma once
// The logging framework under the facade (base/log.hpp): appenders, encoders,
// filters and a tree of loggers by module path, installed as a whole
// `Configuration`. spdlog carries the records from the call site to the
// appenders.
//
// Thread-safe: installing a configuration swaps it as a whole while others log.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <spdlog/common.h>

#include "base/display.hpp"
#include "base/log.hpp"
#include "base/result.hpp"

namespace YAML {
class Node;
}

namespace base::log {

// Levels, from the most to the least severe.
enum class Level { Error, Warn, Info, Debug, Trace };
// A level filter lets a record through when the record is at least as severe.
enum class LevelFilter { Off, Error, Warn, Info, Debug, Trace };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level);
// "off", "error", "warn", "info", "debug", "trace" in any case.
std::optional<LevelFilter> parse_level_filter(std::string_view text);
std::string_view level_filter_name(LevelFilter filter);
// spdlog's levels as a filter ("critical" counts as error).
LevelFilter level_filter_from(spdlog::level::level_enum level);
inline bool passes(Level level, LevelFilter filter) {
  return static_cast<int>(level) + 1 <= static_cast<int>(filter);
}

// One log record as appenders see it. Views stay valid during append only.
struct Record {
  Level level = Level::Info;
  std::string_view target;
  std::string_view message;
  std::chrono::system_clock::time_point time;
  std::size_t thread_id = 0;
};

// The framework's error: one line of text.
class Error {
 public:
  explicit Error(std::string text) : text_(std::move(text)) {}
  const std::string& display() const { return text_; }

 private:
  std::string text_;
};

// Turns a record into bytes appended to `out`. Thread-safe (const).
class Encoder {
 public:
  virtual ~Encoder() = default;
  virtual Result<void, Error> encode(std::string& out, const Record& record) const = 0;
};
using EncoderPtr = std::unique_ptr<Encoder>;

// The pattern encoder. Elements: {d} local date and time in ISO 8601 with
// fractional seconds and UTC offset, {d(<strftime>)} a date of that form,
// {l} level in capitals, {t} target, {m} message, {n} line end, {T} thread
// id; "{{" and "}}" stand for braces; everything else is literal.
class PatternEncoder final : public Encoder {
 public:
  static Result<std::unique_ptr<PatternEncoder>, Error> make(std::string_view pattern);
  Result<void, Error> encode(std::string& out, const Record& record) const override;

  struct Piece {
    enum class Kind { Literal, Date, DateFormat, Level, Target, Message, Newline, Thread } kind;
    std::string text;  // literal text or strftime format
  };

 private:
  explicit PatternEncoder(std::vector<Piece> pieces) : pieces_(std::move(pieces)) {}
  std::vector<Piece> pieces_;
};
inline constexpr std::string_view kDefaultPattern = "{d} {l} {t} - {m}{n}";

// Formats `time` as local ISO 8601 with nanoseconds and UTC offset.
void format_local_time(std::string& out, std::chrono::system_clock::time_point time);

// Where records end. append() is called from any thread, concurrently.
class Appender {
 public:
  virtual ~Appender() = default;
  virtual Result<void, Error> append(const Record& record) = 0;
  virtual void flush() = 0;
  // Names the type and its members, for diagnostics.
  virtual std::string debug() const = 0;
};
using AppenderPtr = std::unique_ptr<Appender>;

// A filter of an appender: a record goes on when accept() says so.
class Filter {
 public:
  virtual ~Filter() = default;
  virtual bool accept(const Record& record) const = 0;
};
using FilterPtr = std::unique_ptr<Filter>;

class ThresholdFilter final : public Filter {
 public:
  explicit ThresholdFilter(LevelFilter level) : level_(level) {}
  bool accept(const Record& record) const override { return passes(record.level, level_); }

 private:
  LevelFilter level_;
};

// The table of configuration kinds: the builders that turn one entry of a
// log configuration file (its members other than `kind` and `filters`) into
// an appender, encoder or filter. A builder gets the whole table, so that it
// can build nested encoders.
struct Kinds;
using AppenderBuilder = std::function<Result<AppenderPtr, Error>(const YAML::Node& config, const Kinds& kinds)>;
using EncoderBuilder = std::function<Result<EncoderPtr, Error>(const YAML::Node& config, const Kinds& kinds)>;
using FilterBuilder = std::function<Result<FilterPtr, Error>(const YAML::Node& config, const Kinds& kinds)>;
struct Kinds {
  std::map<std::string, AppenderBuilder, std::less<>> appenders;
  std::map<std::string, EncoderBuilder, std::less<>> encoders;
  std::map<std::string, FilterBuilder, std::less<>> filters;

  // The builder of encoder kind `kind`, or "no encoder deserializer for kind `x` registered".
  Result<const EncoderBuilder*, Error> encoder(std::string_view kind) const;
  Result<const AppenderBuilder*, Error> appender(std::string_view kind) const;
  Result<const FilterBuilder*, Error> filter(std::string_view kind) const;
};

// A whole logging configuration. Appenders are shared with the loggers that
// use them and live as long as the installed configuration holds them.
struct AppenderEntry {
  std::string name;
  std::shared_ptr<Appender> appender;
  std::vector<FilterPtr> filters;
};
struct LoggerEntry {
  std::string name;  // a module path; covers itself and "name::..."
  LevelFilter level = LevelFilter::Info;
  std::vector<std::string> appenders;
  bool additive = true;  // also hand records to the appenders of the parents
};
struct Configuration {
  std::vector<std::shared_ptr<AppenderEntry>> appenders;
  LevelFilter root_level = LevelFilter::Off;
  std::vector<std::string> root_appenders;
  std::vector<LoggerEntry> loggers;
};

// Checks names unique (appenders, loggers) and that every named appender exists.
Result<void, Error> check(const Configuration& config);

// Installs `config` as the logging of the whole process, replacing what was
// installed; the appenders of the old configuration are dropped once no
// logging thread holds them. Call check() first: unknown appenders are ignored.
void install(Configuration config);

// The level and appenders that decide records of `target` under `config`:
// the most specific logger whose name is the target or a leading part of it
// ending before "::", then its parents while additive, then the root.
struct Route {
  LevelFilter level = LevelFilter::Off;
  std::vector<std::shared_ptr<AppenderEntry>> appenders;
};
Route resolve(const Configuration& config, std::string_view target);

}  // namespace base::log
