// The program's allocator settings. Builds without a sanitizer link the
// program with jemalloc (src/CMakeLists.txt): the C library's allocator keeps
// what a burst of connections or messages took in its per-thread arenas and
// caches, where small blocks still in use pin whole pages, so the process stayed
// near its peak size for good after the burst was over. jemalloc reads these
// settings at its start: a background thread of its own gives pages that have
// been free for a second back to the system, at once.

extern "C" {
// NOLINTNEXTLINE: the name and type are jemalloc's.
const char* malloc_conf = "background_thread:true,dirty_decay_ms:1000,muzzy_decay_ms:0";
}
