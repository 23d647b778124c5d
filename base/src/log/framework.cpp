/*
 * Turns a logging configuration into working loggers and renders their records as text. install()
 * hands the logger facade a factory; for each target the factory calls resolve(), which picks the
 * level and appenders from the loggers whose names cover the target, and wraps each appender in a
 * sink. A record then passes that sink's filters before it reaches the appender. PatternEncoder
 * parses its pattern once, in make(), so that encode() only walks the finished pieces.
 */
#include "base/log/framework.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <set>

#include <spdlog/sinks/sink.h>

namespace base::log {
namespace {

// Both tables are indexed by the numeric value of their enum, so their order must follow the
// enumerators.
constexpr std::string_view kLevelNames[] = {"ERROR", "WARN", "INFO", "DEBUG", "TRACE"};
constexpr std::string_view kFilterNames[] = {"off", "error", "warn", "info", "debug", "trace"};

Level from_spdlog(spdlog::level::level_enum l) {
  switch (l) {
    case spdlog::level::trace: return Level::Trace;
    case spdlog::level::debug: return Level::Debug;
    case spdlog::level::info: return Level::Info;
    case spdlog::level::warn: return Level::Warn;
    // Errors and critical records both end up here, as there is no separate level for critical.
    default: return Level::Error;
  }
}

spdlog::level::level_enum to_spdlog(LevelFilter f) {
  switch (f) {
    case LevelFilter::Off: return spdlog::level::off;
    case LevelFilter::Error: return spdlog::level::err;
    case LevelFilter::Warn: return spdlog::level::warn;
    case LevelFilter::Info: return spdlog::level::info;
    case LevelFilter::Debug: return spdlog::level::debug;
    case LevelFilter::Trace: return spdlog::level::trace;
  }
  return spdlog::level::off;
}

// Hands spdlog's records to one of our appenders, through its filters.
class AppenderSink final : public spdlog::sinks::sink {
 public:
  explicit AppenderSink(std::shared_ptr<AppenderEntry> entry) : entry_(std::move(entry)) {}

  void log(const spdlog::details::log_msg& msg) override {
    Record record{from_spdlog(msg.level), std::string_view(msg.logger_name.data(), msg.logger_name.size()), std::string_view(msg.payload.data(), msg.payload.size()),
                  msg.time, msg.thread_id};
    // The filters run in order, and the first that refuses the record drops it for this appender
    // only; other sinks still get it.
    for (const auto& f : entry_->filters) {
      if (!f->accept(record)) return;
    }
    auto r = entry_->appender->append(record);
    // Written straight to stderr, because a failure reported through a logger could come back to
    // this same appender.
    if (!r) std::fprintf(stderr, "log appender `%s` failed: %s\n", entry_->name.c_str(), r.error().display().c_str());
  }
  void flush() override { entry_->appender->flush(); }
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

 private:
  std::shared_ptr<AppenderEntry> entry_;
};

// Does logger `name` cover `target`: equal, or a leading part ending before "::".
bool covers(std::string_view name, std::string_view target) {
  if (!target.starts_with(name)) return false;
  return target.size() == name.size() || target.substr(name.size()).starts_with("::");
}

// Keeps the order of the names and skips a name that no appender has. Nothing is deduplicated: an
// appender named by both a logger and the root is entered twice and receives the record twice.
void add_named(const Configuration& config, const std::vector<std::string>& names, Route& route) {
  for (const auto& n : names) {
    for (const auto& a : config.appenders) {
      if (a->name == n) {
        route.appenders.push_back(a);
        break;
      }
    }
  }
}

}  // namespace

std::string_view level_name(Level level) { return kLevelNames[static_cast<int>(level)]; }

LevelFilter level_filter_from(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return LevelFilter::Trace;
    case spdlog::level::debug: return LevelFilter::Debug;
    case spdlog::level::info: return LevelFilter::Info;
    case spdlog::level::warn: return LevelFilter::Warn;
    case spdlog::level::err:
    case spdlog::level::critical: return LevelFilter::Error;
    default: return LevelFilter::Off;
  }
}

std::string_view level_filter_name(LevelFilter filter) { return kFilterNames[static_cast<int>(filter)]; }

