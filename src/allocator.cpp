// The program's allocator settings. Builds without a sanitizer link the
// program with jemalloc (src/CMakeLists.txt): the C library's allocator keeps
// what a burst of connections or messages took in its per-thread arenas and
// caches, where small blocks still in use pin whole pages, so the process stayed
// near its peak size for good after the burst was over. jemalloc reads these
// settings at its start: a background thread of its own gives pages that have
// been free for a tenth of a second back to the system, at once. (At a
// second, when the inbound budget ended thousands of connections at once,
// the pages of those ended in the last second stayed in memory beside what
// the budget holds for the others: 10 to 40 MiB more at the peak.)
//
// Blocks of 1 MiB or more (the largest request bodies, answers, database
// replies, router messages: what the byte bounds charge) come from jemalloc's
// arena for oversize blocks, which gives their pages back as soon as they are
// freed (oversize_threshold; its own default is 8 MiB). The bounds count such
// a block while it is held, and its memory has to go when the hold ends,
// whichever thread frees it: in the arena of the thread that took it, it
// stayed for that second, and twenty database threads building large answers
// at once kept some hundred megabytes past the bound that way.

extern "C" {
// NOLINTNEXTLINE: the name and type are jemalloc's.
const char* malloc_conf = "background_thread:true,dirty_decay_ms:100,muzzy_decay_ms:0,oversize_threshold:1048576";
}
