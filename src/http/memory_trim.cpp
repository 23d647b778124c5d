/*
 * Hands free heap memory back to the system under glibc; elsewhere does nothing.
 */
#include "http/memory_trim.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace kiv_server::http {

void release_free_memory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

}  // namespace kiv_server::http