std::optional<LevelFilter> parse_level_filter(std::string_view text) {
  // The bound is the size of kFilterNames, and the index found becomes the enumerator. Only the
  // input is lowercased, as the table already is: "WARN" matches at index 2.
  for (int i = 0; i < 6; ++i) {
    auto name = kFilterNames[i];
    if (name.size() != text.size()) continue;
    bool same = true;
    for (std::size_t k = 0; k < name.size() && same; ++k) {
      same = std::tolower(static_cast<unsigned char>(text[k])) == name[k];
    }
    if (same) return static_cast<LevelFilter>(i);
  }
  return std::nullopt;
}

void format_local_time(std::string& out, std::chrono::system_clock::time_point time) {
  auto secs = std::chrono::time_point_cast<std::chrono::seconds>(time);
  // The cast rounds toward zero, which for times before 1970 is upward. At -0.25 s it gives 0;
  // stepping back to -1 leaves 750000000 nanoseconds, so the fraction is never negative.
  if (secs > time) secs -= std::chrono::seconds(1);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(time - secs).count();
  std::time_t t = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  localtime_r(&t, &tm);
  long off = tm.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  // The sign is taken off first so that hours and minutes both divide as positive numbers: -12600
  // seconds prints as -03:30.
  if (off < 0) off = -off;
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:09}{}{:02}:{:02}", tm.tm_year + 1900,
                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, nanos, sign, off / 3600,
                 (off % 3600) / 60);
}

// Scans the pattern from left to right, gathering plain characters in `literal` until an element
// starts. Doubled braces stand for single ones, and an unmatched brace or an unknown element fails
// the whole pattern, so encode() meets only valid pieces.
Result<std::unique_ptr<PatternEncoder>, Error> PatternEncoder::make(std::string_view pattern) {
  using Kind = Piece::Kind;
  std::vector<Piece> pieces;
  std::string literal;
  auto flush_literal = [&] {
    if (!literal.empty()) pieces.push_back({Kind::Literal, std::exchange(literal, {})});
  };
  for (std::size_t i = 0; i < pattern.size();) {
    char c = pattern[i];
    if (c == '}') {
      if (i + 1 < pattern.size() && pattern[i + 1] == '}') {
        literal += '}';
        i += 2;
        continue;
      }
      return Unexpected(Error(fmt::format("invalid pattern `{}`: unmatched `}}`", pattern)));
    }
    if (c != '{') {
      literal += c;
      ++i;
      continue;
    }
    if (i + 1 < pattern.size() && pattern[i + 1] == '{') {
      literal += '{';
      i += 2;
      continue;
    }
    // The element ends at the first closing brace, so a date format cannot contain one.
    auto close = pattern.find('}', i);
    if (close == std::string_view::npos) {
      return Unexpected(Error(fmt::format("invalid pattern `{}`: unterminated `{{`", pattern)));
    }
    auto element = pattern.substr(i + 1, close - i - 1);
    i = close + 1;
    // Text gathered so far must become a piece before the element does, or the output would change
    // order.
    flush_literal();
    if (element.starts_with("d(") && element.ends_with(")")) {
      // Drops "d(" and ")", three characters in all: "d(%H:%M)" has 8, leaving the 5 of "%H:%M".
      pieces.push_back({Kind::DateFormat, std::string(element.substr(2, element.size() - 3))});
      continue;
    }
    static const std::pair<std::string_view, Kind> kSimple[] = {
        {"d", Kind::Date}, {"l", Kind::Level}, {"t", Kind::Target}, {"m", Kind::Message},
        {"n", Kind::Newline}, {"T", Kind::Thread}};
    bool known = false;
    for (const auto& [name, kind] : kSimple) {
      if (element == name) {
        pieces.push_back({kind, {}});
        known = true;
      }
    }
    if (!known) return Unexpected(Error(fmt::format("invalid pattern `{}`: unknown element `{}`", pattern, element)));
  }
  flush_literal();
  return std::unique_ptr<PatternEncoder>(new PatternEncoder(std::move(pieces)));
}

Result<void, Error> PatternEncoder::encode(std::string& out, const Record& record) const {
  using Kind = Piece::Kind;
  for (const auto& p : pieces_) {
    switch (p.kind) {
      case Kind::Literal: out += p.text; break;
      case Kind::Date: format_local_time(out, record.time); break;
      case Kind::DateFormat: {
        std::time_t t = std::chrono::system_clock::to_time_t(record.time);
        std::tm tm{};
        localtime_r(&t, &tm);
        char buf[256];
        // strftime returns 0 when the result does not fit the buffer, and then nothing is
        // appended.
        auto n = std::strftime(buf, sizeof buf, p.text.c_str(), &tm);
        out.append(buf, n);
        break;
      }
      case Kind::Level: out += level_name(record.level); break;
      case Kind::Target: out += record.target; break;
      case Kind::Message: out += record.message; break;
      case Kind::Newline: out += '\n'; break;
      case Kind::Thread: fmt::format_to(std::back_inserter(out), "{}", record.thread_id); break;
    }
  }
  return {};
}

