#include "base/read_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace base {

FileText read_file(const std::filesystem::path& path, std::size_t max_size) {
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
      r.error = std::make_error_code(std::errc::file_too_large);
      break;
    }
    r.text.append(buffer, got);
  }
  ::close(fd);
  return r;
}

}  // namespace base
