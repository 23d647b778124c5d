#pragma once
// Setting up logging once per process, right after the configuration is
// loaded: from a log configuration file when one is named, else the console
// configuration built in code.

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/log/framework.hpp"
#include "logging/config_file.hpp"

namespace kiv_server::logging {

// The name under which our logging framework introduces itself.
inline constexpr std::string_view kFrameworkName = "kiv-log";

// Sets logging up; never fails. With `log_config`, the file is read with the
// standard kinds plus "fluentd" and installed (and re-read on its
// `refresh_rate`); `log_level` is then unused. Without it, the console
// configuration at `log_level` is installed. When the file cannot be used,
// prints "Can't init kiv-log: <error>" on standard output and installs the
// console configuration at `log_level`, whose first record says why; when
// logging was already set up, prints that line and changes nothing.
void setup(base::log::LevelFilter log_level, const std::optional<std::string>& log_config);
// The same, with the level as `Config::log_level` holds it.
inline void setup(spdlog::level::level_enum log_level, const std::optional<std::string>& log_config) {
  setup(base::log::level_filter_from(log_level), log_config);
}

// One appender "stdout" (console, default pattern), the root at `level` on
// it, and the loggers of chatty libraries, switched off or limited to warn,
// that pass their records on to "stdout" whatever the root's level.
base::log::Configuration console_configuration(base::log::LevelFilter level);

// The standard kinds plus "fluentd": the table a log configuration file is read with.
base::log::Kinds file_kinds();

// Re-reads a log configuration file on a period and installs it when its text
// has changed and reads the same one period later (never a half-written file:
// what is installed is that text, and an empty file, as a rewrite in place
// leaves it for a while, is passed over); the new file's `refresh_rate`
// becomes the period, and without one the watching ends. A re-read that fails is reported on standard error
// and leaves the installed configuration in place; a file that cannot be
// read at all is reported once, until it can be read again. Stops (and
// joins) on destruction.
class ConfigWatcher {
 public:
  ConfigWatcher(std::string path, std::chrono::milliseconds period, std::string current_text);
  ~ConfigWatcher();
  ConfigWatcher(const ConfigWatcher&) = delete;
  ConfigWatcher& operator=(const ConfigWatcher&) = delete;

 private:
  void run();
  const std::string path_;
  std::chrono::milliseconds period_;  // used by the watcher thread only after construction
  std::string last_text_;             // used by the watcher thread only
  std::optional<std::string> seen_text_;  // a changed text waiting to be seen again; watcher thread only
  bool unreadable_reported_ = false;  // used by the watcher thread only
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;  // guarded by mutex_
  std::thread thread_;     // last: starts when the rest exists
};

// The text of `path`, or nullopt when it cannot be read.
std::optional<std::string> read_text(const std::string& path);

}  // namespace kiv_server::logging
