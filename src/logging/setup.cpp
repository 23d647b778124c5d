#include "logging/setup.hpp"

#include <atomic>
#include <cstdio>
#include <memory>

#include "base/log.hpp"
#include "base/quoted.hpp"
#include "base/read_file.hpp"
#include "fluentd_appender/fluentd_appender.hpp"
#include "logging/appenders.hpp"
#include "logging/kinds.hpp"

namespace kiv_server::logging {
namespace setup_detail {

using base::log::LevelFilter;

// Targets of the libraries whose records are switched off or limited when
// logging is configured in code. Of these libraries only the Redis connection
// pool logs through our framework (its failures to connect, under its own
// target); the others (Beast, Asio, libldap, and the Fluentd client, which
// prints its few lines itself) write no records, and their entries name the
// module paths they would log under. Our WebSocket transport logs under
// tevrpc's own targets, whose message records are meant to show at info.
struct Quiet {
  const char* target;
  LevelFilter level;
};
constexpr Quiet kQuietLoggers[] = {
    {"fluentd_appender::client", LevelFilter::Off},       // the Fluentd forward-protocol client
    {"boost::beast::http::readiness", LevelFilter::Off},  // connection-readiness signalling of HTTP
    {"boost::asio::epoll", LevelFilter::Off},             // event polling under the runtime
    {"boost::beast::websocket", LevelFilter::Warn},       // WebSocket of the RPC transports
    {"boost::beast::http", LevelFilter::Off},             // HTTP client and server
    {"redis_cache::pool", LevelFilter::Warn},             // the connection pool (of the Redis cache)
    {"boost::asio::io", LevelFilter::Off},                // the runtime's I/O layer
    {"boost::asio::reactor", LevelFilter::Off},           // the runtime's I/O reactor
    {"boost::asio::thread_pool", LevelFilter::Off},       // the runtime's thread pool
    {"ldap::event", LevelFilter::Off},                    // event loop under the LDAP client
    {"ldap::ber", LevelFilter::Off},                      // request and response framing of LDAP
    {"ldap", LevelFilter::Off},                           // the LDAP client
};

std::unique_ptr<ConfigWatcher>& watcher() {
  static std::unique_ptr<ConfigWatcher> w;
  return w;
}

void cant_init(const base::log::Error& e) {
  std::fprintf(stdout, "Can't init %.*s: %s\n", static_cast<int>(kFrameworkName.size()), kFrameworkName.data(),
               e.display().c_str());
  std::fflush(stdout);
}

}  // namespace setup_detail

base::log::Configuration console_configuration(base::log::LevelFilter level) {
  base::log::Configuration c;
  auto encoder = base::log::PatternEncoder::make(base::log::kDefaultPattern);
  auto stdout_entry = std::make_shared<base::log::AppenderEntry>();
  stdout_entry->name = "stdout";
  stdout_entry->appender =
      std::make_shared<ConsoleAppender>(ConsoleAppender::Stream::Stdout, base::log::EncoderPtr(std::move(*encoder)));
  c.appenders.push_back(std::move(stdout_entry));
  for (const auto& q : setup_detail::kQuietLoggers) c.loggers.push_back({q.target, q.level, {}, true});
  c.root_level = level;
  c.root_appenders = {"stdout"};
  return c;
}

base::log::Kinds file_kinds() {
  auto kinds = standard_kinds();
  fluentd_appender::register_fluentd_appender(kinds);
  return kinds;
}

void setup(base::log::LevelFilter log_level, const std::optional<std::string>& log_config) {
  static std::atomic<bool> installed{false};
  const auto on_console = [&] {
    auto config = console_configuration(log_level);
    if (auto ok = base::log::check(config); !ok) {
      std::fprintf(stderr, "fatal: the console log configuration is inconsistent: %s\n", ok.error().display().c_str());
      std::exit(101);
    }
    if (installed.exchange(true)) {
      setup_detail::cant_init(base::log::Error("a logger is already installed"));
      return false;
    }
    base::log::install(std::move(config));
    return true;
  };
  if (!log_config) {
    (void)on_console();
    return;
  }
  auto file = read_config_file(*log_config, file_kinds());
  if (!file) {
    setup_detail::cant_init(file.error());
    // A server that logs nothing hides every later failure: the console
    // takes the records, and the first says why.
    if (on_console()) {
      base::logger("kiv_server")
          ->warn("The log configuration {} cannot be used ({}): logging to the console at level {}",
                 base::printable(*log_config), file.error().display(), base::log::level_filter_name(log_level));
    }
    return;
  }
  if (installed.exchange(true)) return setup_detail::cant_init(base::log::Error("a logger is already installed"));
  base::log::install(std::move(file->config));
  if (file->refresh_rate) {
    // The watcher compares with the very text that was installed.
    setup_detail::watcher() = std::make_unique<ConfigWatcher>(*log_config, *file->refresh_rate, std::move(file->text));
  }
}

std::optional<std::string> read_text(const std::string& path) {
  auto file = base::read_file(path, base::kMaxStartupFileBytes);
  if (file.error) return std::nullopt;  // a directory opens, yet is no text; nor is a file past the bound
  return std::move(file.text);
}

ConfigWatcher::ConfigWatcher(std::string path, std::chrono::milliseconds period, std::string current_text)
    : path_(std::move(path)), period_(period), last_text_(std::move(current_text)), thread_([this] { run(); }) {}

ConfigWatcher::~ConfigWatcher() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void ConfigWatcher::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (wake_.wait_for(lock, period_, [&] { return stopping_; })) return;
    lock.unlock();
    auto text = read_text(path_);
    std::optional<base::log::Error> failed;
    if (!text) {
      // Looked at again on every period: reported once, until it can be read.
      if (!unreadable_reported_) failed = base::log::Error("the file cannot be read");
      unreadable_reported_ = true;
      seen_text_.reset();
    } else if (unreadable_reported_ = false; *text == last_text_) {
      seen_text_.reset();  // back to what is installed (or was last tried)
    } else if (seen_text_ != *text) {
      // A changed text is taken only once it reads the same a period later:
      // a file caught half-written is never installed.
      seen_text_ = std::move(*text);
    } else if (text->empty()) {
      // A file being rewritten in place is empty for a while, which may last
      // a period on a busy machine: it is no configuration to install (one
      // would leave nothing logged and end the watching), so it is passed over.
      seen_text_.reset();
    } else {
      // Each changed text is tried once: a failure is reported each time.
      // What is installed is the very text read twice, not a third reading.
      seen_text_.reset();
      last_text_ = *text;
      auto file = parse_config_text(path_, std::move(*text), file_kinds());
      if (file) {
        base::log::install(std::move(file->config));
        if (!file->refresh_rate) return;  // the new file asks for no more re-reading
        period_ = *file->refresh_rate;
      } else {
        failed = std::move(file).error();
      }
    }
    if (failed) {
      std::fprintf(stderr, "log configuration: re-reading `%s` failed: %s\n", path_.c_str(),
                   failed->display().c_str());
    }
    lock.lock();
  }
}

}  // namespace kiv_server::logging