namespace {
template <class Map>
auto find_kind(const Map& map, std::string_view what, std::string_view kind)
    -> Result<const typename Map::mapped_type*, Error> {
  auto it = map.find(kind);
  if (it == map.end()) return Unexpected(Error(fmt::format("no {} deserializer for kind `{}` registered", what, kind)));
  // The pointer leads into the map itself, so it holds only while the map keeps that entry.
  return &it->second;
}
}  // namespace

Result<const EncoderBuilder*, Error> Kinds::encoder(std::string_view kind) const {
  return find_kind(encoders, "encoder", kind);
}
Result<const AppenderBuilder*, Error> Kinds::appender(std::string_view kind) const {
  return find_kind(appenders, "appender", kind);
}
Result<const FilterBuilder*, Error> Kinds::filter(std::string_view kind) const {
  return find_kind(filters, "filter", kind);
}

// Reports the first problem found. Appender names are collected before any reference is checked,
// so the order of entries in the configuration does not matter. The sets hold views of names owned
// by `config`.
Result<void, Error> check(const Configuration& config) {
  std::set<std::string_view> appenders;
  for (const auto& a : config.appenders) {
    if (!appenders.insert(a->name).second) return Unexpected(Error(fmt::format("duplicate appender `{}`", a->name)));
  }
  auto check_refs = [&](std::string_view who, const std::vector<std::string>& names) -> Result<void, Error> {
    for (const auto& n : names) {
      if (!appenders.contains(n)) {
        return Unexpected(Error(fmt::format("{} references a nonexistent appender `{}`", who, n)));
      }
    }
    return {};
  };
  if (auto r = check_refs("the root", config.root_appenders); !r) return r;
  std::set<std::string_view> loggers;
  for (const auto& l : config.loggers) {
    if (!loggers.insert(l.name).second) return Unexpected(Error(fmt::format("duplicate logger `{}`", l.name)));
    if (auto r = check_refs(fmt::format("logger `{}`", l.name), l.appenders); !r) return r;
  }
  return {};
}

Route resolve(const Configuration& config, std::string_view target) {
  // The loggers covering the target, most specific (longest name) first.
  std::vector<const LoggerEntry*> chain;
  for (const auto& l : config.loggers) {
    if (covers(l.name, target)) chain.push_back(&l);
  }
  // Covering names are all leading parts of the same target, so with unique names no two have
  // equal length and the order is fully determined.
  std::sort(chain.begin(), chain.end(), [](auto* a, auto* b) { return a->name.size() > b->name.size(); });
  Route route;
  // Only the most specific logger sets the level. For "a::b::c" with loggers "a" and "a::b", the
  // level is that of "a::b", while appenders come from "a::b", then "a", then the root.
  route.level = chain.empty() ? config.root_level : chain.front()->level;
  for (const auto* l : chain) {
    add_named(config, l->appenders, route);
    // A logger that is not additive keeps its own appenders and those of more specific loggers,
    // but cuts off shorter names and the root.
    if (!l->additive) return route;
  }
  add_named(config, config.root_appenders, route);
  return route;
}

// Replaces the configuration for existing loggers as well as later ones, since set_logger_factory
// reroutes those already made. It does not call check() itself, so an unknown appender name would
// simply be skipped.
void install(Configuration config) {
  auto held = std::make_shared<const Configuration>(std::move(config));
  // The factory shares ownership of the configuration, which lives as long as the factory does. It
  // runs while the facade's registry mutex is held, so nothing in it may call base::logger(),
  // which takes the same mutex.
  set_logger_factory([held](const std::string& target) {
    auto route = resolve(*held, target);
    std::vector<spdlog::sink_ptr> sinks;
    for (auto& a : route.appenders) sinks.push_back(std::make_shared<AppenderSink>(a));
    auto l = std::make_shared<spdlog::logger>(target, sinks.begin(), sinks.end());
    l->set_level(to_spdlog(route.level));
    return l;
  });
}

}  // namespace base::log
