#pragma once
// The standard appenders of our logging framework: console, file and rolling
// file. Each owns its encoder; append() is called from any thread.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <spdlog/details/file_helper.h>

#include "base/log/framework.hpp"

namespace kiv_server::logging {

// Writes each record to standard output or standard error in one write.
class ConsoleAppender final : public base::log::Appender {
 public:
  enum class Stream { Stdout, Stderr };
  ConsoleAppender(Stream stream, base::log::EncoderPtr encoder) : stream_(stream), encoder_(std::move(encoder)) {}
  base::Result<void, base::log::Error> append(const base::log::Record& record) override;
  void flush() override;
  std::string debug() const override;

 private:
  Stream stream_;
  base::log::EncoderPtr encoder_;
};

// What becomes of the full log file when it rolls.
class Roller {
 public:
  virtual ~Roller() = default;
  // Moves or deletes `path` (closed at that point).
  virtual base::Result<void, base::log::Error> roll(const std::string& path) const = 0;
};

// Deletes the full file.
class DeleteRoller final : public Roller {
 public:
  base::Result<void, base::log::Error> roll(const std::string& path) const override;
};

// Keeps `count` old files named by `pattern` ("{}" is the index, from `base`):
// the newest is pattern(base), the oldest beyond base+count-1 is deleted.
class FixedWindowRoller final : public Roller {
 public:
  static base::Result<std::unique_ptr<FixedWindowRoller>, base::log::Error> make(std::string pattern,
                                                                                std::uint32_t base,
                                                                                std::uint32_t count);
  base::Result<void, base::log::Error> roll(const std::string& path) const override;
  std::string name_of(std::uint32_t index) const;

 private:
  FixedWindowRoller(std::string pattern, std::uint32_t base, std::uint32_t count)
      : pattern_(std::move(pattern)), base_(base), count_(count) {}
  std::string pattern_;
  std::uint32_t base_;
  std::uint32_t count_;
};

// When a log file rolls: once it has reached `limit` bytes, `roller` deals with it.
struct RollPolicy {
  std::uint64_t limit = 0;
  std::unique_ptr<Roller> roller;
};

// Appends to one file (made with its directories), flushing each record;
// with a policy, a rolling file that starts afresh once it has rolled.
class FileAppender final : public base::log::Appender {
 public:
  static base::Result<std::unique_ptr<FileAppender>, base::log::Error> make(const std::string& path, bool append,
                                                                           base::log::EncoderPtr encoder,
                                                                           std::optional<RollPolicy> policy = {});
  base::Result<void, base::log::Error> append(const base::log::Record& record) override;
  void flush() override;
  std::string debug() const override;

 private:
  FileAppender(std::string path, base::log::EncoderPtr encoder, std::optional<RollPolicy> policy)
      : path_(std::move(path)), encoder_(std::move(encoder)), policy_(std::move(policy)) {}
  const std::string path_;
  const base::log::EncoderPtr encoder_;
  const std::optional<RollPolicy> policy_;
  std::mutex mutex_;
  spdlog::details::file_helper file_;  // guarded by mutex_
};

// "10 mb", "512kb", "1024", "2 GiB": bytes, 1024-based units.
base::Result<std::uint64_t, base::log::Error> parse_size(std::string_view text);

}  // namespace kiv_server::logging
