#include "base/read_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace base {

FileText read_file(const std::filesystem::path& path, std::size_t max_size, SizeBound bound) {
  FileText r;
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    r.error = std::error_code(errno, std::generic_category());
    return r;
  }
  r.opened = true;
  // A regular file read by its size has an end: its size now (what it may
  // grow by meanwhile is not read, and is no error).
  bool by_size = false;
  if (bound == SizeBound::EndlessOnly) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
      by_size = true;
      max_size = static_cast<std::size_t>(st.st_size);
      r.text.reserve(max_size);
    }
  }
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      r.error = std::error_code(errno, std::generic_category());  // EISDIR for a directory
      break;
    }
    if (n == 0) break;
    const auto got = static_cast<std::size_t>(n);
    if (got > max_size - r.text.size()) {
      r.text.append(buffer, max_size - r.text.size());
      if (!by_size) r.error = std::make_error_code(std::errc::file_too_large);
      break;
    }
    r.text.append(buffer, got);
  }
  ::close(fd);
  return r;
}

}  // namespace base
