#include "base/open_files.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>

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

// What the rest of the process uses, as set at start.
struct UseSetting {
  std::mutex mutex;
  DescriptorUse use;
};
UseSetting& use_setting() {
  static UseSetting setting;
  return setting;
}

}  // namespace

OpenFileShares OpenFileShares::of(std::uint64_t limit, const DescriptorUse& use) {
  OpenFileShares s;
  s.limit = limit;
  s.needed = use.total();
  if (limit < s.needed + kPlacesAtLeast) {
    s.places = kPlacesAtLeast;
    s.reserved = limit > kPlacesAtLeast ? limit - kPlacesAtLeast : 0;
  } else {
    s.reserved = s.needed;
    s.places = limit - s.reserved;
  }
  s.floor = std::clamp(s.places / 8, kFloorAtLeast, kFloorAtMost);
  return s;
}

void OpenFileShares::use(const DescriptorUse& use) {
  auto& setting = use_setting();
  std::lock_guard lock(setting.mutex);
  setting.use = use;
}

OpenFileShares OpenFileShares::current() {
  DescriptorUse use;
  {
    auto& setting = use_setting();
    std::lock_guard lock(setting.mutex);
    use = setting.use;
  }
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return of(use.total() + kPlacesAtLeast, use);
  return of(finite(files.rlim_cur), use);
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
