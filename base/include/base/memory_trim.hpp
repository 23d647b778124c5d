#pragma once
// MemoryTrim: gives the memory that large requests or messages took back to
// the system once they are done with it. The C library keeps freed memory in
// its heaps for reuse, so without this a burst of large bodies would leave the
// process at its peak size for good. Servers count the bytes each finished
// request held (freed()); a periodic check (due()) says when enough has been
// freed since the last trim, and the caller then runs release_free_memory()
// off the runtime threads.
//
// Thread-safety: freed() and due() from any thread.

#include <atomic>
#include <cstddef>

namespace base {

class MemoryTrim {
 public:
  // Trims once at least `threshold` bytes were freed since the last trim.
  explicit MemoryTrim(std::size_t threshold) : threshold_(threshold) {}

  // Counts `bytes` of request memory just given back to the allocator.
  void freed(std::size_t bytes) { freed_.fetch_add(bytes, std::memory_order_relaxed); }

  // True when a trim is due; the count starts again from there.
  bool due() {
    if (freed_.load(std::memory_order_relaxed) < threshold_) return false;
    freed_.store(0, std::memory_order_relaxed);
    return true;
  }

 private:
  const std::size_t threshold_;
  std::atomic<std::size_t> freed_{0};
};

// Returns the free memory of every heap of the C library to the system (pages
// wholly inside free blocks). Takes a few milliseconds on a large heap and
// holds each heap's lock meanwhile: call it from a blocking pool. Does nothing
// where the C library has no such call.
void release_free_memory();

}  // namespace base
