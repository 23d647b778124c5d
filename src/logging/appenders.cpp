/*
 * Turns log records into bytes and gets them to a console or a file. Both appenders encode on the
 * calling thread; the console one then queues the line for its own writer thread, while the file
 * one writes, flushes and, when its policy says so, rolls under one mutex. Rollers work on a path
 * whose file has been closed, and the appender reopens it afterwards. Exceptions of spdlog's file
 * helper and error codes of the file system come back as `Error` values.
 */
#include "logging/appenders.hpp"

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <deque>
#include <iterator>
#include <filesystem>
#include <system_error>

namespace kiv_server::logging {
namespace appenders_detail {

namespace fs = std::filesystem;

base::Result<std::string, base::log::Error> encode(const base::log::Encoder& encoder, const base::log::Record& r) {
  std::string out;
  if (auto e = encoder.encode(out, r); !e) return base::Unexpected(std::move(e).error());
  return out;
}

base::Result<void, base::log::Error> open(spdlog::details::file_helper& file, const std::string& path,
                                          bool truncate) {
  try {
    file.open(path, truncate);
  } catch (const spdlog::spdlog_ex& e) {
    return base::Unexpected(base::log::Error(e.what()));
  }
  return {};
}

base::Result<void, base::log::Error> write(spdlog::details::file_helper& file, std::string_view bytes) {
  try {
    spdlog::memory_buf_t buf;
    buf.append(bytes.data(), bytes.data() + bytes.size());
    // The flush matters to rolling as well: `FileAppender::append` asks for the file's size right
    // afterwards, and bytes still in the stream's buffer would not be counted.
    file.write(buf);
    file.flush();
  } catch (const spdlog::spdlog_ex& e) {
    return base::Unexpected(base::log::Error(e.what()));
  }
  return {};
}

base::Result<void, base::log::Error> io_error(std::string_view what, const std::string& path, std::error_code ec) {
  return base::Unexpected(base::log::Error(fmt::format("{} `{}`: {}", what, path, ec.message())));
}

}  // namespace appenders_detail

ConsoleAppender::ConsoleAppender(Stream stream, base::log::EncoderPtr encoder)
    : ConsoleAppender(stream == Stream::Stdout ? stdout : stderr, std::move(encoder), kMaxWaitingBytes) {}

ConsoleAppender::ConsoleAppender(std::FILE* out, base::log::EncoderPtr encoder, std::uint64_t max_waiting_bytes)
    : out_(out), encoder_(std::move(encoder)), lines_(max_waiting_bytes) {
  try {
    writer_ = std::thread([this] { write_lines(); });
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "fatal: the console log appender's thread cannot be started: %s\n", e.what());
    std::exit(101);
  }
}

ConsoleAppender::~ConsoleAppender() {
  // Closing comes before joining: the writer's loop ends only when `take_all` returns false, so
  // joining while the queue is still open would wait for good.
  lines_.close_producers();
  writer_.join();
}

base::Result<void, base::log::Error> ConsoleAppender::append(const base::log::Record& record) {
  auto bytes = appenders_detail::encode(*encoder_, record);
  if (!bytes) return base::Unexpected(std::move(bytes).error());
  // Taken before the call, since the move in the argument list could empty the string before its
  // size is read.
  const std::uint64_t size = bytes->size();
  (void)lines_.push(std::move(*bytes), size);  // the writer leaves only with the appender
  return {};
}

void ConsoleAppender::write_lines() {
  std::deque<std::string> batch;
  for (std::uint64_t dropped = 0; lines_.take_all(batch, dropped); batch.clear()) {
    // What waited goes out through the stream's buffer, flushed once, after
    // the count of what was left out (no copy of the whole batch).
    if (dropped > 0) fmt::print(out_, "{} log lines left out: the console took them too slowly\n", dropped);
    for (const auto& line : batch) std::fwrite(line.data(), 1, line.size(), out_);
    std::fflush(out_);
    // Reported only after `fflush`, because `flush` waits for this and its return means that the
    // lines have left the buffer.
    lines_.handled();
  }
}

void ConsoleAppender::flush() { lines_.wait_handled(); }

std::string ConsoleAppender::debug() const {
  return fmt::format("ConsoleAppender {{ target: {} }}",
                     out_ == stdout ? "stdout" : out_ == stderr ? "stderr" : "a stream");
}

base::Result<void, base::log::Error> DeleteRoller::roll(const std::string& path) const {
  std::error_code ec;
  // With an error code, `remove` does not treat a file that is already gone as an error, so that
  // case counts as success.
  appenders_detail::fs::remove(path, ec);
  if (ec) return appenders_detail::io_error("cannot delete", path, ec);
  return {};
}

