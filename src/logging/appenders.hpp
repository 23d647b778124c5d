#pragma once
// The standard appenders of our logging framework: console, file and rolling
// file. Each owns its encoder; append() is called from any thread.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <spdlog/details/file_helper.h>

#include "base/dropping_queue.hpp"
#include "base/log/framework.hpp"

namespace kiv_server::logging {

// Writes each record to standard output or standard error, in order, from
// a thread of its own: the thread that logs only encodes the record and
// queues its line, and never waits for the console. A console whose reader
// takes its lines late (a pipe drained by a busy process) holds up that
// thread alone, not the threads that serve connections. What waits is at
// most kMaxWaitingBytes: past it the oldest lines are dropped, and a line
// tells how many once the console takes lines again. flush() waits until
// what was logged before it is written.
class ConsoleAppender final : public base::log::Appender {
 public:
  enum class Stream { Stdout, Stderr };
  static constexpr std::uint64_t kMaxWaitingBytes = 1u << 20;

  ConsoleAppender(Stream stream, base::log::EncoderPtr encoder);
  // The same on `out` (open for as long as the appender lives), with at most
  // `max_waiting_bytes` waiting.
  ConsoleAppender(std::FILE* out, base::log::EncoderPtr encoder, std::uint64_t max_waiting_bytes);
  // Writes what waits, then ends the thread.
  ~ConsoleAppender() override;
  ConsoleAppender(const ConsoleAppender&) = delete;
  ConsoleAppender& operator=(const ConsoleAppender&) = delete;

  base::Result<void, base::log::Error> append(const base::log::Record& record) override;
  void flush() override;
  std::string debug() const override;

 private:
  // The writing thread's body.
  void write_lines();

  std::FILE* const out_;
  const base::log::EncoderPtr encoder_;
  base::DroppingQueue<std::string> lines_;
  std::thread writer_;  // last: started when everything above exists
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
