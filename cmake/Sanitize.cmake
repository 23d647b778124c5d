# The sanitizers of the test builds.
#
# KIV_SANITIZE names the sanitizers every target of the build is compiled and
# linked with: "address,undefined" (AddressSanitizer and
# UndefinedBehaviorSanitizer: the default of a Debug build), "thread"
# (ThreadSanitizer: scripts/tsan's build in build-tsan/), or empty (the
# default of Release builds: scripts/run, scripts/bench; and of the fuzz
# build, which sets its own).
#
# Asio keeps freed small blocks and coroutine frames for reuse, which hides a
# use after free of either from the sanitizers: with a sanitizer the recycling
# is off.
#
# The first report ends the test with a failure: KIV_TEST_ENV (the environment
# of every ctest entry) sets halt_on_error, and UndefinedBehaviorSanitizer
# aborts rather than recovers. Suppressions, each with the reason beside it,
# are in tests/sanitizers/ and cover third-party code only.

# The Debug build (build/, what scripts/build and scripts/test make) has
# address,undefined; Release builds and the fuzz build (which sets its own)
# have none unless asked.
if(CMAKE_BUILD_TYPE STREQUAL "Debug" AND NOT KIV_FUZZ)
  set(kiv_sanitize_default "address,undefined")
else()
  set(kiv_sanitize_default "")
endif()
set(KIV_SANITIZE "${kiv_sanitize_default}" CACHE STRING
    "Sanitizers of every target: address,undefined | thread | empty for none")
set_property(CACHE KIV_SANITIZE PROPERTY STRINGS "address,undefined" "thread" "")

set(kiv_sanitizer_dir ${CMAKE_CURRENT_SOURCE_DIR}/tests/sanitizers)
set(KIV_TEST_ENV "KIV_BUILD_DIR=${CMAKE_BINARY_DIR};KIV_SOURCE_DIR=${CMAKE_SOURCE_DIR}")

if(KIV_SANITIZE STREQUAL "address,undefined")
  # Without the dynamic type check (vptr): GCC's runtime checks an object's
  # type by reading its vtable through a pipe it opens for the purpose, and
  # reads its suppressions file at its first report. A process that has run
  # out of descriptors, which the router must outlive (its test does so on
  # purpose), gets a false "invalid vptr" report for every type first met
  # then, and no suppression can be read to silence it. AddressSanitizer
  # still reports a call on a freed object.
  set(kiv_sanitize_flags -fsanitize=address,undefined -fno-sanitize=vptr -fno-sanitize-recover=all
                         -fno-omit-frame-pointer)
  add_compile_options(${kiv_sanitize_flags})
  add_link_options(-fsanitize=address,undefined)
  # Line tables are all a sanitizer's report needs (function, file and line
  # of each frame); full debug information costs the test build a tenth more
  # compile time and a third more object size. At -Og the sanitized tests
  # run about a third faster than at -O0 for about the same compile time; a
  # report may then show an inlined function's line within its caller's
  # frame. Without statement frontiers (the marks a debugger steps by, on by
  # default once optimizing) the line tables still give every frame its line,
  # and the test build compiles about 8% faster; the code is the same.
  set(CMAKE_C_FLAGS_DEBUG "-g1 -gno-statement-frontiers -Og")
  set(CMAKE_CXX_FLAGS_DEBUG "-g1 -gno-statement-frontiers -Og")
  add_compile_definitions(BOOST_ASIO_DISABLE_SMALL_BLOCK_RECYCLING BOOST_ASIO_DISABLE_AWAITABLE_FRAME_RECYCLING)
  set(kiv_asan_options
      "halt_on_error=1:detect_leaks=1:strict_init_order=1:check_initialization_order=1:suppressions=${kiv_sanitizer_dir}/asan.supp")
  list(APPEND KIV_TEST_ENV
       "ASAN_OPTIONS=${kiv_asan_options}"
       "LSAN_OPTIONS=suppressions=${kiv_sanitizer_dir}/lsan.supp:print_suppressions=0"
       "UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:suppressions=${kiv_sanitizer_dir}/ubsan.supp")
elseif(KIV_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
  add_compile_definitions(BOOST_ASIO_DISABLE_SMALL_BLOCK_RECYCLING BOOST_ASIO_DISABLE_AWAITABLE_FRAME_RECYCLING)
  list(APPEND KIV_TEST_ENV
       "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=${kiv_sanitizer_dir}/tsan.supp")
elseif(NOT KIV_SANITIZE STREQUAL "")
  message(FATAL_ERROR "KIV_SANITIZE: unknown value '${KIV_SANITIZE}' (address,undefined | thread | empty)")
endif()
if(KIV_SANITIZE)
  message(STATUS "Sanitizers: ${KIV_SANITIZE}")
endif()

# KIV_TEST_ENV_FULL_STACKS: KIV_TEST_ENV for tests whose leak suppressions
# name a library that OpenSSL allocates for (the directory tests: lsan.supp).
# The quick unwinder that records where a block was allocated stops in
# OpenSSL, which is built without frame pointers, so the library that called
# it is missing from the stack and cannot be matched; these tests record
# whole stacks (slower, so only for them).
set(KIV_TEST_ENV_FULL_STACKS "${KIV_TEST_ENV}")
if(KIV_SANITIZE STREQUAL "address,undefined")
  string(REPLACE "ASAN_OPTIONS=${kiv_asan_options}" "ASAN_OPTIONS=${kiv_asan_options}:fast_unwind_on_malloc=0"
         KIV_TEST_ENV_FULL_STACKS "${KIV_TEST_ENV_FULL_STACKS}")
endif()

# The same environment for test programs run by hand or by scripts/tsan:
#   . build/test-env.sh
set(kiv_env_script "# Written by cmake/Sanitize.cmake: the environment of the ctest entries.\n")
foreach(entry IN LISTS KIV_TEST_ENV)
  string(FIND "${entry}" "=" eq)
  string(SUBSTRING "${entry}" 0 ${eq} name)
  math(EXPR rest "${eq} + 1")
  string(SUBSTRING "${entry}" ${rest} -1 value)
  string(APPEND kiv_env_script "export ${name}='${value}'\n")
endforeach()
file(WRITE ${CMAKE_BINARY_DIR}/test-env.sh "${kiv_env_script}")