base::Result<std::unique_ptr<FixedWindowRoller>, base::log::Error> FixedWindowRoller::make(std::string pattern,
                                                                                          std::uint32_t base,
                                                                                          std::uint32_t count) {
  // `name_of` relies on this check: without the index mark its `find` would give `npos` and
  // `replace` would throw.
  if (pattern.find("{}") == std::string::npos) {
    return base::Unexpected(base::log::Error(fmt::format("roller pattern `{}` lacks the index `{{}}`", pattern)));
  }
  if (pattern.ends_with(".gz")) {
    return base::Unexpected(base::log::Error(fmt::format("roller pattern `{}`: compression is not supported", pattern)));
  }
  return std::unique_ptr<FixedWindowRoller>(new FixedWindowRoller(std::move(pattern), base, count));
}

// Only the first `{}` is replaced: `app.{}.log` with index 2 gives `app.2.log`.
std::string FixedWindowRoller::name_of(std::uint32_t index) const {
  std::string out = pattern_;
  auto at = out.find("{}");
  out.replace(at, 2, std::to_string(index));
  return out;
}

base::Result<void, base::log::Error> FixedWindowRoller::roll(const std::string& path) const {
  namespace fs = appenders_detail::fs;
  std::error_code ec;
  // Handled first, because with a base of 0 the subtraction below would wrap around to the largest
  // index.
  if (count_ == 0) return DeleteRoller().roll(path);
  auto oldest = name_of(base_ + count_ - 1);
  fs::remove(oldest, ec);
  if (ec) return appenders_detail::io_error("cannot delete", oldest, ec);
  // Goes from the oldest down so that each target name is already free. With base 1 and count 3,
  // file 3 is deleted, 2 becomes 3, 1 becomes 2, and the full log becomes 1. Gaps in the series
  // are passed over.
  for (std::uint32_t i = base_ + count_ - 1; i > base_; --i) {
    auto from = name_of(i - 1);
    if (!fs::exists(from, ec)) continue;
    fs::rename(from, name_of(i), ec);
    if (ec) return appenders_detail::io_error("cannot rename", from, ec);
  }
  auto newest = fs::path(name_of(base_));
  if (newest.has_parent_path()) fs::create_directories(newest.parent_path(), ec);
  fs::rename(path, newest, ec);
  if (ec) return appenders_detail::io_error("cannot rename", path, ec);
  return {};
}

base::Result<std::unique_ptr<FileAppender>, base::log::Error> FileAppender::make(const std::string& path, bool append,
                                                                                base::log::EncoderPtr encoder,
                                                                                std::optional<RollPolicy> policy) {
  std::unique_ptr<FileAppender> a(new FileAppender(path, std::move(encoder), std::move(policy)));
  if (auto r = appenders_detail::open(a->file_, path, !append); !r) return base::Unexpected(std::move(r).error());
  return a;
}

base::Result<void, base::log::Error> FileAppender::append(const base::log::Record& record) {
  auto bytes = appenders_detail::encode(*encoder_, record);
  if (!bytes) return base::Unexpected(std::move(bytes).error());
  std::lock_guard lock(mutex_);
  if (auto r = appenders_detail::write(file_, *bytes); !r) return r;
  // The size is checked after the write, so a record is not split between files and a file may end
  // above the limit: at 990 bytes with a limit of 1000, a record of 50 is written whole and the
  // file rolls at 1040.
  if (!policy_ || file_.size() < policy_->limit) return {};
  file_.close();
  auto rolled = policy_->roller->roll(path_);
  // Whether or not rolling worked, go on writing: a fresh file, or the old one.
  auto reopened = appenders_detail::open(file_, path_, rolled.has_value());
  // A rolling error takes precedence over one from reopening. In either case the record itself was
  // written before the roll.
  if (!rolled) return rolled;
  return reopened;
}

void FileAppender::flush() {
  std::lock_guard lock(mutex_);
  file_.flush();
}

std::string FileAppender::debug() const {
  if (!policy_) return fmt::format("FileAppender {{ path: {} }}", path_);
  return fmt::format("FileAppender {{ path: {}, roll at: {} }}", path_, policy_->limit);
}

// Reads digits, then a unit with its spaces removed and its letters lowercased: `2 GiB` gives 2
// and `gib`, so 2 is shifted left by 10 bits three times, to 2147483648. A sign, a leading space,
// a fraction or an unknown unit is refused.
base::Result<std::uint64_t, base::log::Error> parse_size(std::string_view text) {
  auto bad = [&] { return base::Unexpected(base::log::Error(fmt::format("invalid size `{}`", text))); };
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end == text.data()) return bad();
  std::string unit;
  for (const char* p = end; p != text.data() + text.size(); ++p) {
    if (*p != ' ') unit += static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
  }
  static const std::pair<std::string_view, int> kUnits[] = {
      {"", 0}, {"b", 0}, {"kb", 1}, {"kib", 1}, {"mb", 2}, {"mib", 2}, {"gb", 3}, {"gib", 3}, {"tb", 4}, {"tib", 4}};
  for (const auto& [name, power] : kUnits) {
    if (unit != name) continue;
    std::uint64_t v = n;
    for (int i = 0; i < power; ++i) {
      // Any larger value would lose its top bits in the shift.
      if (v > (UINT64_MAX >> 10)) return bad();
      v <<= 10;
    }
    return v;
  }
  return bad();
}

}  // namespace kiv_server::logging
