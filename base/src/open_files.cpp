#include "base/open_files.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

namespace base {
namespace {

// The most descriptors one process may have (fs.nr_open), the bound of an
// unlimited hard limit.
std::uint64_t most_per_process() {
  std::ifstream in("/proc/sys/fs/nr_open");
  std::uint64_t n = 0;
  if (in >> n && n > 0) return n;
  return 1u << 20;
}

std::uint64_t finite(rlim_t value) { return value == RLIM_INFINITY ? most_per_process() : value; }

}  // namespace

OpenFileShares OpenFileShares::of(std::uint64_t limit) {
  OpenFileShares s;
  s.limit = limit;
  const std::uint64_t listeners_at_least = 2 * kListenerAtLeast;
  if (limit < kReservedAtLeast + listeners_at_least) {
    s.rest = s.rpc = kListenerAtLeast;
    s.reserved = limit > listeners_at_least ? limit - listeners_at_least : 0;
    return s;
  }
  s.reserved = std::max(limit / 4, kReservedAtLeast);
  const std::uint64_t listeners = limit - s.reserved;
  s.rest = std::clamp(listeners / 4, kListenerAtLeast, kRestAtMost);
  s.rpc = listeners - s.rest;
  return s;
}

OpenFileShares OpenFileShares::current() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return of(kReservedAtLeast + 2 * kListenerAtLeast);
  return of(finite(files.rlim_cur));
}

RaisedLimit raise_open_file_limit() {
  RaisedLimit r;
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0) {
    r.error = std::strerror(errno);
    return r;
  }
  r.before = r.after = finite(files.rlim_cur);
  const std::uint64_t hard = finite(files.rlim_max);
  if (hard <= r.before) return r;
  rlimit raised = files;
  raised.rlim_cur = static_cast<rlim_t>(hard);
  if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
    r.error = std::strerror(errno);
    return r;
  }
  r.after = hard;
  return r;
}

}  // namespace base
