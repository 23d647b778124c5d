#pragma once
// Reading a whole file into memory. Never throws: a path that cannot be opened,
// a directory, a read error or a file past the size limit comes back as an
// error code beside what was read before it.
//
// Thread-safe: a plain function. It blocks on the file system.

#include <cstddef>
#include <filesystem>
#include <limits>
#include <string>
#include <system_error>

namespace base {

struct FileText {
  bool opened = false;    // false: the path could not be opened (`error` says why)
  std::string text;       // the bytes read, up to the failure when there was one
  std::error_code error;  // empty when the whole file was read
};

// The most a start-up file (the configuration, the log configuration) may
// hold: a path that names something without an end (/dev/zero, a pipe that
// keeps writing) fails at this size instead of filling the memory.
inline constexpr std::size_t kMaxStartupFileBytes = 4 * 1024 * 1024;

// What `max_size` bounds.
enum class SizeBound {
  AnyFile,      // every file
  EndlessOnly,  // only what is not a regular file (a device, a pipe); a regular
                // file is read by the size it has when it is opened
};

// Reads `path` to its end. More than `max_size` bytes fail with
// `std::errc::file_too_large`, `text` then holding the first `max_size`.
FileText read_file(const std::filesystem::path& path, std::size_t max_size = std::numeric_limits<std::size_t>::max(),
                   SizeBound bound = SizeBound::AnyFile);

}  // namespace base
